/*
 * Turns exchange credentials into one JSON text for the keychain and back. Storing serializes
 * first and calls the keychain only with a finished record; loading fetches the record and then
 * parses it. Keychain errors pass through unchanged, while a record that cannot be read back
 * becomes CorruptRecord. No state is kept between calls.
 */
#include "app/shell/src/keyring.hpp"

#include <array>
#include <cstdio>

#include "base/src/json.hpp"
#include "base/src/utf8.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::SecretString;
using kelvro_base::Status;
using kelvro_brokers::ApiCredentials;
using kelvro_brokers::KeyringError;
using kelvro_platform::keyring_error;
using kelvro_platform::KeyringStore;

KeyringError corrupt() { return keyring_error(KeyringError::Kind::CorruptRecord, ""); }

}  // namespace

Result<SecretString, KeyringError> credentials_record(const ApiCredentials& c) {
  // In the record's member order.
  const std::array<std::pair<std::string_view, const SecretString*>, 3> members = {{
      {"api_key", &c.api_key},
      {"passphrase", &c.passphrase},
      {"secret", &c.secret},
  }};
  std::size_t room = 2;
  for (const auto& [name, value] : members) {
    if (!kelvro_base::is_utf8(value->expose()))
      return fail(keyring_error(KeyringError::Kind::Serialize,
                                std::string(name) + " is not valid UTF-8 text"));
    room += name.size() + 4 + 6 * value->size() + 3;
  }
  std::string text;
  text.reserve(room);
  text += '{';
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) text += ',';
    first = false;
    kelvro_base::append_json_string(text, name);
    text += ':';
    kelvro_base::append_json_string(text, value->expose());
  }
  text += '}';
  return SecretString::take(text);
}

Result<ApiCredentials, KeyringError> parse_credentials_record(const SecretString& record) {
  auto doc = kelvro_base::parse_json(record.expose());
  if (!doc || !doc->is_object()) return fail(corrupt());
  ApiCredentials c;
  const std::array<std::pair<std::string_view, SecretString*>, 3> members = {{
      {"api_key", &c.api_key},
      {"secret", &c.secret},
      {"passphrase", &c.passphrase},
  }};
  for (const auto& [name, out] : members) {
    // Looked up by name, so member order in the record does not matter. A failure here discards
    // the members already taken.
    auto it = doc->find(name);
    if (it == doc->end() || !it->is_string()) return fail(corrupt());
    // Moved out of the parsed document so that no copy stays behind.
    *out = SecretString::take(it->get_ref<std::string&>());
  }
  return c;
}

Status<KeyringError> store_credentials(kelvro_platform::KeyringStore& keyring,
                                       std::string_view reference, ApiCredentials credentials) {
  auto record = credentials_record(credentials);
  if (!record) return fail(record.error());
  return keyring.set(reference, *record);
}

Result<std::optional<ApiCredentials>, KeyringError> load_credentials(
    kelvro_platform::KeyringStore& keyring, std::string_view reference) {
  auto record = keyring.get(reference);
  if (!record) return fail(record.error());
  // A missing item is a success holding nothing, so callers must check both the result and the
  // optional.
  if (!*record) return std::nullopt;
  auto parsed = parse_credentials_record(**record);
  if (!parsed) return fail(parsed.error());
  return std::optional<ApiCredentials>(std::move(*parsed));
}

}  // namespace kelvro_shell
