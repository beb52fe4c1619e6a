/*
 * Builds the rebalancing engine from one of two sources: stored settings with keychain items, or
 * command-line flags with environment variables. Both readers fill an EngineInputs, and
 * open_engine consumes it to make the transport, the broker, the bound account and finally the
 * journal-backed core. On the settings path a result has three outcomes that callers must keep
 * apart: an error, an empty optional for an incomplete setup, and a value. build_ready_core joins
 * that reader to open_engine, while open_shell_core and reassemble put its result into a runtime
 * at start and after a setup change. The steps that only prepare come before the before_open
 * callback, because reassemble gives up its old engine there.
 */
#include "app/shell/src/assembly.hpp"

#include <sodium.h>

#include <algorithm>
#include <exception>
#include <type_traits>

#include "app/platform/src/os_keyring.hpp"
#include "app/shell/src/credentials.hpp"
#include "base/src/crypto.hpp"
#include "base/src/decimal.hpp"
#include "base/src/http.hpp"
#include "base/src/log.hpp"
#include "brokers/src/keys.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::SecretString;
using kelvro_base::Status;
using kelvro_core::AccountMasked;
using kelvro_core::HttpSource;
using kelvro_core::KelvroCore;

// Settings as stored, or all-unset ones when there is no file.
Result<ShellSettings, ShellError> settings_or_unset(const std::filesystem::path& dir) {
  auto loaded = load_settings(dir);
  // A load error stays an error instead of becoming empty settings. Otherwise
  // persist_verified_account would save a nearly blank file over one that merely could not be
  // read.
  if (!loaded) return fail(loaded.error());
  return loaded->value_or(ShellSettings{});
}

// A secret from the environment, straight into the zeroing type; empty
// counts as unset.
std::optional<SecretString> secret_from_environment(const EnvironmentLookup& environment,
                                                    const char* name) {
  // An empty std::function throws when called, so a missing lookup is treated as a variable that
  // is not set.
  const char* v = environment ? environment(name) : nullptr;
  if (v == nullptr || *v == '\0') return std::nullopt;
  return SecretString(std::string_view(v));
}

}  // namespace

AssemblyDeps production_deps(const ShellConfig& config) {
  AssemblyDeps deps;
  deps.keyring = std::make_shared<kelvro_platform::OsKeyring>(config.keychain_service());
  deps.artifact_pubkey = config.endpoints.artifact_pubkey;
  // A CA file of the profile is trusted only for the endpoints it
  // overrides.
  kelvro_base::CurlClientOptions signal_options;
  signal_options.ca_certificates = ca_for_endpoint(config, kEnvSignalUrl);
  // The client is built when the factory is called, not here, so a libcurl problem surfaces in
  // build_http_source as an error result. The options are captured by value because the factory
  // outlives this function. The constructor reports failure by throwing, and the catch turns that
  // into the text the factory type promises.
  deps.signal_http = [signal_options]()
      -> Result<std::shared_ptr<kelvro_base::HttpClient>, std::string> {
    try {
      return std::shared_ptr<kelvro_base::HttpClient>(
          std::make_shared<kelvro_base::CurlHttpClient>(signal_options));
    } catch (const std::exception& e) {
      return fail(std::string(e.what()));
    }
  };
  deps.okx_transport =
      net_transport_factory(config.endpoints.okx_url, ca_for_endpoint(config, kEnvOkxUrl));
  // The custom-endpoints profile's OKX URL serves every region; otherwise
  // each region is its entity's host, the global one as this build names it.
  const bool okx_overridden = std::find(config.overrides.begin(), config.overrides.end(),
                                        kEnvOkxUrl) != config.overrides.end();
  if (!okx_overridden) {
    // The global URL is copied into the closure, which must not refer to config after this
    // function returns. Global uses the configured URL and the other regions use region_base_url.
    // No certificates are passed, since this branch runs only when the OKX URL is not overridden.
    deps.okx_region_transport = [global = config.endpoints.okx_url](kelvro_brokers::OkxRegion region) {
      return net_transport_factory(region == kelvro_brokers::OkxRegion::Global
                                       ? global
                                       : std::string(kelvro_brokers::region_base_url(region)));
    };
  }
  return deps;
}

