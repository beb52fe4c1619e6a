/*
 * Carries out the shell's commands for sign-in, key registration, settings and the browser, and
 * adapts them to CommandArgs and JSON replies. A command checks its input and resolves the data
 * directory first, then writes to the keychain or the settings file, and only then changes the
 * running engine or scheduler, so what is stored leads what is in memory. The engine is shared
 * through CoreHandle, whose lock is taken as late as the command allows. The handlers at the end
 * take the arguments, call the command and update the shared status flags.
 */
#include "app/shell/src/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/src/oauth.hpp"
#include "app/platform/src/user_dirs.hpp"
#include "app/platform/src/opener.hpp"
#include "app/shell/src/command_handlers.hpp"
#include "app/shell/src/credentials.hpp"
#include "app/shell/src/environment.hpp"
#include "app/shell/src/key_manager.hpp"
#include "app/shell/src/settings.hpp"
#include "base/src/decimal.hpp"
#include "base/src/http.hpp"
#include "base/src/utf8.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::SecretString;
using kelvro_base::Status;

// The data directory is resolved anew for each command. A missing function becomes an init error
// here, because calling an empty std::function would throw.
Result<std::filesystem::path, ShellError> resolve_dir(const CommandEnv& env) {
  if (!env.data_dir) return fail(ShellError::init("데이터 디렉터리를 정할 수 없음"));
  return env.data_dir();
}

// Uses the opener from the environment when there is one, else the platform's own. Any failure is
// reported as a settings error with the opener's text attached.
Status<ShellError> open_url(const CommandEnv& env, const std::string& url) {
  auto opened = env.open_url ? env.open_url(url) : kelvro_platform::open_in_browser(url);
  if (!opened) return fail(ShellError::settings("브라우저 열기 실패: " + opened.error()));
  return {};
}

// The service's address and where its token went, as the page is told.
SubscriptionSavedDto subscription_saved(std::string server_url) {
  return SubscriptionSavedDto{std::move(server_url), std::string(kTokenStorageKeyring)};
}

// Run inside update_settings by both sign-in paths. Any token held in the settings themselves is
// dropped, because the keychain now has it and token_storage says so.
void record_keyring_subscription(ShellSettings& s, const std::string& server_url) {
  s.server_url = server_url;
  s.token_storage = std::string(kTokenStorageKeyring);
  s.token.reset();
}

// Walks by code point, so white space outside ASCII is found too. Invalid bytes are stepped over
// by the decoder's length and do not count as white space.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const kelvro_base::Utf8Decoded d = kelvro_base::decode_utf8(text, i);
    if (d.valid && kelvro_base::is_white_space(d.cp)) return true;
    i += d.len;
  }
  return false;
}

// The server URL as it is stored: trimmed, without trailing "/", with an
// http(s) scheme and a host free of white space.
Result<std::string, ShellError> checked_server_url(std::string_view input) {
  std::string url(kelvro_base::trim_white_space(input));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Returns what follows the scheme, or nothing. The first substr clips when url is shorter than
  // the scheme, so short input just fails to match. The comparison is case-sensitive, and the
  // views point into url, which must not change from here on.
  const auto after = [&](std::string_view scheme) -> std::optional<std::string_view> {
    if (std::string_view(url).substr(0, scheme.size()) != scheme) return std::nullopt;
    return std::string_view(url).substr(scheme.size());
  };
  std::optional<std::string_view> rest = after("https://");
  if (!rest) rest = after("http://");
  if (!rest)
    return fail(ShellError::settings("server_url은 http:// 또는 https:// 로 시작해야 한다"));
  // The host ends at the first "/", "?" or "#", or at the end when there is none: "h:8080/x?y"
  // gives "h:8080", port included. It is empty only when one of those characters directly follows
  // the scheme.
  const std::string_view host = rest->substr(0, rest->find_first_of("/?#"));
  if (host.empty() || has_white_space(host))
    return fail(ShellError::settings("server_url 호스트가 비어 있다"));
  // Path and query are kept; only the surrounding white space and trailing slashes are gone.
  return url;
}

