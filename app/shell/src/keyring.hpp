// The keychain as the shell sees it: secrets addressed by a reference (the
// keychain account name) under the service "kelvro", and the record in which
// the exchange API key is kept.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.hpp"
#include "base/src/secret.hpp"
#include "brokers/src/keys.hpp"
#include "brokers/src/okx.hpp"

namespace kelvro_shell {

inline constexpr std::string_view kKeychainService = "kelvro";
inline constexpr std::string_view kOkxKeyReference = "okx-api-key";
inline constexpr std::string_view kSubscriptionTokenReference = "subscription-token";
inline constexpr std::string_view kRefreshTokenReference = "subscription-refresh-token";

// A KeyringError of the given kind; its one place of construction in the shell.
kelvro_brokers::KeyringError keyring_error(kelvro_brokers::KeyringError::Kind kind,
                                           std::string detail);

// Secret items under one service. Calls may block (a keychain daemon, an
// unlock prompt): never make them from a UI thread.
class KeyringStore {
 public:
  virtual ~KeyringStore() = default;
  // Stores the secret under `reference`, replacing any earlier one. Access
  // when the keychain cannot be reached, Store when it refuses the write.
  virtual kelvro_base::Status<kelvro_brokers::KeyringError> set(
      std::string_view reference, const kelvro_base::SecretString& secret) = 0;
  // The secret, or none when there is no item: a missing item is not an
  // error. Access when the keychain cannot be read.
  virtual kelvro_base::Result<std::optional<kelvro_base::SecretString>,
                              kelvro_brokers::KeyringError>
  get(std::string_view reference) = 0;
  // Deletes the item: true when one was deleted, false when there was none.
  // Access when the keychain cannot be reached, Delete when it refuses.
  virtual kelvro_base::Result<bool, kelvro_brokers::KeyringError> remove(
      std::string_view reference) = 0;
};

// Items held in this process only: for tests and the demo. Thread-safe.
class MemoryKeyring final : public KeyringStore {
 public:
  kelvro_base::Status<kelvro_brokers::KeyringError> set(
      std::string_view reference, const kelvro_base::SecretString& secret) override;
  kelvro_base::Result<std::optional<kelvro_base::SecretString>, kelvro_brokers::KeyringError> get(
      std::string_view reference) override;
  kelvro_base::Result<bool, kelvro_brokers::KeyringError> remove(
      std::string_view reference) override;

 private:
  std::mutex mu_;
  std::map<std::string, kelvro_base::SecretString, std::less<>> items_;
};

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
    KeyringStore& keyring, std::string_view reference, kelvro_brokers::ApiCredentials credentials);
// The credentials stored under `reference`, none when there is no item.
kelvro_base::Result<std::optional<kelvro_brokers::ApiCredentials>, kelvro_brokers::KeyringError>
load_credentials(KeyringStore& keyring, std::string_view reference);

}  // namespace kelvro_shell
