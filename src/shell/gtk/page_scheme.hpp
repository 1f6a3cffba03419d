#pragma once
// Serves the pages from a folder through the "nimbus" URI scheme, with the page
// security policy as a real Content-Security-Policy header.

#include <filesystem>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace nw::shell::gtk {

inline constexpr const char* kPageScheme = "nimbus";
inline constexpr const char* kPageOrigin = "nimbus://app/";

// Own origin by default; scripts only from it (no inline scripts); inline styles
// allowed; images also from data: URIs; connections only to the own origin.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
    "form-action 'none'; frame-ancestors 'none'";

// Whether `uri` is one of our pages: only those may use the bridge or be navigated to.
bool is_page_uri(std::string_view uri);
// Whether `uri` is a web or mail address that the desktop's opener may be handed.
bool is_external_uri(std::string_view uri);

void register_page_scheme(WebKitWebContext* context, const std::filesystem::path& pages_dir);

// The file a request path names inside `pages_dir`, or empty when it leaves the folder.
std::filesystem::path resolve_page_path(const std::filesystem::path& pages_dir, const std::string& request_path);

std::string content_type_for(const std::filesystem::path& file);

}  // namespace nw::shell::gtk
