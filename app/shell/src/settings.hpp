// The shell's user choices in `settings.json` in the application's data
// directory: reading, atomic writing, the process-wide lock around every
// read-modify-write, and the reduced view that startup reads.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/src/store.hpp"
#include "app/platform/src/identity.hpp"
#include "app/shell/src/error.hpp"
#include "base/src/decimal.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"
#include "base/src/utf8.hpp"

namespace kelvro_shell {

// The application identifier (the platform's): the data directory's name, the
// desktop entry, the bus name and the keychain schema.
inline constexpr std::string_view kApplicationId = kelvro_platform::kApplicationId;
inline constexpr std::string_view kSettingsFileName = "settings.json";
// A settings file is a few hundred bytes; anything past this is not one.
inline constexpr std::size_t kMaxSettingsBytes = 1 << 20;
// The only token_storage value this application writes.
inline constexpr std::string_view kTokenStorageKeyring = "keyring";

// Every field optional: a missing key and a JSON null both mean "not set".
struct ShellSettings {
  std::optional<std::string> server_url;
  std::optional<std::string> token_storage;
  // A token left in the file by hand is still read, but never written back.
  std::optional<kelvro_base::SecretString> token;
  std::optional<std::string> strategy_id;
  std::optional<bool> auto_rebalance;
  std::optional<std::string> budget_cap_usdt;  // normalised decimal text
  std::optional<kelvro_core::AccountMasked> okx_account;
  // Which OKX entity and whether demo trading: "global", "eea" or "us"
  // (unset: "global"); unset demo trading is off.
  std::optional<std::string> okx_region;
  std::optional<bool> okx_demo_trading;

  friend bool operator==(const ShellSettings&, const ShellSettings&) = default;
};

// Serialises every read-modify-write of settings.json in this process. It
// guards no data of its own. A writer that threw while holding it has released
// it on unwinding, so the next one simply proceeds.
inline constinit std::mutex SETTINGS_LOCK;

// The file's text as written: two-space indent, the nine keys in their fixed
// order, unset ones as null, `token` always null, no trailing newline.
kelvro_base::Result<std::string, ShellError> settings_text(const ShellSettings& settings);
// Parses a file's text; the error is the parse detail (without a prefix).
kelvro_base::Result<ShellSettings, std::string> parse_settings(std::string_view text);

// None when the file is absent; Settings("settings.json 읽기 실패: …") when it
// cannot be read, Settings("settings.json 파싱 실패: …") when it is not the
// settings' shape.
kelvro_base::Result<std::optional<ShellSettings>, ShellError> load_settings(
    const std::filesystem::path& dir);
// Writes a fresh temporary beside settings.json (mode 0600, flushed to disk)
// and renames it over settings.json, so a reader sees the old or the new file
// whole and nothing planted under a temporary name is written through. The caller
// holds SETTINGS_LOCK when it read the settings first.
kelvro_base::Status<ShellError> save_settings(const std::filesystem::path& dir,
                                              const ShellSettings& settings);
// Load, edit, save under SETTINGS_LOCK; all-unset settings when there is no
// file. A load error ends it before anything is written.
kelvro_base::Status<ShellError> update_settings(const std::filesystem::path& dir,
                                                const std::function<void(ShellSettings&)>& edit);

struct RuntimeSettings {
  bool auto_rebalance = false;
  std::optional<std::string> budget_cap_usdt;  // as stored, untrimmed
  friend bool operator==(const RuntimeSettings&, const RuntimeSettings&) = default;
};
// The startup view; never fails: any load error or no file gives (false,
// none). The cap is kept only when it reads as a positive decimal.
RuntimeSettings load_runtime_settings(const std::filesystem::path& dir);

// A budget cap text after trimming white space, when it is a decimal strictly
// greater than zero.
std::optional<kelvro_base::Decimal> positive_decimal(std::string_view text);
// Removes leading and trailing Unicode white space.
using kelvro_base::trim_white_space;

// The data directory from the two environment values (either may be null):
// $XDG_DATA_HOME/<application id> when XDG_DATA_HOME is an absolute path,
// else $HOME/.local/share/<application id>. Init when neither serves.
kelvro_base::Result<std::filesystem::path, ShellError> data_dir_from(const char* xdg_data_home,
                                                                     const char* home);
// Resolves the data directory from the environment and creates it (and any
// missing parents) with mode 0700; an existing one loses group and other
// access. Resolved afresh on every call. Init on failure. A profile suffix
// is appended to the directory's name ("-custom": <data dir>-custom).
kelvro_base::Result<std::filesystem::path, ShellError> data_dir_of(
    std::string_view profile_suffix = {});

}  // namespace kelvro_shell