OkxTransportFactory region_transport(const AssemblyDeps& deps, kelvro_brokers::OkxRegion region) {
  // This call only picks a factory; no transport is built yet. The result may be an empty function
  // when neither member is set, and exchange_transport turns that into an error.
  if (deps.okx_region_transport) return deps.okx_region_transport(region);
  return deps.okx_transport;
}

OkxTransportFactory net_transport_factory(std::optional<std::string> base_url,
                                          std::string ca_pem) {
  // URL and certificates are held by value and only read, so the factory can be called repeatedly,
  // and each successful call hands out a new transport.
  return [base_url = std::move(base_url), ca_pem = std::move(ca_pem)]()
             -> Result<std::unique_ptr<kelvro_brokers::HttpTransport>,
                       kelvro_brokers::TransportError> {
    // Three cases: certificates and a URL give a client of its own that trusts those certificates,
    // a URL alone uses the default client, and no URL goes to the OKX default. Certificates take
    // effect only together with a URL.
    auto transport =
        !ca_pem.empty() && base_url
            ? kelvro_brokers::NetTransport::with_client(
                  *base_url, kelvro_brokers::NetTransport::kTimeout,
                  std::make_unique<kelvro_base::CurlHttpClient>(
                      kelvro_base::CurlClientOptions{true, ca_pem}))
        : base_url ? kelvro_brokers::NetTransport::with_base_url(*base_url)
                   : kelvro_brokers::NetTransport::okx();
    if (!transport) return fail(transport.error());
    return std::unique_ptr<kelvro_brokers::HttpTransport>(
        std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)));
  };
}

Result<std::unique_ptr<kelvro_brokers::HttpTransport>, kelvro_brokers::KeyError>
exchange_transport(const OkxTransportFactory& factory, const OkxEnvironment& env) {
  // An empty factory must be tested before the call, which would throw. The failure is spelled out
  // as a full Result because both arms of the conditional need one common type.
  auto transport =
      factory ? factory()
              : Result<std::unique_ptr<kelvro_brokers::HttpTransport>,
                       kelvro_brokers::TransportError>(
                    fail(kelvro_brokers::TransportError::send("no transport factory")));
  if (!transport)
    return fail(kelvro_brokers::KeyError::of(kelvro_brokers::KeyError::Kind::Transport,
                                             transport.error().error));
  return kelvro_brokers::for_environment(std::move(*transport), env);
}

AccountMasked okx_account(const std::string& account_id, const OkxEnvironment& env) {
  // The key reference stored here is what read_engine_inputs later compares to decide whether a
  // recorded account belongs to the environment in use.
  return AccountMasked{account_id, std::string(kOkxBrokerName), masked_label(account_id),
                       okx_key_reference(env)};
}

// --- opening ---

std::string EngineOpenError::display() const {
  // The generic lambda is compiled for each alternative of Cause, so a type added to the variant
  // must also have display().
  return std::visit([](const auto& e) { return e.display(); }, cause);
}

ShellError EngineOpenError::shell_error() const {
  return std::visit(
      [](const auto& e) -> ShellError {
        using E = std::decay_t<decltype(e)>;
        // A ShellError, which comes from the bind step or from the missing-source check, is passed
        // on unchanged. The key and core errors are converted. The branch is chosen at compile
        // time, so ShellError::from is not instantiated for a ShellError.
        if constexpr (std::is_same_v<E, ShellError>) {
          return e;
        } else {
          return ShellError::from(e);
        }
      },
      cause);
}

