/*
 * Helpers for tests that touch the process environment or outside programs. EnvGuard changes a
 * variable for one scope, and PATH lookups read the environment at call time, so they see a
 * guard's value while it lives.
 */
#include "testing/src/environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>

namespace kelvro_testing {

EnvGuard::EnvGuard(const char* name, const std::string& value) : name_(name) {
  // Saved before setenv overwrites it; a variable that was unset leaves saved_ empty, and the
  // destructor then removes it.
  if (const char* v = std::getenv(name)) saved_ = v;
  ::setenv(name, value.c_str(), 1);
}

EnvGuard::~EnvGuard() {
  if (saved_)
    ::setenv(name_, saved_->c_str(), 1);
  else
    ::unsetenv(name_);
}

std::string inherited_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

std::string find_program(const char* program) {
  const std::string path = inherited_path();
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // The last entry has no colon and empties `rest`, ending the loop: "/usr/bin:/bin" gives
    // "/usr/bin", then "/bin".
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

std::string recording_browser(const std::filesystem::path& args_file, std::string_view then) {
  // Quoted for the shell, so the path may hold spaces but no single quote.
  const std::string out = "'" + args_file.string() + "'";
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$#\" > " +
         out +
         "\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
         out + "; done\n" + std::string(then) + "\n";
}

bool secret_service_required() {
  const char* v = std::getenv("KELVRO_REQUIRE_SECRET_SERVICE");
  return v && std::string(v) == "1";
}

std::string unique_keychain_service() {
  std::random_device rd;
  return "kelvro-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

}  // namespace kelvro_testing