// The cap the user typed: none to clear it, else a positive decimal.
Result<std::optional<kelvro_base::Decimal>, ShellError> checked_cap(
    const std::optional<std::string>& usdt) {
  // There are two levels of absence: an error means bad input, an empty optional means no cap.
  // Null, "" and "   " all clear the cap, while "0" and "-5" are refused as not positive.
  if (!usdt) return std::optional<kelvro_base::Decimal>();
  const std::string_view text = kelvro_base::trim_white_space(*usdt);
  if (text.empty()) return std::optional<kelvro_base::Decimal>();
  auto value = kelvro_base::Decimal::parse(text);
  if (!value) return fail(ShellError::settings("운용 한도는 숫자(USDT)로 입력하세요"));
  if (!value->is_positive())
    return fail(
        ShellError::settings("운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요"));
  return std::optional<kelvro_base::Decimal>(value->normalized());
}

}  // namespace

CommandEnv production_command_env(const ShellConfig& config) {
  CommandEnv env;
  env.config = config;
  // The lambda holds its own copy of config, since the parameter is a reference that may be gone
  // when a command calls it later.
  env.data_dir = [config] { return profile_data_dir(config); };
  env.deps = production_deps(config);
  env.open_url = kelvro_platform::open_in_browser;
  env.download_dir = [] { return kelvro_platform::download_dir(kelvro_platform::home_dir()); };
  return env;
}

// True only for a token that was read and is not empty. A keychain error counts as no token, so
// callers cannot tell a failed read from an absent entry.
bool has_subscription_token(kelvro_platform::KeyringStore& keyring) {
  auto token = keyring.get(kSubscriptionTokenReference);
  return token && *token && !(*token)->empty();
}

// Browser sign-in in order: choose a port, open the page, wait for the code, exchange it, store
// the tokens, save the settings, rebuild the engine. A failure ends the sequence without undoing
// earlier steps, so a token can be stored although the command reports an error.
Result<SubscriptionSavedDto, ShellError> begin_oauth(const CommandEnv& env, CoreHandle& handle) {
  auto dir = resolve_dir(env);
  if (!dir) return fail(dir.error());
  const std::string& base_url = env.config.endpoints.signal_url;

  // One Pkce value serves the whole attempt: its state ties the callback to this request and its
  // verifier proves to the server that the same client redeems the code.
  const kelvro_core::Pkce pkce = kelvro_core::Pkce::generate();
  auto port = kelvro_core::pick_free_port();
  if (!port) return fail(ShellError::settings("loopback 포트 실패: " + port.error().display()));
  // The port is chosen before the browser opens because the authorize URL must carry the callback
  // address. The exchange below sends the same string again, and OAuth requires the two to match.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + "/callback";

  if (auto opened = open_url(env, kelvro_core::build_authorize_url(base_url, redirect_uri, pkce));
      !opened)
    return fail(opened.error());

  // No lock is held while the user is in the browser: the scheduler and
  // the other commands go on meanwhile.
  auto code = kelvro_core::listen_for_code(*port, pkce.state, env.oauth_wait);
  if (!code) return fail(ShellError::settings("구독 인증 실패: " + code.error().display()));
  // The signal server's certificate may come from the profile's CA file.
  kelvro_base::CurlClientOptions http_options;
  http_options.ca_certificates = ca_for_endpoint(env.config, kEnvSignalUrl);
  kelvro_base::CurlHttpClient http(http_options);
  auto tokens = kelvro_core::exchange_code(http, base_url, *code, pkce.verifier, redirect_uri);
  if (!tokens) return fail(ShellError::settings("토큰 교환 실패: " + tokens.error().display()));

  kelvro_platform::KeyringStore& keyring = *env.deps.keyring;
  // Nothing is written until the exchange has succeeded, so a cancelled or failed sign-in leaves
  // the existing tokens and settings as they were.
  if (auto stored = store_subscription_token(keyring, tokens->access_token); !stored)
    return fail(stored.error());
  if (auto stored = store_refresh_token(keyring, tokens->refresh_token); !stored)
    return fail(stored.error());
  if (auto saved = update_settings(
          *dir, [&](ShellSettings& s) { record_keyring_subscription(s, base_url); });
      !saved)
    return fail(saved.error());

  // The rebuild is given the data directory and the keyring's dependencies, so it comes after both
  // have been updated. If it fails, the sign-in itself stays stored.
  if (auto rebuilt = reassemble(handle, *dir, env.deps); !rebuilt) return fail(rebuilt.error());
  return subscription_saved(base_url);
}

