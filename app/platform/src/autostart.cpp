/*
 * Switches launch at login on and off by writing or deleting one desktop entry, and reads that
 * entry back to tell whether it is active. The path is worked out anew from the environment on
 * each call, and the file itself is the only record of the setting. Enabling goes from the
 * executable's path through the quoting of the Exec line to an atomic write. Failures come back as
 * texts for the user, not as exceptions of their own.
 */
#include "app/platform/src/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/platform/src/identity.hpp"
#include "base/src/atomic_file.hpp"

namespace kelvro_platform {

namespace fs = std::filesystem;
using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::Status;

namespace {

std::string desktop_file_name() { return std::string(kApplicationId) + ".desktop"; }

std::string errno_text(int err) { return std::strerror(err); }

// Carriage returns are stripped as well, so an entry saved with CRLF line ends still compares
// equal to the expected keys and values.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied into a string first because getenv needs a terminating NUL, which a
    // string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<fs::path, std::string> xdg_config_home(const EnvReader& env) {
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  auto home = env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) {
    return fail(std::string("설정 폴더를 찾을 수 없음: HOME이 절대 경로가 아님"));
  }
  return fs::path(*home) / ".config";
}

std::optional<std::string> desktop_exec_argument(std::string_view arg) {
  // The reserved characters of the Exec key: an argument holding any of
  // them has to be quoted, and inside the quotes four of them need a
  // backslash.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument has to be written as "", or it would vanish from the command line.
  bool quote = arg.empty();
  for (const char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  std::string quoted;
  if (quote) quoted.push_back('"');
  for (const char c : arg) {
    // Example: a$b is first quoted as "a\$b", and the loop below turns that into "a\\$b". A single
    // backslash in the argument ends up as four.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    // A lone % would start a field code.
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  if (quote) quoted.push_back('"');
  // The value escapes of a desktop file come on top: every backslash the
  // quoting produced is itself written as two.
  std::string out;
  out.reserve(quoted.size());
  for (const char c : quoted) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Result<std::string, std::string> autostart_entry_text(const fs::path& executable) {
  // The session, not this process, runs the entry, so a path relative to the current directory
  // would mean nothing there.
  if (!executable.is_absolute()) {
    return fail("실행 파일 경로가 절대 경로가 아님: " + executable.string());
  }
  auto exec = desktop_exec_argument(executable.string());
  if (!exec) return fail("실행 파일 경로에 제어 문자가 있음: " + executable.string());
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Kelvro\n";
  text += "Exec=" + *exec + " " + std::string(kHiddenArgument) + "\n";
  text += "Icon=" + std::string(kApplicationId) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  // The tray needs the panel's watcher; these let the panel start first.
  text += "X-GNOME-Autostart-Delay=5\n";
  text += "X-KDE-autostart-after=panel\n";
  return text;
}

Result<fs::path, std::string> running_executable() {
  std::error_code ec;
  // Reads the link's target with an error_code, so a failure becomes a returned error and is not
  // thrown.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("실행 파일 경로를 알 수 없음: " + ec.message());
  return p;
}

// An empty std::function throws when called, so each missing reader is replaced here and the
// methods can call both without a check.
XdgAutostart::XdgAutostart(EnvReader env, ExecutableReader executable)
    : env_(env ? std::move(env) : process_env()),
      executable_(executable ? std::move(executable) : ExecutableReader(running_executable)) {}

Result<fs::path, std::string> XdgAutostart::entry_path() const {
  auto config = xdg_config_home(env_);
  if (!config) return fail(config.error());
  return *config / "autostart" / desktop_file_name();
}

Status<std::string> XdgAutostart::enable(bool on) {
  auto path = entry_path();
  if (!path) return fail(path.error());
  if (!on) {
    // An entry that is already gone counts as success, so switching off twice is no error.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return fail("자동 실행 항목 삭제 실패: " + path->string() + ": " + errno_text(errno));
    }
    return {};
  }
  // Path and text are both settled before the disk is touched: a failure up to here leaves an
  // existing entry as it was.
  auto exe = executable_();
  if (!exe) return fail(exe.error());
  auto text = autostart_entry_text(*exe);
  if (!text) return fail(text.error());

  const fs::path dir = path->parent_path();
  std::error_code ec;
  // A directory that already exists is no error here, so this can run on every enable.
  fs::create_directories(dir, ec);
  if (ec) return fail("자동 실행 폴더 생성 실패: " + dir.string() + ": " + ec.message());

  // Written beside the entry and renamed over it, so the session never
  // starts from half a file; the entry is read by the session, not secret.
  if (auto written = kelvro_base::write_file_atomically(*path, *text, 0644); !written)
    return fail("자동 실행 항목 쓰기 실패: " + path->string() + ": " + written.error().reason());
  return {};
}

Result<bool, std::string> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    // Only a missing file means "off". One that exists but cannot be opened is reported as an
    // error, so the caller does not mistake it for a disabled entry.
    if (errno == ENOENT || !fs::exists(*path)) return false;
    return fail("자동 실행 항목 읽기 실패: " + path->string() + ": " + errno_text(errno));
  }
  bool in_main_group = false;
  bool seen_main_group = false;
  bool has_exec = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Keys count only inside this group: a Hidden=true under another heading is passed over, and
      // returning to the main group makes its keys count again.
      in_main_group = t == "[Desktop Entry]";
      seen_main_group = seen_main_group || in_main_group;
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(std::string_view(t).substr(0, eq));
    const std::string value = trim(std::string_view(t).substr(eq + 1));
    // Either switch decides at once, wherever it stands relative to Exec.
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    if (key == "Exec" && !value.empty()) has_exec = true;
  }
  // An empty file, or an entry without a filled Exec key, starts nothing and so reads as not
  // enabled.
  return seen_main_group && has_exec;
}

}  // namespace kelvro_platform
