// The app's own URL scheme: serves the embedded page files from the GResource
// and nothing else, to nobody but the app's own origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _GResource GResource;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tolvo::shell {

inline constexpr std::string_view kScheme = "tolvo";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "tolvo://localhost";
inline constexpr std::string_view kPagePrefix = "/com/corvanel/tolvo/page";
inline constexpr std::string_view kIconPrefix = "/com/corvanel/tolvo/icons";
// Sent with every page file: scripts, styles, images and fonts from the app's
// own scheme only, nothing from elsewhere, no inline script or eval, no plugins,
// forms or framing. The shell's own scripts are user scripts, which the
// engine runs outside the page's policy.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src tolvo:; style-src tolvo:; img-src tolvo:; font-src tolvo:; "
    "connect-src tolvo:; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// "tolvo://localhost" + path.
[[nodiscard]] std::string page_uri(std::string_view path);

// True for an address of the app's own origin: scheme tolvo, host localhost,
// no port, no user.
[[nodiscard]] bool is_app_uri(std::string_view uri);

// The resource path under kPagePrefix for a request path ("/" is the index
// page), or nothing for a path that is not a plain file name.
[[nodiscard]] std::optional<std::string> resource_path_for(std::string_view request_path);

// Content type by file extension.
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

// Registers the scheme on the context (once per context) serving files from
// page. The resource must outlive the context.
void register_page_scheme(WebKitWebContext* context, GResource* page);

}  // namespace tolvo::shell