Result<SubscriptionSavedDto, ShellError> set_subscription(const CommandEnv& env, CoreHandle& handle,
                                                          std::string_view server_url,
                                                          const SecretString& token) {
  // The URL and the directory are checked before the token is stored, so a mistyped address leaves
  // the keychain untouched.
  auto url = checked_server_url(server_url);
  if (!url) return fail(url.error());
  auto dir = resolve_dir(env);
  if (!dir) return fail(dir.error());

  // White space around a pasted token is dropped. The trimmed copy is itself a SecretString, so no
  // plain string of the token is left behind by this step.
  const SecretString trimmed(kelvro_base::trim_white_space(token.expose()));
  if (auto stored = store_subscription_token(*env.deps.keyring, trimmed); !stored)
    return fail(stored.error());
  if (auto saved =
          update_settings(*dir, [&](ShellSettings& s) { record_keyring_subscription(s, *url); });
      !saved)
    return fail(saved.error());

  if (auto rebuilt = reassemble(handle, *dir, env.deps); !rebuilt) return fail(rebuilt.error());
  return subscription_saved(std::move(*url));
}

Result<ApiKeyRegisteredDto, ShellError> register_api_key(const CommandEnv& env, CoreHandle& handle,
                                                         SecretString api_key, SecretString secret,
                                                         SecretString passphrase) {
  auto dir = resolve_dir(env);
  if (!dir) return fail(dir.error());
  // Held to the end: no cycle runs with a key that is being replaced.
  auto guard = handle.lock();
  if (!guard) return fail(guard.error());

  // The key is checked where it will trade: the chosen region's host, with
  // the demo-trading header when that is on.
  auto settings = load_settings(*dir);
  // A failed load ends the command, but settings that do not exist yet are normal: the defaults
  // then decide the environment.
  if (!settings) return fail(settings.error());
  const OkxEnvironment okx_env = environment_of(settings->value_or(ShellSettings{}));

  // The same transport choice as the engine's opening.
  auto transport =
      exchange_transport(region_transport(env.deps, okx_env.region), okx_env);
  if (!transport) return fail(ShellError::from(transport.error()));

  KeyManager keys(std::move(*transport), env.deps.keyring);
  // The key is filed under a reference derived from the environment, so keys for different
  // environments are kept apart. The three secrets are moved in and are empty here afterwards.
  auto report = keys.register_key(
      okx_key_reference(okx_env),
      kelvro_brokers::ApiCredentials{std::move(api_key), std::move(secret), std::move(passphrase)});
  if (!report) return fail(key_error_in(report.error(), okx_env));

  // The old engine never trades with the new key, whatever happens next.
  guard->clear();

  const kelvro_core::AccountMasked account = okx_account(report->account_id, okx_env);
  // The verified account is persisted before build_ready_core reads the directory. If this or the
  // build fails, the handle stays cleared and the new key remains stored.
  if (auto bound = persist_verified_account(*dir, account, okx_env); !bound)
    return fail(bound.error());
  auto core = build_ready_core(*dir, env.deps);
  if (!core) return fail(core.error());
  // The build can succeed without yielding an engine. The handle then stays empty and the
  // registration still counts as a success.
  if (*core) guard->replace(ShellRuntime(std::move(**core)));

  return ApiKeyRegisteredDto{report->account_id, account.masked_label, report->perms};
}