// The inputs are taken by value and used up: credentials and source are moved into the broker and
// the core. After a failure they cannot be tried again, and the caller has to read them afresh.
Result<KelvroCore, EngineOpenError> open_engine(EngineInputs inputs,
                                                const std::function<void()>& before_open) {
  using Step = EngineOpenError::Step;
  auto transport = exchange_transport(inputs.transport, inputs.environment);
  if (!transport) return fail(EngineOpenError{Step::Transport, std::move(transport.error())});
  // Checked before set_strategy_id dereferences the pointer below.
  if (!inputs.source)
    return fail(EngineOpenError{Step::Open, ShellError::init("구독 소스 구성 실패: 소스 없음")});

  auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
      std::move(*transport), std::move(inputs.credentials), inputs.okx_timings);
  broker->with_budget_cap(inputs.budget_cap);
  // build_http_source creates its source with the default id, so this call is what makes the
  // source ask for the strategy that was actually resolved. It has to happen before the source is
  // moved into the core.
  inputs.source->set_strategy_id(inputs.strategy_id);

  AccountMasked account;
  if (inputs.account) {
    account = *inputs.account;
  } else {
    // The broker is asked while this function still owns it. A failure is marked Step::Account,
    // the one step build_ready_core treats as not ready instead of as an error.
    auto report = broker->read_account_config();
    if (!report) return fail(EngineOpenError{Step::Account, std::move(report.error())});
    account = okx_account(report->account_id, inputs.environment);
    // Only an account just named by the exchange is bound here; one already present in the inputs
    // skips both the request and the bind. A refused bind returns before before_open has run.
    if (inputs.bind_account) {
      if (auto bound = inputs.bind_account(account); !bound)
        return fail(EngineOpenError{Step::Bind, std::move(bound.error())});
    }
  }

  // The account is settled by now, and opening the core is the only step left that can fail.
  if (before_open) before_open();
  auto core = KelvroCore::open_for_account(inputs.data_dir / journal_file_name(inputs.environment),
                                           std::move(broker),
                                           std::move(inputs.source), inputs.artifact_key, account);
  if (!core) return fail(EngineOpenError{Step::Open, std::move(core.error())});
  return std::move(*core);
}

// --- the parts ---

Result<kelvro_core::VerificationKey, ShellError> base_pubkey(const PublicKeyBytes& bytes) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure. It must come before the point check.
  if (sodium_init() < 0)
    return fail(ShellError::init("base 공개키 파싱 실패: libsodium을 초기화할 수 없음"));
  // The strict verification refuses every signature under a key that is
  // not a canonical point of large order; such a key is a broken build
  // setting, said at once rather than as every artifact being invalid.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
    return fail(ShellError::init("base 공개키 파싱 실패: Ed25519 곡선 위의 유효한 점이 아님"));
  kelvro_core::VerificationKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string resolve_strategy_id(const ShellSettings& settings) {
  if (settings.strategy_id) {
    // The comparison is exact, and the returned text is the catalog's own. An unknown stored id is
    // not corrected in the settings; it is only passed over for this run.
    for (std::string_view id : kStrategyIds)
      if (*settings.strategy_id == id) return std::string(id);
  }
  return std::string(kDefaultStrategyId);
}

void persist_refreshed_tokens(kelvro_platform::KeyringStore& keyring,
                              const std::filesystem::path& dir,
                              const kelvro_core::TokenPair& pair) {
  if (auto stored = store_subscription_token(keyring, pair.access_token); !stored) {
    kelvro_base::log::warn(kCommandsLogTarget,
                           "갱신된 구독 토큰 저장 실패: " + stored.error().display());
  } else {
    // Reached only once the keychain holds the new access token. Switching the storage mode and
    // dropping the token in the settings any earlier would lose that copy when the keychain
    // refuses the new one.
    auto saved = update_settings(dir, [](ShellSettings& s) {
      s.token_storage = std::string(kTokenStorageKeyring);
      s.token.reset();
    });
    if (!saved)
      kelvro_base::log::warn(kCommandsLogTarget,
                             "갱신된 구독 토큰 설정 저장 실패: " + saved.error().display());
  }
  // Attempted in every case: the old refresh token has been used up.
  if (auto stored = store_refresh_token(keyring, pair.refresh_token); !stored)
    kelvro_base::log::warn(kCommandsLogTarget,
                           "갱신된 refresh 토큰 저장 실패: " + stored.error().display());
}

