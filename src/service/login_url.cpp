#include "service/login_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

namespace tolvera {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, 0) != CURLUE_OK) return std::nullopt;
    std::string out = value ? value : "";
    curl_free(value);
    return out;
}

struct ParsedUrl {
    std::string scheme;     // lower case
    std::string host;       // as libcurl parsed it
    std::string authority;  // host[:port] exactly as written
    std::string path;       // exactly as written
};

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Parses with libcurl and keeps the URL only when the authority that libcurl understood is the one
// written in the text. libcurl is lenient where this check must not be: it accepts "https:/host"
// and "https:///host", decodes "%41" in host names and rewrites ports ("0443" becomes "443").
// Comparing its reading with the written form rejects all of these, and any user information.
std::optional<ParsedUrl> parseUrl(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    std::string s(text);
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return std::nullopt;
    if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD) || part(u.get(), CURLUPART_OPTIONS))
        return std::nullopt;

    ParsedUrl p;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    auto host = part(u.get(), CURLUPART_HOST);
    auto path = part(u.get(), CURLUPART_PATH);
    if (!scheme || !host || !path) return std::nullopt;
    p.scheme = *scheme;
    std::ranges::transform(p.scheme, p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    p.host = *host;
    std::string parsedAuthority = *host;
    if (auto port = part(u.get(), CURLUPART_PORT)) parsedAuthority += ":" + *port;

    std::string_view rest = text;
    std::string prefix = p.scheme + "://";
    if (rest.size() < prefix.size() || !iequals(rest.substr(0, prefix.size()), prefix)) return std::nullopt;
    rest.remove_prefix(prefix.size());
    std::size_t end = rest.find_first_of("/?#");
    std::string_view written = rest.substr(0, end);
    if (written != parsedAuthority) return std::nullopt;
    p.authority = std::string(written);

    // libcurl reports "/" for a URL written without a path; the written path is what counts.
    std::string_view writtenPath = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    writtenPath = writtenPath.substr(0, writtenPath.find_first_of("?#"));
    if (writtenPath != *path && !(writtenPath.empty() && *path == "/")) return std::nullopt;
    p.path = std::string(writtenPath);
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
