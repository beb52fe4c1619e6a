// What tests that start programs or reach the session share: an environment
// variable set for one test, the programs on PATH, a stand-in browser, and
// the switches of the keychain tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvro_testing {

// Sets an environment variable for the life of the object and restores the
// old value (or its absence) after. Only while the test's thread is the one
// that reads the environment.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// PATH as this process has it, or the usual default.
std::string inherited_path();

// The full path of `program` on PATH, or "" (children are started without a
// shell, so they need it).
std::string find_program(const char* program);

// A shell script standing in for xdg-open: it first writes the number of its
// arguments and then each on a line of its own to `args_file`, then runs
// `then`.
std::string recording_browser(const std::filesystem::path& args_file, std::string_view then);

// Whether the keychain tests must find a Secret Service (the session test
// script sets KELVRO_REQUIRE_SECRET_SERVICE=1) rather than skip without one.
bool secret_service_required();

// A keychain service name no other test run uses.
std::string unique_keychain_service();

}  // namespace kelvro_testing