Result<std::optional<HttpSource>, ShellError> build_http_source(const std::filesystem::path& dir,
                                                                const AssemblyDeps& deps) {
  auto loaded = load_settings(dir);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return std::optional<HttpSource>();
  auto subscription = load_subscription(*deps.keyring, **loaded);
  if (!subscription) return fail(subscription.error());
  if (!*subscription) return std::optional<HttpSource>();

  // A missing factory becomes an ordinary error here, since calling an empty std::function would
  // throw.
  auto http = deps.signal_http ? deps.signal_http()
                               : Result<std::shared_ptr<kelvro_base::HttpClient>, std::string>(
                                     fail(std::string("no HTTP client factory")));
  if (!http) {
    const auto why =
        kelvro_core::SourceError::unavailable("HTTP 클라이언트 생성 실패: " + http.error());
    return fail(ShellError::init("구독 소스 구성 실패: " + why.display()));
  }
  Subscription& sub = **subscription;
  HttpSource source(sub.server_url, std::move(sub.token), std::string(kDefaultStrategyId),
                    std::move(*http), kelvro_core::kSourceTimeout);

  // Without a stored refresh token (or a keychain to read it from) the
  // access token is simply not renewed.
  auto refresh = deps.keyring->get(kRefreshTokenReference);
  if (refresh && *refresh) {
    // The refresher lives inside the source, which outlives this call. It therefore shares
    // ownership of the keychain and keeps its own copy of dir instead of referring to deps and the
    // parameter.
    std::shared_ptr<kelvro_platform::KeyringStore> keyring = deps.keyring;
    source.set_refresher(
        kelvro_core::TokenRefresher{source.base_url(), std::move(**refresh),
                                    [keyring, dir](const kelvro_core::TokenPair& pair) {
                                      persist_refreshed_tokens(*keyring, dir, pair);
                                    }});
  }
  return std::optional<HttpSource>(std::move(source));
}

Status<ShellError> persist_verified_account(const std::filesystem::path& dir,
                                            const AccountMasked& account,
                                            const OkxEnvironment& env) {
  {
    // Binds (or refuses) the account; the journal is closed again at once.
    auto journal = kelvro_core::Store::open_for_account(dir / journal_file_name(env), account);
    // Returning here leaves the settings untouched, so an account the journal refuses is not
    // recorded in them.
    if (!journal) return fail(ShellError::core(journal.error().display()));
  }
  // The lock covers the load, the change and the save together, so another writer holding the same
  // lock cannot have its change overwritten by an older copy.
  std::lock_guard<std::mutex> hold(SETTINGS_LOCK);
  auto settings = settings_or_unset(dir);
  if (!settings) return fail(settings.error());
  // There is one account slot for all environments. Binding a demo account replaces a recorded
  // live one, which is why the reader checks the key reference before using it.
  settings->okx_account = account;
  return save_settings(dir, *settings);
}

Result<std::optional<EngineInputs>, ShellError> read_engine_inputs(
    const std::filesystem::path& dir, const AssemblyDeps& deps,
    const std::optional<OkxEnvironment>& environment) {
  auto source = build_http_source(dir, deps);
  if (!source) return fail(source.error());
  // The outer result was an error check; this one asks whether there is a source at all. Without a
  // subscription the API key is not looked up.
  if (!*source) return std::optional<EngineInputs>();

  auto settings = settings_or_unset(dir);
  if (!settings) return fail(settings.error());
  // The choice made for one run wins over the settings. The key reference, the transport's region
  // and the journal name all derive from this one value, so they cannot disagree.
  const OkxEnvironment env = environment.value_or(environment_of(*settings));
  const std::string reference = okx_key_reference(env);

  auto record = deps.keyring->get(reference);
  if (!record)
    return fail(ShellError::key("키체인 조회 실패: " + keychain_error_text(record.error())));
  if (!*record) return std::optional<EngineInputs>();
  auto credentials = parse_credentials_record(**record);
  // An absent item means not ready, but an item that is present and cannot be parsed is an error,
  // since waiting for a setup step would hide it.
  if (!credentials) return fail(ShellError::key("키체인 저장 데이터 형식 오류"));

  // A build whose key is no curve point stops before the exchange is asked.
  auto key = base_pubkey(deps.artifact_pubkey);
  if (!key) return fail(key.error());

  EngineInputs inputs;
  inputs.data_dir = dir;
  inputs.transport = region_transport(deps, env.region);
  inputs.okx_timings = deps.okx_timings;
  inputs.credentials = std::move(*credentials);
  inputs.source = std::make_unique<HttpSource>(std::move(**source));
  inputs.strategy_id = resolve_strategy_id(*settings);
  inputs.artifact_key = *key;
  // A stored cap that is not a positive decimal is ignored: no cap.
  if (settings->budget_cap_usdt) inputs.budget_cap = positive_decimal(*settings->budget_cap_usdt);
  // The recorded account is this environment's only when it names this
  // environment's key; after a switch the exchange is asked again.
  if (settings->okx_account && settings->okx_account->keyring_ref == reference)
    inputs.account = settings->okx_account;
  // Used when the recorded account does not match. For example, after a switch from live to demo
  // the record still names the live key, so inputs.account stays empty, open_engine asks the
  // exchange, and this callback writes the demo account. It captures copies because the inputs
  // leave this function.
  inputs.bind_account = [dir, env](const AccountMasked& account) {
    return persist_verified_account(dir, account, env);
  };
  inputs.environment = env;
  return std::optional<EngineInputs>(std::move(inputs));
}

