#include "service/login_url.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace tolvera {
namespace {

// The parts of an absolute URL of the one shape accepted here:
// scheme "://" host [":" port] [path] ["?" query] ["#" fragment], printable ASCII only, with a
// host that is a plain name, an IPv4 address or a bracketed IPv6 address, and no user information.
// Nothing is decoded or normalised, so what is compared is what the browser is given.
struct ParsedUrl {
    std::string scheme;          // lower case
    std::string_view host;       // exactly as written
    std::string_view authority;  // host[:port] exactly as written
    std::string_view path;       // exactly as written, up to "?" or "#"
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return false;
    return std::ranges::all_of(s, [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// A registered name or IPv4 address: unreserved characters only. Percent-escapes, user information
// and the other characters that some parsers accept in a host are refused.
bool validName(std::string_view s) {
    return !s.empty() &&
           std::ranges::all_of(s, [](char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

bool validIpv6Literal(std::string_view s) {
    if (s.size() < 4 || s.front() != '[' || s.back() != ']') return false;
    auto inner = s.substr(1, s.size() - 2);
    return std::ranges::all_of(inner, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }) &&
           inner.find(':') != std::string_view::npos;
}

// 1 to 65535, written without a leading zero.
bool validPort(std::string_view s) {
    if (s.empty() || s.size() > 5 || s[0] == '0' || !std::ranges::all_of(s, isDigit)) return false;
    return std::stoi(std::string(s)) <= 65535;
}

std::optional<ParsedUrl> parseUrl(std::string_view text) {
    if (!std::ranges::all_of(text, [](char c) { return c > ' ' && c < 0x7f; })) return std::nullopt;
    std::size_t colon = text.find("://");
    if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
    ParsedUrl p;
    p.scheme = std::string(text.substr(0, colon));
    std::ranges::transform(p.scheme, p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });

    std::string_view rest = text.substr(colon + 3);
    std::size_t end = rest.find_first_of("/?#");
    p.authority = rest.substr(0, end);
    std::string_view afterAuthority = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    p.path = afterAuthority.substr(0, afterAuthority.find_first_of("?#"));

    p.host = p.authority;
    std::size_t portAt = p.authority.starts_with('[') ? p.authority.find(']') : p.authority.find(':');
    if (p.authority.starts_with('[')) {
        if (portAt == std::string_view::npos) return std::nullopt;
        p.host = p.authority.substr(0, portAt + 1);
        std::string_view tail = p.authority.substr(portAt + 1);
        if (!validIpv6Literal(p.host)) return std::nullopt;
        if (!tail.empty() && (tail[0] != ':' || !validPort(tail.substr(1)))) return std::nullopt;
    } else {
        if (portAt != std::string_view::npos) {
            p.host = p.authority.substr(0, portAt);
            if (!validPort(p.authority.substr(portAt + 1))) return std::nullopt;
        }
        if (!validName(p.host)) return std::nullopt;
    }
    return p;
}

bool isLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

}  // namespace

bool authorizationUrlAllowed(std::string_view url, std::string_view origin, std::string_view altHost) {
    auto service = parseUrl(origin);
    if (!service) return false;
    std::string required = "https";
    if (service->scheme == "http" && isLoopbackHost(service->host)) required = "http";

    auto p = parseUrl(url);
    if (!p) return false;
    if (p->scheme != required) return false;
    if (p->authority != service->authority && p->authority != altHost) return false;
    return p->path == kAuthorizePath;
}

}  // namespace tolvera
