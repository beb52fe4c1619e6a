// The web UI's files, compiled into the program as a GResource, and the
// response headers they are served with. The window's custom scheme and the
// loopback bridge both serve from here, so a page gets the very same bytes
// and the same policy in either host. Free of any toolkit header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvro_desktop {

// A file of the ui/ folder by its path inside it ("index.html",
// "/fonts/x.woff2"); a leading "/" is allowed. None for a file that is not
// there and for any path with an empty, "." or ".." segment, a backslash or
// a NUL, so no path reaches outside the folder.
std::optional<std::string> ui_asset(std::string_view path);

// The Content-Type for a file name; text types carry "; charset=utf-8".
// Unknown extensions are application/octet-stream.
std::string ui_mime_type(std::string_view path);

// The application icon (PNG), from the same resource bundle.
std::optional<std::string> app_icon_png();

// The Content-Security-Policy header value for a served file. It allows
// nothing beyond the page's own files, data: images and, for an HTML page,
// the inline <script> and <style> blocks it carries, each by the SHA-256 of
// its exact text.
std::string content_security_policy(std::string_view mime_type, std::string_view body);

// The "'sha256-…'" source of every inline block of `tag` ("script" or
// "style") in `html`; script elements with a src attribute are not inline.
std::vector<std::string> inline_block_hashes(std::string_view html, std::string_view tag);

}  // namespace kelvro_desktop