std::optional<kelvro_brokers::ApiCredentials> okx_credentials_from_environment(
    const EnvironmentLookup& environment) {
  auto api_key = secret_from_environment(environment, "OKX_API_KEY");
  auto secret = secret_from_environment(environment, "OKX_API_SECRET");
  auto passphrase = secret_from_environment(environment, "OKX_API_PASSPHRASE");
  if (!api_key || !secret || !passphrase) return std::nullopt;
  return kelvro_brokers::ApiCredentials{std::move(*api_key), std::move(*secret),
                                        std::move(*passphrase)};
}

Result<EngineInputs, EngineFlagsProblem> engine_inputs_from_flags(
    const EngineFlags& flags, const EnvironmentLookup& environment) {
  // Marks the problem as a usage error. The checks run in order and the first one that fails is
  // the one reported, with the flags tested before the environment.
  const auto usage = [](std::string text) { return fail(EngineFlagsProblem{true, std::move(text)}); };
  // Secrets travel in request headers, so a URL must either use TLS or stay
  // on this machine. The HTTP client refuses any other URL before sending;
  // this asks it the same question up front.
  const auto keeps_secrets_safe = [](std::string_view url) {
    return kelvro_base::check_url(url).has_value();
  };

  if (flags.data_dir.empty()) return usage("--data-dir is required");
  if (flags.signal_url.empty()) return usage("--signal-url is required");
  if (flags.strategy.empty()) return usage("--strategy is required");
  if (flags.pubkey_hex.empty()) return usage("--pubkey is required");
  // The id goes into the request URL as it is.
  if (!kelvro_core::is_valid_strategy_id(flags.strategy))
    return usage("--strategy must be ASCII letters, digits and _");
  auto key_bytes = kelvro_base::from_hex(flags.pubkey_hex);
  // Two digits make one byte, so 64 digits give the 32 bytes of an Ed25519 public key; 62 digits
  // decode to 31 bytes and are refused. The size is settled here, before the bytes are copied into
  // artifact_key.
  if (!key_bytes || key_bytes->size() != 32) return usage("--pubkey needs 64 hexadecimal digits");
  if (!keeps_secrets_safe(flags.signal_url))
    return usage("--signal-url must be https:// (http:// only on this machine)");
  if (flags.okx_url && !keeps_secrets_safe(*flags.okx_url))
    return usage("--okx-url must be https:// (http:// only on this machine)");

  auto token = secret_from_environment(environment, "KELVRO_SIGNAL_TOKEN");
  auto credentials = okx_credentials_from_environment(environment);
  if (!token) return usage("KELVRO_SIGNAL_TOKEN is not set");
  if (!credentials)
    return usage("OKX_API_KEY, OKX_API_SECRET and OKX_API_PASSPHRASE must all be set");

  auto source = HttpSource::create(flags.signal_url, std::move(*token), flags.strategy);
  // The flags have passed their checks by now, so this is reported as a setup failure and not as
  // wrong usage.
  if (!source) return fail(EngineFlagsProblem{false, source.error().display()});

  // The account and bind_account members stay empty on this path. The empty account is what makes
  // open_engine ask the exchange, and the empty callback means nothing is written to settings.
  EngineInputs inputs;
  inputs.data_dir = flags.data_dir;
  // An explicit OKX URL takes precedence over the region's host. No certificates are given, so the
  // system's store applies.
  inputs.transport = net_transport_factory(
      flags.okx_url ? flags.okx_url
                    : std::optional<std::string>(
                          std::string(kelvro_brokers::region_base_url(flags.environment.region))));
  inputs.environment = flags.environment;
  inputs.credentials = std::move(*credentials);
  inputs.source = std::make_unique<HttpSource>(std::move(*source));
  inputs.strategy_id = flags.strategy;
  std::copy(key_bytes->begin(), key_bytes->end(), inputs.artifact_key.begin());
  inputs.budget_cap = flags.budget_cap;
  return inputs;
}