Result<std::optional<std::string>, ShellError> set_budget_cap(
    const CommandEnv& env, CoreHandle& handle, Scheduler& scheduler,
    const std::optional<std::string>& usdt) {
  // Input is checked before anything is saved or shared, so a refused cap leaves the old one in
  // force everywhere.
  auto cap = checked_cap(usdt);
  if (!cap) return fail(cap.error());
  // One text form goes to the settings file, the scheduler and the reply, so the three cannot
  // differ in formatting. The engine gets the decimal itself.
  const std::optional<std::string> text =
      *cap ? std::optional<std::string>((*cap)->to_string()) : std::nullopt;

  auto dir = resolve_dir(env);
  if (!dir) return fail(dir.error());
  if (auto saved = update_settings(*dir, [&](ShellSettings& s) { s.budget_cap_usdt = text; });
      !saved)
    return fail(saved.error());

  // The scheduler is told before the engine lock is requested, since a run may hold that lock for
  // some time. If the lock then fails, the file and the scheduler already have the new cap.
  scheduler.set_budget_cap(text);
  auto guard = handle.lock();
  if (!guard) return fail(guard.error());
  // Without an engine there is nothing to update in memory; the cap is in the settings file by
  // now.
  if (kelvro_core::KelvroCore* core = guard->core()) core->set_budget_cap(*cap);
  return text;
}

Result<bool, ShellError> set_auto_rebalance(const CommandEnv& env, Scheduler& scheduler,
                                            bool enabled) {
  auto dir = resolve_dir(env);
  if (!dir) return fail(dir.error());
  // The file is written before the live flag changes, so a failed save leaves the scheduler as it
  // was and the page's error matches what is running.
  if (auto saved = update_settings(*dir, [&](ShellSettings& s) { s.auto_rebalance = enabled; });
      !saved)
    return fail(saved.error());
  scheduler.auto_rebalance.store(enabled);
  return enabled;
}

Status<ShellError> open_okx_guide(const CommandEnv& env) {
  // A missing directory, unreadable settings or no settings at all is not an error here: each
  // falls through to the page without a region, so the guide opens before setup is complete. Only
  // the browser can make this command fail.
  std::string url = env.config.endpoints.site_url + std::string(kOkxGuidePath);
  // The guide of the entity whose keys the user needs; the global one has
  // always been the page without a region.
  if (env.data_dir) {
    if (auto dir = env.data_dir()) {
      auto settings = load_settings(*dir);
      if (settings && *settings) {
        const OkxEnvironment okx_env = environment_of(**settings);
        if (okx_env.region != OkxRegion::Global)
          url += "?region=" + std::string(kelvro_brokers::region_name(okx_env.region));
      }
    }
  }
  return open_url(env, url);
}

Result<PublicIpDto, ShellError> get_public_ip(const CommandEnv& env) {
  // Declared outside the try because the client must outlive it. Creating the client can throw,
  // and that is turned into a public-IP error here, so callers see one kind of failure for setup
  // and lookup.
  std::unique_ptr<kelvro_base::HttpClient> http;
  try {
    kelvro_base::CurlClientOptions options;
    options.ca_certificates = ca_for_endpoint(env.config, kEnvSiteUrl);
    http = std::make_unique<kelvro_base::CurlHttpClient>(options);
  } catch (const std::exception& e) {
    return fail(
        ShellError::public_ip(kelvro_core::net::PublicIpError::client_init(e.what()).display()));
  }
  auto ip = kelvro_core::net::fetch_public_ip(*http, env.config.endpoints.site_url,
                                              env.public_ip_timeout);
  if (!ip) return fail(ShellError::public_ip(ip.error().display()));
  return PublicIpDto{ip->text(), ip->is_ipv6};
}

// Puts a failure of the lookup's worker in the same error kind as a failed lookup, with a prefix
// that tells them apart.
ShellError public_ip_worker_failure(std::string_view worker_error) {
  return ShellError::public_ip("조회 작업 실패: " + std::string(worker_error));
}

