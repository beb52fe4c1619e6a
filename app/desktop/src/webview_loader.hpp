// Loading the web view module (webview_module.hpp) from bytes the program
// carries inside its own executable. The application updates itself by
// renaming one signed file over its executable, so the module cannot be a
// file beside it: the bytes go into an anonymous memory file, which is
// loaded from /proc/self/fd. No path from the environment, the working
// directory or the data directory is ever used to find code.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/src/webview_module.hpp"
#include "base/src/result.hpp"

namespace kelvro_desktop {

// Loads a module image: writes `image` into a sealed memfd, dlopens it
// (RTLD_NOW | RTLD_LOCAL) and asks its entry point for the table, which
// must be of webview::kModuleVersion. The library stays loaded for the
// process's life (WebKit cannot be unloaded), also when the table is
// refused. The error is a display text ending in the system's reason
// (dlerror's or errno's).
kelvro_base::Result<const webview::Module*, std::string> load_webview_module_image(
    std::string_view image);

// The module's image as this program carries it (empty if it is missing).
std::string_view embedded_webview_module_image();

// The module embedded in this program, loaded on the first call and kept;
// a failed load is tried again at the next call. UI thread only.
kelvro_base::Result<const webview::Module*, std::string> webview_module();

// The module if webview_module has loaded it, else null (and nothing is
// loaded).
const webview::Module* loaded_webview_module();

}  // namespace kelvro_desktop
