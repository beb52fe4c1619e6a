// Opening a web address in the user's browser, through the desktop's opener.
#pragma once

#include <string>

#include "base/src/result.hpp"

namespace kelvro_platform {

// Starts "xdg-open" (searched on PATH) with the URL as its only argument:
// an argument vector, never a shell. The program is not waited for; a
// detached thread reaps it so that it leaves no zombie. It starts in a
// session of its own, with no descriptor of this process but standard
// output and error, and standard input from /dev/null. The error is the
// system's text.
kelvro_base::Status<std::string> open_in_browser(const std::string& url);

}  // namespace kelvro_platform
