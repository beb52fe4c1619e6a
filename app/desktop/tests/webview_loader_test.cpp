// Loading the web view module from the bytes the program carries: a bad
// image is an error value carrying the loader's reason, and leaves no
// descriptor behind; the real one brings WebKit in only when it is loaded.
// No display is needed: nothing here makes a view.
#include "app/desktop/src/webview_loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using kelvro_desktop::embedded_webview_module_image;
using kelvro_desktop::load_webview_module_image;

std::string self_maps() {
  std::ifstream in("/proc/self/maps");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(WebViewLoader, ABadImageIsAnErrorWithTheLoadersReason) {
  const std::string_view real = embedded_webview_module_image();
  ASSERT_GT(real.size(), 4096u);
  struct Case {
    const char* what;
    std::string image;
    const char* error_starts;  // dlerror names the file it was given
  };
  // An image cut short would have the loader map pages past the end of the
  // memory file: the process would die of SIGBUS rather than fail the load.
  const Case cases[] = {
      {"empty", "", "모듈이 비어 있음"},
      {"not an ELF file", std::string(8192, 'x'), "/proc/self/fd/"},
      {"an ELF header and nothing after", std::string(real.substr(0, 64)),
       "모듈이 잘렸거나 손상됨"},
      {"cut off halfway", std::string(real.substr(0, real.size() / 2)), "모듈이 잘렸거나 손상됨"},
  };
  const std::size_t descriptors = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto loaded = load_webview_module_image(c.image);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().rfind(c.error_starts, 0), 0u) << loaded.error();
    // The loader's own words follow the file's name: "/proc/self/fd/N: why".
    if (std::string_view(c.error_starts) == "/proc/self/fd/") {
      const auto colon = loaded.error().find(": ");
      ASSERT_NE(colon, std::string::npos) << loaded.error();
      EXPECT_GT(loaded.error().size(), colon + 2) << loaded.error();
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(kelvro_desktop::loaded_webview_module(), nullptr);
}

TEST(WebViewLoader, TheEmbeddedModuleBringsWebKitInOnlyWhenLoaded) {
  // This program links the desktop layer, as the application does: until
  // the module is loaded, WebKit is nowhere in the process.
  ASSERT_EQ(self_maps().find("libwebkit2gtk"), std::string::npos);
  ASSERT_EQ(self_maps().find("libjavascriptcoregtk"), std::string::npos);
  EXPECT_EQ(kelvro_desktop::loaded_webview_module(), nullptr);

  const std::size_t descriptors = open_descriptors();
  const auto module = kelvro_desktop::webview_module();
  ASSERT_TRUE(module.has_value()) << module.error();
  EXPECT_EQ((*module)->version, kelvro_desktop::webview::kModuleVersion);
  EXPECT_EQ(kelvro_desktop::loaded_webview_module(), *module);
  // Loaded once: the next call answers the same table.
  EXPECT_EQ(*kelvro_desktop::webview_module(), *module);
  EXPECT_EQ(open_descriptors(), descriptors);

  const std::string maps = self_maps();
  EXPECT_NE(maps.find("/memfd:kelvro-webview"), std::string::npos);
  EXPECT_NE(maps.find("libwebkit2gtk-4.1.so"), std::string::npos);
  EXPECT_NE(maps.find("libjavascriptcoregtk-4.1.so"), std::string::npos);
}

}  // namespace
