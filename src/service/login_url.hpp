#pragma once

#include <string_view>

namespace tolvera {

inline constexpr const char* kAuthorizePath = "/auth/naver/authorize";

// Whether `url` may be opened in the browser as the service's authorization page: it parses (as
// printable ASCII: scheme "://" host [":" port] path ["?" query] ["#" fragment]), its
// scheme is https, its host (port included, exactly as written) is the service origin's host or
// `altHost`, it carries no user information, and its path is exactly the authorization path. The
// query and fragment are not examined.
//
// A development build whose service origin is plain http on a loopback host (127.0.0.1, [::1],
// localhost) serves its authorization page on that same origin, so there the scheme required is
// the origin's own. An https origin always requires https.
bool authorizationUrlAllowed(std::string_view url, std::string_view origin, std::string_view altHost);

}  // namespace tolvera
