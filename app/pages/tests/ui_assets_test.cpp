// The bundled UI files and how their inline blocks are read.
#include "app/pages/src/ui_assets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/src/crypto.hpp"

namespace {

using kelvro_pages::inline_block_hashes;
using kelvro_pages::ui_asset;
using kelvro_pages::ui_mime_type;

// Reads from KELVRO_SOURCE_DIR, or from the working directory when it is unset. A file that cannot
// be opened comes back as an empty string, so a wrong root shows up as a content mismatch and not
// as an open error.
std::string source_file(const std::string& rel) {
  const char* root = std::getenv("KELVRO_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string hash_of(std::string_view text) {
  const auto d = kelvro_base::sha256(text);
  return "'sha256-" +
         kelvro_base::base64_encode(
             std::string(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

TEST(UiAsset, ServesTheFolderByteForByte) {
  for (const char* name : {"index.html", "report.js", "explorer.js", "connections.js", "clock.js",
                           "environment.js", "drift.js", "preview.js", "history.js",
                           "dialog.js"}) {
    auto got = ui_asset(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, source_file(std::string("ui/") + name)) << name;
    // Compares whole optionals: with or without the leading slash the result has to be the same
    // bytes.
    EXPECT_EQ(ui_asset(std::string("/") + name), got) << name;
  }
  EXPECT_TRUE(kelvro_pages::app_icon_png().has_value());
  // A PNG starts with the byte 0x89 followed by the letters "PNG", hence the offset of 1.
  EXPECT_EQ(kelvro_pages::app_icon_png()->substr(1, 3), "PNG");
}

TEST(UiAsset, RefusesPathsOutsideTheFolder) {
  for (const char* path : {"", "/", "missing.html", "../ui/index.html", "./index.html",
                           "a/../index.html", "//index.html", "index.html/", "..\\index.html",
                           "../icons/icon.png", "icons/icon.png", "/../icons/icon.png"}) {
    EXPECT_FALSE(ui_asset(path).has_value()) << path;
  }
  // The explicit length of 12 keeps the NUL and the "x" in the view; without it the view would end
  // at the NUL and name the real index.html.
  EXPECT_FALSE(ui_asset(std::string_view("index.html\0x", 12)).has_value());
}

// Covers capitals, a dot that belongs to a directory, and a name with two dots, where only the
// last part, "gz", counts.
TEST(UiMimeType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"report.js", "text/javascript; charset=utf-8"},
      {"a/b/style.css", "text/css; charset=utf-8"},
      {"fonts/x.woff2", "font/woff2"},
      {"logo.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"data.json", "application/json; charset=utf-8"},
      {"noext", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ui_mime_type(path), want) << path;
}

TEST(InlineBlockHashes, HashExactlyTheInlineBodies) {
  const std::string html =
      "<html><head><style>a{}</style><STYLE media=\"x\">\nb{}\n</STYLE></head>"
      "<script src=\"report.js\"></script>"
      "<script>one()</script>"
      "<script type=\"module\">\n two()\n</Script>"
      "<script\tsrc = 'x.js'></script>"
      "<scripts>not a script</scripts>"
      "<script data-src=\"y\">three()</script>"
      "<script></script>"
      "<script>unterminated";
  // Four blocks remain: data-src does not make a script linked, an empty body still counts, and
  // the closing tag may differ in case. The two src scripts, <scripts> and the unterminated block
  // add nothing.
  EXPECT_EQ(inline_block_hashes(html, "script"),
            (std::vector<std::string>{hash_of("one()"), hash_of("\n two()\n"), hash_of("three()"),
                                      hash_of("")}));
  // Attributes on the tag do not matter, and the line breaks around the body belong to the hashed
  // text.
  EXPECT_EQ(inline_block_hashes(html, "style"),
            (std::vector<std::string>{hash_of("a{}"), hash_of("\nb{}\n")}));
  EXPECT_TRUE(inline_block_hashes("<p>no scripts</p>", "script").empty());
}

}  // namespace
