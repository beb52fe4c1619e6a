/*
 * Moves the access and refresh tokens between a keychain handed in by the caller and the shell,
 * and turns keychain failures into shell errors that end with the keychain's own text.
 * load_subscription picks the token's source from the settings on each call, so a token written by
 * store_subscription_token is found only once the settings name the keychain.
 */
#include "app/shell/src/credentials.hpp"

#include <vector>

#include "base/src/log.hpp"
#include "base/src/utf8.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_brokers::KeyringError;

ShellError no_entry(const KeyringError& e) {
  return ShellError::settings("키체인 진입 실패: " + keychain_error_text(e));
}

}  // namespace

std::string keychain_error_text(const KeyringError& e) {
  // The record's own failure has no text of the keychain behind it.
  if (e.kind == KeyringError::Kind::CorruptRecord) return e.display();
  return e.detail;
}

kelvro_base::Status<ShellError> store_subscription_token(kelvro_platform::KeyringStore& keyring,
                                                         const kelvro_base::SecretString& token) {
  if (auto stored = keyring.set(kSubscriptionTokenReference, token); !stored)
    return fail(no_entry(stored.error()));
  return {};
}

kelvro_base::Status<ShellError> store_refresh_token(kelvro_platform::KeyringStore& keyring,
                                                    const kelvro_base::SecretString& token) {
  auto stored = keyring.set(kRefreshTokenReference, token);
  if (stored) return {};
  // Only Access reaches the caller. Any other kind falls through to the warning and the same empty
  // success as a completed write, so the result alone does not tell whether the token was kept.
  if (stored.error().kind == KeyringError::Kind::Access) return fail(no_entry(stored.error()));
  kelvro_base::log::warn(kCommandsLogTarget,
                         "refresh 토큰 keyring 저장 실패(자동 갱신 불가, 재로그인으로 복구): " +
                             keychain_error_text(stored.error()));
  return {};
}

kelvro_base::Result<std::optional<Subscription>, ShellError> load_subscription(
    kelvro_platform::KeyringStore& keyring, const ShellSettings& settings) {
  // Checked first, so without an address the keychain is not read at all. An empty address counts
  // as none.
  if (!settings.server_url || settings.server_url->empty()) return std::nullopt;
  if (settings.token_storage == kTokenStorageKeyring) {
    auto token = keyring.get(kSubscriptionTokenReference);
    if (!token)
      return fail(ShellError::settings("구독 토큰 키체인 조회 실패: " +
                                       keychain_error_text(token.error())));
    // Removed outside the application: simply not signed in.
    if (!*token) return std::nullopt;
    // The outer * opens the result, the inner one the item; both were checked above.
    return std::optional<Subscription>(Subscription{*settings.server_url, std::move(**token)});
  }
  if (!settings.token) return std::nullopt;
  return std::optional<Subscription>(Subscription{*settings.server_url, *settings.token});
}

kelvro_base::Status<ShellError> delete_api_key_item(kelvro_platform::KeyringStore& keyring,
                                                    std::string_view reference) {
  auto removed = keyring.remove(reference);
  if (!removed)
    return fail(ShellError::key("키체인 삭제 실패: " + keychain_error_text(removed.error())));
  return {};
}

std::string masked_label(std::string_view text) {
  // The text's characters; a byte that is not UTF-8 counts as one and shows
  // as U+FFFD.
  std::vector<std::string_view> chars;
  // Steps by whole characters, or by one byte where none starts, so the loop always advances and
  // ends.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = kelvro_base::utf8_sequence_length(text, i);
    chars.push_back(n == 0 ? std::string_view("\uFFFD") : text.substr(i, n));
    i += n == 0 ? 1 : n;
  }
  // With four characters the two ends would show half of the text: "1234" gives "***", "12345"
  // gives "1***5". This also keeps front() and back() off an empty list.
  if (chars.size() < 5) return "***";
  std::string out(chars.front());
  out += "***";
  out += chars.back();
  return out;
}

}  // namespace kelvro_shell
