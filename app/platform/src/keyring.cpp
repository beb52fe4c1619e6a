/*
 * Keeps secrets in a map in memory, with one mutex held through each operation, and builds the
 * KeyringError value; a missing item comes back as nullopt or false, not as an error.
 */
#include "app/platform/src/keyring.hpp"

namespace kelvro_platform {

using kelvro_base::Result;
using kelvro_base::SecretString;
using kelvro_base::Status;
using kelvro_brokers::KeyringError;

KeyringError keyring_error(KeyringError::Kind kind, std::string detail) {
  return KeyringError{kind, std::move(detail)};
}

Status<KeyringError> MemoryKeyring::set(std::string_view reference, const SecretString& secret) {
  std::lock_guard<std::mutex> hold(mu_);
  items_.insert_or_assign(std::string(reference), secret);
  return {};
}

Result<std::optional<SecretString>, KeyringError> MemoryKeyring::get(std::string_view reference) {
  std::lock_guard<std::mutex> hold(mu_);
  // The map's std::less<> lets it compare a string_view directly, without building a std::string.
  auto it = items_.find(reference);
  if (it == items_.end()) return std::nullopt;
  return std::optional<SecretString>(it->second);
}

Result<bool, KeyringError> MemoryKeyring::remove(std::string_view reference) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = items_.find(reference);
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

}  // namespace kelvro_platform
