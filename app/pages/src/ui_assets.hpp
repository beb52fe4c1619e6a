// The web UI's files, compiled into the program as a GResource. Hosts serve
// them through page_response (app/pages/src/page.hpp), which adds the
// headers; this is the bundle itself. Free of any toolkit header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvro_pages {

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

// The "'sha256-…'" source of every inline block of `tag` ("script" or
// "style") in `html`, tags matched in any letter case; script elements with
// a src attribute are not inline. The one reading of a page's inline blocks
// that both hosts' policies are built from.
std::vector<std::string> inline_block_hashes(std::string_view html, std::string_view tag);

}  // namespace kelvro_pages
