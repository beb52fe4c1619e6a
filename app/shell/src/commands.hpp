// The setup commands the web page calls: sign-in through the browser, the
// subscription entered by hand, the exchange key, the budget cap, the
// automatic switch, the public address and the OKX guide page.
//
// Each command returns its record or a ShellError whose display text is what
// the page shows. Everything a command needs from the application arrives in
// a CommandEnv (nothing global but SETTINGS_LOCK), so tests run them against
// stand-ins. Every command blocks its caller: the dispatch decides on which
// thread it runs (get_public_ip never on the UI thread). No secret (token,
// API key, secret, passphrase) is ever logged or put into an error text.
//
// Locks: a command that writes settings.json holds SETTINGS_LOCK only for
// that write and releases it before it takes the core handle's lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/src/net.hpp"
#include "app/shell/src/assembly.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/dto.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/history.hpp"
#include "app/shell/src/keyring.hpp"
#include "app/shell/src/scheduler.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"

namespace kelvro_shell {

// Opens a URL in the user's default browser without waiting for it; the
// error is the operating system's text of why the program could not start.
using UrlOpener = std::function<kelvro_base::Status<std::string>(const std::string& url)>;
// The data directory, resolved and created afresh for every command; an
// error is the command's error.
using DataDirResolver = std::function<kelvro_base::Result<std::filesystem::path, ShellError>()>;

// How long the sign-in waits for the browser to come back.
inline constexpr std::chrono::milliseconds kOauthWait{180000};
// The OKX guide page on the product web site.
inline constexpr std::string_view kOkxGuidePath = "/guide/okx";

struct CommandEnv {
  ShellConfig config;        // signal_url: sign-in; site_url: public IP, guide page
  DataDirResolver data_dir;  // production: profile_data_dir(config)
  AssemblyDeps deps;         // keychain, exchange transport, artifact key
  UrlOpener open_url;        // production: open_in_browser
  std::chrono::milliseconds oauth_wait = kOauthWait;
  std::chrono::milliseconds public_ip_timeout = kelvro_core::net::kPublicIpTimeout;
  DownloadDirResolver download_dir;  // production: the desktop's download folder
};

// The application's environment for the configuration: the profile's data
// directory, production_deps(config) and the system browser.
CommandEnv production_command_env(const ShellConfig& config);

// Whether a service access token is stored in the keychain (a non-empty
// "subscription-token" item). A keychain that cannot be read counts as no.
bool has_subscription_token(kelvro_platform::KeyringStore& keyring);

// Browser sign-in: opens the signal service's authorization page
// (config.endpoints.signal_url), waits up to env.oauth_wait for the
// loopback callback, exchanges the code, stores both tokens, records
// server_url, token_storage "keyring" and token null in settings.json, then
// reassembles the engine. Nothing is stored unless the exchange succeeded,
// and settings.json only after both tokens were stored. The core handle is
// locked only for the reassembly. Errors (all Settings unless said):
//   "loopback 포트 실패: {oauth_error}", "브라우저 열기 실패: {io_error}",
//   "구독 인증 실패: {oauth_error}", "토큰 교환 실패: {oauth_error}",
//   then those of the keychain, the settings file and the reassembly.
kelvro_base::Result<SubscriptionSavedDto, ShellError> begin_oauth(const CommandEnv& env,
                                                                  CoreHandle& handle);

// The subscription entered by hand. The URL is trimmed and loses every
// trailing "/"; it must start with "https://" or "http://" (Settings
// "server_url은 http:// 또는 https:// 로 시작해야 한다") and name a host without
// white space (Settings "server_url 호스트가 비어 있다"). The token, trimmed,
// goes to the keychain (not checked for being empty), the URL to the
// settings, then the engine is reassembled. A failed reassembly is returned
// with URL and token already stored.
kelvro_base::Result<SubscriptionSavedDto, ShellError> set_subscription(
    const CommandEnv& env, CoreHandle& handle, std::string_view server_url,
    const kelvro_base::SecretString& token);

// Verifies the exchange key (trade permission required, withdrawal refused),
// stores it, binds its account and reassembles the engine, all under the core
// handle's lock. The three values are used as received. A refusal or a
// failed read-back (Key, with the exchange's code, e.g. 50110) changes
// nothing; once the key is verified the previous engine is dropped, so a
// later failure leaves the handle empty.
kelvro_base::Result<ApiKeyRegisteredDto, ShellError> register_api_key(
    const CommandEnv& env, CoreHandle& handle, kelvro_base::SecretString api_key,
    kelvro_base::SecretString secret, kelvro_base::SecretString passphrase);

// Sets or clears the budget cap in USDT. None, empty or white-space text
// clears it; otherwise a positive decimal (Settings "운용 한도는 숫자(USDT)로
// 입력하세요" / "운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요").
// Saved normalised (100.50 -> "100.5") to settings.json, then handed to the
// scheduler and to the engine, if there is one. A failed save changes
// neither. Returns the saved text, or none when cleared.
kelvro_base::Result<std::optional<std::string>, ShellError> set_budget_cap(
    const CommandEnv& env, CoreHandle& handle, Scheduler& scheduler,
    const std::optional<std::string>& usdt);

// Saves the automatic switch, then sets the scheduler's; a failed save leaves
// the scheduler's switch as it was. Returns `enabled`.
kelvro_base::Result<bool, ShellError> set_auto_rebalance(const CommandEnv& env,
                                                         Scheduler& scheduler, bool enabled);

// Opens site_url + "/guide/okx" in the browser; Settings "브라우저 열기 실패:
// {io_error}" when it cannot.
kelvro_base::Status<ShellError> open_okx_guide(const CommandEnv& env);

// Asks the product web site (config.endpoints.site_url) for this computer's
// public address, within env.public_ip_timeout. Blocks: run it off the UI
// thread. A lookup error is PublicIp with the lookup's text.
kelvro_base::Result<PublicIpDto, ShellError> get_public_ip(const CommandEnv& env);

// The error of a lookup whose worker itself failed (did not return):
// PublicIp "조회 작업 실패: {worker_error}".
ShellError public_ip_worker_failure(std::string_view worker_error);

}  // namespace kelvro_shell