Result<std::optional<KelvroCore>, ShellError> build_ready_core(
    const std::filesystem::path& dir, const AssemblyDeps& deps,
    const std::function<void()>& before_open, const std::optional<OkxEnvironment>& environment) {
  auto inputs = read_engine_inputs(dir, deps, environment);
  if (!inputs) return fail(inputs.error());
  if (!*inputs) return std::optional<KelvroCore>();
  auto core = open_engine(std::move(**inputs), before_open);
  if (!core) {
    // An account that cannot be read counts as unfinished setup, so the shell can start without an
    // engine while the exchange is unreachable. The other steps, such as a refused bind, are
    // returned as errors.
    if (core.error().step == EngineOpenError::Step::Account) {
      kelvro_base::log::warn(kCommandsLogTarget, "기존 OKX 계좌 정보를 확인하지 못해 설정 대기: " +
                                                     core.error().display());
      return std::optional<KelvroCore>();
    }
    return fail(core.error().shell_error());
  }
  return std::optional<KelvroCore>(std::move(*core));
}

Result<ShellRuntime, ShellError> open_shell_core(const ShellConfig& config,
                                                 const AssemblyDeps& deps) {
  auto dir = profile_data_dir(config);
  if (!dir) return fail(dir.error());
  // No before_open is passed, as there is no earlier engine to release at start.
  auto core = build_ready_core(*dir, deps);
  if (!core) return fail(core.error());
  if (!*core) return ShellRuntime();
  return ShellRuntime(std::move(**core));
}

Status<ShellError> reassemble(CoreHandle& handle, const std::filesystem::path& dir,
                              const AssemblyDeps& deps) {
  // The lock is held through the whole rebuild, including any request to the exchange, so others
  // who need the handle wait until it is done. The callback below clears through this same guard
  // instead of locking again.
  auto guard = handle.lock();
  if (!guard) return fail(guard.error());
  auto core = build_ready_core(dir, deps, [&] { guard->clear(); });
  if (!core) return fail(core.error());
  // An empty result is a success and clears the handle. A setup that is no longer complete, or an
  // unrecorded account the exchange cannot confirm, therefore removes the previous engine, whereas
  // an error returned above leaves the handle as the callback left it.
  if (*core)
    guard->replace(ShellRuntime(std::move(**core)));
  else
    guard->clear();
  return {};
}

Status<ShellError> discard_api_key(kelvro_platform::KeyringStore& keyring, CoreHandle& handle,
                                   std::string_view reference) {
  // The keychain is called before the handle is locked, so a slow keychain does not hold up other
  // users of the engine. If the lock then fails, the call can be repeated, because an item already
  // absent counts as deleted.
  if (auto removed = delete_api_key_item(keyring, reference); !removed)
    return fail(removed.error());
  // The engine still holds the key in memory: it goes too, so nothing trades
  // with a key the user has just withdrawn.
  auto guard = handle.lock();
  if (!guard) return fail(guard.error());
  guard->clear();
  return {};
}

}  // namespace kelvro_shell
