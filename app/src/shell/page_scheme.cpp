/*
 * Answers page requests on the app's own scheme from an embedded GResource. register_page_scheme
 * ties on_request to a web context, with the resource as its user data. on_request puts a request
 * through request_allowed, turns its path into a resource path, looks up the bytes and replies
 * with them, their content type and the content policy. Whatever fails on the way ends in
 * finish_error, so each request is finished exactly once.
 */
#include "shell/page_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <utility>

namespace tolvo::shell {
namespace {

// A percent sign is not in the set, so an escaped path is refused rather than decoded; so are
// spaces, backslashes and bytes outside ASCII.
bool safe_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '/' || c == '@';
}

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
}

// Whether a request may be answered: it addresses the app's origin and comes
// from the app's own page (or is the page's own navigation).
bool request_allowed(WebKitURISchemeRequest* request) {
  if (!is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
    return false;
  }
  // The header is compared only when present, as exact text: a request without Origin goes on to
  // the page check, while an Origin of "null" is refused.
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (origin != nullptr && std::string_view(origin) != kOrigin) {
      return false;
    }
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // A null page means no view, or a view that has no address yet; both pass. Once the view has an
  // address, that address must be the app's own.
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return page == nullptr || is_app_uri(page);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* page = static_cast<GResource*>(data);
  if (!request_allowed(request)) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "Refused: not the app's own origin");
    return;
  }
  // A refused path leaves bytes null, just as a missing resource does, so both get the same "Not
  // found" answer.
  const auto path = resource_path_for(webkit_uri_scheme_request_get_path(request));
  g_autoptr(GBytes) bytes = nullptr;
  if (path) {
    bytes = g_resource_lookup_data(page, path->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (bytes == nullptr) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "Not found");
    return;
  }
  const gsize size = g_bytes_get_size(bytes);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, gint64(size));
  // Non-null bytes imply that path holds a value, so the dereference is valid here.
  const std::string type(mime_type_for(*path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  // The response takes ownership of headers, which is why they are not a g_autoptr like the
  // objects above.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

std::string page_uri(std::string_view path) {
  return std::string(kOrigin) + std::string(path);
}

bool is_app_uri(std::string_view uri) {
  // Parsed rather than compared by prefix: an address whose host is "localhost.other" starts with
  // kOrigin's text, yet its host differs from kHost. GLib reports a missing port as -1.
  g_autoptr(GUri) parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) {
    return false;
  }
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  return scheme != nullptr && std::string_view(scheme) == kScheme && host != nullptr &&
         std::string_view(host) == kHost && g_uri_get_port(parsed) == -1 &&
         g_uri_get_userinfo(parsed) == nullptr;
}

std::optional<std::string> resource_path_for(std::string_view request_path) {
  if (request_path.empty() || request_path == "/") {
    request_path = "/index.html";
  }
  // front() and back() need a non-empty path, which the index replacement above ensures. Two dots
  // are refused anywhere, even inside a name such as "/a..b.js".
  if (request_path.front() != '/' || request_path.find("..") != std::string_view::npos ||
      request_path.find("//") != std::string_view::npos || request_path.back() == '/') {
    return std::nullopt;
  }
  for (const char c : request_path) {
    if (!safe_path_char(c)) {
      return std::nullopt;
    }
  }
  return std::string(kPagePrefix) + std::string(request_path);
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The size test keeps the subtraction from wrapping on short paths. Only the end counts, and
    // case matters: "/data.json" ends in "son", so it passes over ".js" and matches ".json", while
    // "/app.JS" falls through to the default type.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) {
      return type;
    }
  }
  return "application/octet-stream";
}

void register_page_scheme(WebKitWebContext* context, GResource* page) {
  // A context takes a scheme once; remember which contexts have it.
  static GQuark mark = g_quark_from_static_string("tolvo-page-scheme");
  if (g_object_get_qdata(G_OBJECT(context), mark) != nullptr) {
    return;
  }
  g_object_set_qdata(G_OBJECT(context), mark, GINT_TO_POINTER(1));
  const std::string scheme(kScheme);
  // The context gets the bare page pointer with no destroy function, so nothing here keeps the
  // resource alive.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, page, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tolvo::shell
