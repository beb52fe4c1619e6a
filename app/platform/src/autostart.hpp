// Launch at login. On Linux the session starts every enabled desktop entry
// in $XDG_CONFIG_HOME/autostart, so switching the application on is writing
// one such file (started with "--hidden") and switching it off is removing
// it. The interface stays free of any desktop toolkit so another platform
// replaces only the implementation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace kelvro_platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Registers (true) or unregisters (false) the login item. The error is a
  // plain description for the user.
  virtual kelvro_base::Status<std::string> enable(bool on) = 0;
  virtual kelvro_base::Result<bool, std::string> is_enabled() = 0;
};

// The argument the login item starts the application with.
inline constexpr std::string_view kHiddenArgument = "--hidden";

// Reads one environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
EnvReader process_env();

// $XDG_CONFIG_HOME when it is set to an absolute path, else $HOME/.config: a
// relative value is to be ignored, as if unset.
kelvro_base::Result<std::filesystem::path, std::string> xdg_config_home(const EnvReader& env);

// One argument of an Exec line, quoted when it holds a reserved character,
// and with the string-value escapes of a desktop file applied on top, so the
// launcher hands the program exactly `arg`. Control characters cannot be
// written at all: none then.
std::optional<std::string> desktop_exec_argument(std::string_view arg);

// The whole desktop entry that starts `executable` hidden.
kelvro_base::Result<std::string, std::string> autostart_entry_text(
    const std::filesystem::path& executable);

// The path of this very program (/proc/self/exe).
kelvro_base::Result<std::filesystem::path, std::string> running_executable();

class XdgAutostart final : public Autostart {
 public:
  using ExecutableReader = std::function<kelvro_base::Result<std::filesystem::path, std::string>()>;
  // Both readers default to the process's own.
  explicit XdgAutostart(EnvReader env = {}, ExecutableReader executable = {});

  kelvro_base::Status<std::string> enable(bool on) override;
  // True when the entry exists, reads as a desktop entry and is neither
  // hidden nor switched off for GNOME; a missing file is plain false.
  kelvro_base::Result<bool, std::string> is_enabled() override;

  // Where the entry lives under the current environment.
  kelvro_base::Result<std::filesystem::path, std::string> entry_path() const;

 private:
  EnvReader env_;
  ExecutableReader executable_;
};

}  // namespace kelvro_platform