// --- the commands' handlers ----------------------------------------------------

namespace {

// After a sign-in attempt, whatever its outcome: a token may have been
// stored before a later step failed.
void refresh_signed_in(AppContext& app) {
  // Reads the keychain once so that state polls can use the flag instead. Without a keyring the
  // flag is left alone.
  if (app.env.deps.keyring) app.signed_in = has_subscription_token(*app.env.deps.keyring);
}

}  // namespace

CommandResult handle_begin_oauth(AppContext& app, CommandArgs&) {
  auto r = begin_oauth(app.env, *app.core);
  // Runs before the result is looked at, and so on failure too.
  refresh_signed_in(app);
  return json_reply(std::move(r));
}

CommandResult handle_set_subscription(AppContext& app, CommandArgs& args) {
  // The token is moved out of the arguments into a local that lives until the handler returns,
  // because set_subscription only borrows it.
  const SecretString token = args.take_secret("token");
  auto r = set_subscription(app.env, *app.core, args.text("serverUrl"), token);
  refresh_signed_in(app);
  return json_reply(std::move(r));
}

CommandResult handle_register_api_key(AppContext& app, CommandArgs& args) {
  SecretString api_key = args.take_secret("apiKey");
  SecretString secret = args.take_secret("secret");
  SecretString passphrase = args.take_secret("passphrase");
  auto r = register_api_key(app.env, *app.core, std::move(api_key), std::move(secret),
                            std::move(passphrase));
  // The status changes only on success, and must be updated before r is moved into the reply on
  // the next line.
  if (r) app.key_status->registered(r->masked_label);
  return json_reply(std::move(r));
}

// An error of kind Key means the keychain item could not be removed, so the key status stays. Any
// other error came after the removal, and the status changes although the page still receives that
// error.
CommandResult handle_discard_api_key(AppContext& app, CommandArgs&) {
  // Only the key of the environment in use: the others wait for a switch back.
  auto r = discard_api_key(*app.env.deps.keyring, *app.core,
                           okx_key_reference(app.environment->get()));
  // The keychain item is gone even when the engine could not be let go of.
  if (r || r.error().kind() != ShellError::Kind::Key) app.key_status->removed();
  return null_reply(r);
}

CommandResult handle_set_auto_rebalance(AppContext& app, CommandArgs& args) {
  // The bool in the result is wrapped as JSON directly, where records go through json_reply.
  auto r = set_auto_rebalance(app.env, *app.scheduler, args.boolean("enabled"));
  if (!r) return fail(reply_text(r.error()));
  return kelvro_base::OrderedJson(*r);
}

CommandResult handle_set_budget_cap(AppContext& app, CommandArgs& args) {
  // Null or an absent usdt arrives as an empty optional and clears the cap.
  return json_reply(set_budget_cap(app.env, *app.core, *app.scheduler, args.optional_text("usdt")));
}

CommandResult handle_set_autostart(AppContext& app, CommandArgs& args) {
  const bool enabled = args.boolean("enabled");
  // The facility can be absent on a session, so it is tested before use; the error text names the
  // command and what is unavailable.
  if (!app.autostart) return fail(unavailable_text("set_autostart", "로그인 시 자동 실행"));
  if (auto r = app.autostart->enable(enabled); !r) {
    return fail(reply_text(ShellError::autostart(r.error())));
  }
  // What the facility reports afterwards, not what was asked for.
  auto now = app.autostart->is_enabled();
  if (!now) return fail(reply_text(ShellError::autostart(now.error())));
  return kelvro_base::OrderedJson(*now);
}

CommandResult handle_get_public_ip(AppContext& app, CommandArgs&) {
  return json_reply(get_public_ip(app.env));
}

CommandResult handle_open_okx_guide(AppContext& app, CommandArgs&) {
  return null_reply(open_okx_guide(app.env));
}

}  // namespace kelvro_shell
