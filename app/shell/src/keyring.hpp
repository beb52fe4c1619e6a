// What the shell keeps in the keychain: the references (keychain account
// names) of its items under the service "kelvro", and the record in which the
// exchange API key is kept. The keychain itself is the platform's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/platform/src/keyring.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"
#include "brokers/src/keys.hpp"
#include "brokers/src/okx.hpp"

namespace kelvro_shell {

inline constexpr std::string_view kOkxKeyReference = "okx-api-key";
inline constexpr std::string_view kSubscriptionTokenReference = "subscription-token";
inline constexpr std::string_view kRefreshTokenReference = "subscription-refresh-token";

// The keychain record of an API key: the compact JSON object
// {"api_key":…,"passphrase":…,"secret":…}, members in that order. Serialize
// when a credential is not UTF-8 text (the error never quotes it).
kelvro_base::Result<kelvro_base::SecretString, kelvro_brokers::KeyringError> credentials_record(
    const kelvro_brokers::ApiCredentials& credentials);
// Reads a record back: a JSON object whose three members are text; anything
// else is CorruptRecord. Other members are ignored.
kelvro_base::Result<kelvro_brokers::ApiCredentials, kelvro_brokers::KeyringError>
parse_credentials_record(const kelvro_base::SecretString& record);

// Writes the credentials' record under `reference`, replacing any earlier
// one. The credentials are consumed; their memory is zeroed on return.
kelvro_base::Status<kelvro_brokers::KeyringError> store_credentials(
    kelvro_platform::KeyringStore& keyring, std::string_view reference,
    kelvro_brokers::ApiCredentials credentials);
// The credentials stored under `reference`, none when there is no item.
kelvro_base::Result<std::optional<kelvro_brokers::ApiCredentials>, kelvro_brokers::KeyringError>
load_credentials(kelvro_platform::KeyringStore& keyring, std::string_view reference);

}  // namespace kelvro_shell
