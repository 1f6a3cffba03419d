/*
 * Serves page files to WebKit under the page scheme and decides which addresses count as pages or
 * as external links. register_page_scheme hands WebKit the pages folder; WebKit then calls serve
 * for each request. serve maps the request path to a file through resolve_page_path, labels it
 * with content_type_for and answers with the bytes plus fixed Content-Security-Policy and no-store
 * headers. Any failure is reported to WebKit as a not-found error.
 */
#include "shell/gtk/page_scheme.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <libsoup/soup.h>

#include "base/logging.hpp"

namespace nw::shell::gtk {
namespace fs = std::filesystem;

namespace {

// Owned by the scheme registration and deleted by its destroy callback, so it lives as long as the
// context keeps the scheme.
struct SchemeData {
  fs::path pages_dir;
};

// Every failure, whether outside the folder, missing or unreadable, is reported as
// G_IO_ERROR_NOT_FOUND, with the request path in the message.
void fail(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& data = *static_cast<SchemeData*>(user_data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  // An empty result means the path left the folder; an empty path also fails to open, but it is
  // checked explicitly so no file is ever opened for it.
  const auto file = resolve_page_path(data.pages_dir, path);
  std::ifstream in(file, std::ios::binary);
  if (file.empty() || !in) {
    fail(request, "no page at " + path);
    return;
  }
  // The whole file is read into memory, so the response length below is exact.
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto text = bytes.str();

  GBytes* body = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type_for(file).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These references are released only after the request has finished with the response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

bool is_page_uri(std::string_view uri) { return uri.starts_with(kPageOrigin); }

bool is_external_uri(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

// Both sides are canonicalised before comparing, so "..", "." and symlinks are resolved first. For
// example, with pages at /a/pages, "/x.html" becomes /a/pages/x.html and is kept, but "/../secret"
// becomes /a/secret and yields empty.
fs::path resolve_page_path(const fs::path& pages_dir, const std::string& request_path) {
  std::error_code error;
  const auto root = fs::weakly_canonical(pages_dir, error);
  if (error) return {};
  auto relative = fs::path(request_path).relative_path();
  // A bare "/" or empty request path serves the folder's index.html.
  if (relative.empty()) relative = "index.html";
  const auto candidate = fs::weakly_canonical(root / relative, error);
  if (error) return {};
  // Keep requests (and symlinks) inside the pages folder.
  auto [root_end, unused] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  // The comparison works on whole path components, so a sibling such as /a/pagesX/y differs at
  // "pagesX" and is refused, although the text starts with /a/pages.
  if (root_end != root.end()) return {};
  return candidate;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes{
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".json", "application/json"},
      {".woff2", "font/woff2"}, {".ico", "image/x-icon"}};
  // The lookup is case sensitive: "page.HTML" has no entry and is served as
  // application/octet-stream.
  auto found = kTypes.find(file.extension().string());
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

void register_page_scheme(WebKitWebContext* context, const fs::path& pages_dir) {
  auto* data = new SchemeData{pages_dir};
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve, data,
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  auto* security = webkit_web_context_get_security_manager(context);
  // Registering the scheme as secure makes its pages count as secure contexts. Marking it
  // CORS-enabled lets pages make fetch-style requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  log::app().debug("pages served from {}", pages_dir.string());
}

}  // namespace nw::shell::gtk
