/*
 * Answers requests for UI files and the icon from a GResource linked into the program, and derives
 * from an HTML page the hashes its policy lists. A requested path passes safe_relative_path before
 * lookup joins it to a fixed root and copies the bytes out; the icon's path is a constant and goes
 * straight to lookup. The type and hash functions work on text alone and never open the bundle. No
 * state is kept between calls.
 */
#include "app/pages/src/ui_assets.hpp"

#include <gio/gio.h>

#include <cctype>

#include "base/src/crypto.hpp"

extern "C" GResource* kelvro_pages_get_resource(void);

namespace kelvro_pages {

namespace {

constexpr std::string_view kResourceRoot = "/io/kelvro/Kelvro/";

std::optional<std::string> lookup(const std::string& resource_path) {
  GResource* resource = kelvro_pages_get_resource();
  if (!resource) return std::nullopt;
  GBytes* bytes = g_resource_lookup_data(resource, resource_path.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied before the GBytes reference is dropped, so the result does not depend on it. An empty
  // resource may give a null pointer with size 0 and becomes an empty string, which stays distinct
  // from nullopt.
  std::string out(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return out;
}

bool safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  // lookup passes the path on as a C string, so a NUL would cut it short and a different name
  // would be looked up than the one checked here.
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound includes path.size() so that a trailing slash is seen: after "index.html/" start
  // equals the size, the last segment is empty and the path is refused.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The cast matters because std::tolower is undefined for a negative char, which a UTF-8 byte can
// be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Position of `needle` (lower case) in `hay` ignoring ASCII case, from `from`.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size(); ++j) {
      if (lower(hay[i + j]) != needle[j]) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// Takes "src" only as a whole attribute name: whitespace before it and, after optional whitespace,
// a '=' behind it. "data-src=" fails on the character before, "srcset=" on the one after, and the
// search then goes on from the next position.
bool has_src_attribute(std::string_view tag_text) {
  for (std::size_t i = find_ci(tag_text, "src", 0); i != std::string_view::npos;
       i = find_ci(tag_text, "src", i + 1)) {
    const bool starts = i > 0 && std::isspace(static_cast<unsigned char>(tag_text[i - 1]));
    std::size_t j = i + 3;
    while (j < tag_text.size() && std::isspace(static_cast<unsigned char>(tag_text[j]))) ++j;
    if (starts && j < tag_text.size() && tag_text[j] == '=') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ui_asset(std::string_view path) {
  // Stripped before the check, which would take a leading slash for an empty segment. Only one
  // goes, so "//index.html" is still refused.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!safe_relative_path(path)) return std::nullopt;
  return lookup(std::string(kResourceRoot) + "ui/" + std::string(path));
}

std::optional<std::string> app_icon_png() {
  return lookup(std::string(kResourceRoot) + "icons/icon.png");
}

std::string ui_mime_type(std::string_view path) {
  // The directory part is cut off first, so the dot in "dir.js/file" is not taken for an
  // extension.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (const char c : name.substr(dot + 1)) ext.push_back(lower(c));
  }
  struct Type {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes) {
    if (t.ext == ext) return std::string(t.mime);
  }
  return "application/octet-stream";
}

std::vector<std::string> inline_block_hashes(std::string_view html, std::string_view tag) {
  std::vector<std::string> out;
  std::string open = "<";
  for (const char c : tag) open.push_back(lower(c));
  const std::string close = "</" + open.substr(1);
  std::size_t pos = 0;
  // Each round finds an opening tag, its '>' and the nearest closing tag. In
  // "<script>one()</script>" the tag ends at 7 and the close starts at 13, so the 5 characters
  // from 8 are hashed.
  while ((pos = find_ci(html, open, pos)) != std::string_view::npos) {
    const std::size_t after = pos + open.size();
    // "<scripts" or "<style-x" are other elements.
    if (after >= html.size() ||
        !(html[after] == '>' || std::isspace(static_cast<unsigned char>(html[after])))) {
      pos = after;
      continue;
    }
    const std::size_t tag_end = html.find('>', after);
    if (tag_end == std::string_view::npos) break;
    const std::size_t body_end = find_ci(html, close, tag_end + 1);
    // A block that is never closed gets no hash; those found before it are kept.
    if (body_end == std::string_view::npos) break;
    if (!has_src_attribute(html.substr(after, tag_end - after))) {
      // The body is hashed untouched, line breaks included, because a browser compares the digest
      // of the exact text.
      const auto digest = kelvro_base::sha256(html.substr(tag_end + 1, body_end - tag_end - 1));
      const std::string raw(reinterpret_cast<const char*>(digest.data()), digest.size());
      out.push_back("'sha256-" + kelvro_base::base64_encode(raw) + "'");
    }
    // Resuming behind the closing tag keeps text inside a body that looks like an opening tag from
    // counting as a block. Linked scripts are stepped over the same way.
    pos = body_end + close.size();
  }
  return out;
}

}  // namespace kelvro_pages
