// Registration of an exchange API key: the key's account and permissions are
// read back from OKX, a key that may withdraw or may not trade is refused, and
// only a key that passes is written to the keychain.
#pragma once

#include <memory>
#include <string_view>

#include "app/shell/src/keyring.hpp"
#include "base/src/result.hpp"
#include "brokers/src/keys.hpp"
#include "brokers/src/okx.hpp"

namespace kelvro_shell {

inline constexpr std::string_view kKeysLogTarget = "kelvro_brokers::keys";

class KeyManager {
 public:
  KeyManager(std::unique_ptr<kelvro_brokers::HttpTransport> transport,
             std::shared_ptr<kelvro_platform::KeyringStore> keyring);

  // Reads the key back, refuses a withdrawal key (checked first) and then a
  // key without trade permission, and stores the credentials under
  // `reference`. Nothing reaches the keychain unless every check passed; an
  // earlier record stays when the keychain refuses the new one. Blocks for
  // one signed request and one keychain write. The credentials are consumed.
  kelvro_base::Result<kelvro_brokers::KeyReport, kelvro_brokers::KeyError> register_key(
      std::string_view reference, kelvro_brokers::ApiCredentials credentials);

 private:
  kelvro_brokers::OkxClient client_;
  std::shared_ptr<kelvro_platform::KeyringStore> keyring_;
};

}  // namespace kelvro_shell
