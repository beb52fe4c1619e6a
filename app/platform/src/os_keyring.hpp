// The keychain of the desktop session: the Secret Service (GNOME Keyring,
// KWallet, KeePassXC) through libsecret. Items are addressed by the
// attributes "service" and "account", so that
//   secret-tool lookup service kelvro account okx-api-key
// finds the API key record.
#pragma once

#include <chrono>
#include <string>

#include "app/platform/src/keyring.hpp"

namespace kelvro_platform {

// The schema of every item this application stores.
inline constexpr const char* kSecretSchemaName = "io.kelvro.Kelvro.Credential";

class OsKeyring final : public KeyringStore {
 public:
  // An unlock prompt nobody answers would hold a call forever; past this
  // much time the call is cancelled and fails as an access error.
  static constexpr std::chrono::seconds kDefaultTimeout{30};

  explicit OsKeyring(std::string service = std::string(kKeychainService),
                     std::chrono::milliseconds timeout = kDefaultTimeout);

  const std::string& service() const { return service_; }

  // Every call is blocking D-Bus traffic: never from a UI thread. No Secret
  // Service (or no session bus) fails at once as Access with the library's
  // text.
  kelvro_base::Status<kelvro_brokers::KeyringError> set(
      std::string_view reference, const kelvro_base::SecretString& secret) override;
  kelvro_base::Result<std::optional<kelvro_base::SecretString>, kelvro_brokers::KeyringError> get(
      std::string_view reference) override;
  kelvro_base::Result<bool, kelvro_brokers::KeyringError> remove(
      std::string_view reference) override;

 private:
  std::string service_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kelvro_platform
