// The keychain as this application stores in it: secrets addressed by a
// reference (the keychain account name) under one service. What is kept
// under which reference is the shell's business; this is only the storing.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.hpp"
#include "base/src/secret.hpp"
#include "brokers/src/keys.hpp"

namespace kelvro_platform {

// The service every item of this application is stored under.
inline constexpr std::string_view kKeychainService = "kelvro";

// A KeyringError of the given kind; its one place of construction.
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

}  // namespace kelvro_platform
