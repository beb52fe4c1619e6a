#include "app/shell/src/key_manager.hpp"

#include "base/src/log.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_brokers::KeyError;

// The one place that wraps a keychain failure into the key error.
KeyError keychain_failure(kelvro_brokers::KeyringError e) {
  return KeyError::of_keyring(std::move(e));
}

}  // namespace

KeyManager::KeyManager(std::unique_ptr<kelvro_brokers::HttpTransport> transport,
                       std::shared_ptr<kelvro_platform::KeyringStore> keyring)
    : client_(std::move(transport)), keyring_(std::move(keyring)) {}

kelvro_base::Result<kelvro_brokers::KeyReport, KeyError> KeyManager::register_key(
    std::string_view reference, kelvro_brokers::ApiCredentials credentials) {
  auto report = client_.read_account_config(credentials);
  if (!report) return fail(report.error());
  if (report->has_withdrawal())
    return fail(KeyError::of(KeyError::Kind::WithdrawalPermission, report->perms_text()));
  if (!report->has_trade())
    return fail(KeyError::of(KeyError::Kind::ReadOnly, report->perms_text()));
  if (auto stored = store_credentials(*keyring_, reference, std::move(credentials)); !stored)
    return fail(keychain_failure(std::move(stored.error())));
  // No part of the key is logged: only where it is kept and what it may do.
  kelvro_base::log::info(kKeysLogTarget, "키 등록 완료 — 권한 되읽기 통과",
                         {{"keyring_ref", std::string(reference)},
                          {"account", report->account_id},
                          {"perms", report->perms_text()}});
  return *report;
}

}  // namespace kelvro_shell
