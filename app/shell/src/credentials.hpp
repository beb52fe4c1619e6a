// The signal service's tokens in the keychain, the removal of the stored API
// key, and how an account id is shown masked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/shell/src/error.hpp"
#include "app/shell/src/keyring.hpp"
#include "app/shell/src/settings.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"

namespace kelvro_shell {

inline constexpr std::string_view kCommandsLogTarget = "kelvro_shell::commands";

// The keychain's own text for a failure, as it goes after the shell's
// prefixes ("키체인 진입 실패: …").
std::string keychain_error_text(const kelvro_brokers::KeyringError& e);

// Writes the access token to the keychain item "subscription-token". On
// success the caller records token_storage "keyring" and token null in the
// settings, under SETTINGS_LOCK; on failure nothing is stored anywhere and
// the error is Settings("키체인 진입 실패: …"). Never touches settings.json.
kelvro_base::Status<ShellError> store_subscription_token(kelvro_platform::KeyringStore& keyring,
                                                         const kelvro_base::SecretString& token);

// Writes the refresh token to "subscription-refresh-token". A keychain that
// cannot be reached at all (Access: its entry cannot even be opened) fails
// with Settings("키체인 진입 실패: …"). A write the keychain refuses is only
// logged as a warning and counts as done: without the token the access token
// is not renewed automatically and the user signs in again.
kelvro_base::Status<ShellError> store_refresh_token(kelvro_platform::KeyringStore& keyring,
                                                    const kelvro_base::SecretString& token);

struct Subscription {
  std::string server_url;
  kelvro_base::SecretString token;
};
// The signal service's address and access token, or none when the settings
// do not name both. token_storage exactly "keyring" reads the keychain item
// (a missing item is none); any other value reads the token field.
kelvro_base::Result<std::optional<Subscription>, ShellError> load_subscription(
    kelvro_platform::KeyringStore& keyring, const ShellSettings& settings);

// Deletes the stored API key item `reference`; an item that is already gone
// counts as done. The keychain part of discarding the key: the caller then
// drops the assembled engine. settings.json is not changed.
kelvro_base::Status<ShellError> delete_api_key_item(kelvro_platform::KeyringStore& keyring,
                                                    std::string_view reference = kOkxKeyReference);

// First character, "***", last character, counted in Unicode scalar values,
// when the text has five or more; "***" otherwise.
std::string masked_label(std::string_view text);

}  // namespace kelvro_shell
