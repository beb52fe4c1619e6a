#include "app/shell/src/assembly.hpp"

#include <sodium.h>

#include <exception>

#include "app/platform/src/os_keyring.hpp"
#include "app/shell/src/credentials.hpp"
#include "base/src/decimal.hpp"
#include "base/src/log.hpp"
#include "brokers/src/keys.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::Status;
using kelvro_core::AccountMasked;
using kelvro_core::HttpSource;
using kelvro_core::KelvroCore;

// Settings as stored, or all-unset ones when there is no file.
Result<ShellSettings, ShellError> settings_or_unset(const std::filesystem::path& dir) {
  auto loaded = load_settings(dir);
  if (!loaded) return fail(loaded.error());
  return loaded->value_or(ShellSettings{});
}

}  // namespace

AssemblyDeps production_deps(const ShellConfig& config) {
  AssemblyDeps deps;
  deps.keyring = std::make_shared<kelvro_platform::OsKeyring>(config.keychain_service());
  deps.artifact_pubkey = config.endpoints.artifact_pubkey;
  deps.signal_http = []() -> Result<std::shared_ptr<kelvro_base::HttpClient>, std::string> {
    try {
      return std::shared_ptr<kelvro_base::HttpClient>(
          std::make_shared<kelvro_base::CurlHttpClient>());
    } catch (const std::exception& e) {
      return fail(std::string(e.what()));
    }
  };
  deps.okx_transport = [url = config.endpoints.okx_url]()
      -> Result<std::unique_ptr<kelvro_brokers::HttpTransport>, kelvro_brokers::TransportError> {
    auto transport = kelvro_brokers::NetTransport::with_base_url(url);
    if (!transport) return fail(transport.error());
    return std::unique_ptr<kelvro_brokers::HttpTransport>(
        std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)));
  };
  return deps;
}

// --- the handle ---

CoreHandle::Guard::Guard(CoreHandle& handle, std::unique_lock<std::mutex> lock)
    : handle_(&handle), lock_(std::move(lock)), exceptions_on_entry_(std::uncaught_exceptions()) {}

CoreHandle::Guard::~Guard() {
  // More exceptions in flight than when the lock was taken: this holder is
  // being unwound, and the engine may be half-way through a step.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_on_entry_)
    handle_->poisoned_.store(true);
}

Result<CoreHandle::Guard, ShellError> CoreHandle::lock() {
  std::unique_lock<std::mutex> held(mu_);
  if (poisoned_.load()) return fail(ShellError::lock_poisoned());
  return Guard(*this, std::move(held));
}

Result<std::optional<CoreHandle::Guard>, ShellError> CoreHandle::try_lock() {
  std::unique_lock<std::mutex> held(mu_, std::try_to_lock);
  if (!held.owns_lock()) return std::optional<Guard>();
  if (poisoned_.load()) return fail(ShellError::lock_poisoned());
  return std::optional<Guard>(Guard(*this, std::move(held)));
}

CoreHandle::Guard CoreHandle::lock_taking_over() {
  return Guard(*this, std::unique_lock<std::mutex>(mu_));
}

// --- the parts ---

Result<kelvro_core::VerificationKey, ShellError> base_pubkey(const PublicKeyBytes& bytes) {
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
                                            const AccountMasked& account) {
  {
    // Binds (or refuses) the account; the journal is closed again at once.
    auto journal = kelvro_core::Store::open_for_account(dir / kJournalFileName, account);
    if (!journal) return fail(ShellError::core(journal.error().display()));
  }
  std::lock_guard<std::mutex> hold(SETTINGS_LOCK);
  auto settings = settings_or_unset(dir);
  if (!settings) return fail(settings.error());
  settings->okx_account = account;
  return save_settings(dir, *settings);
}

Result<std::optional<KelvroCore>, ShellError> build_ready_core(
    const std::filesystem::path& dir, const AssemblyDeps& deps,
    const std::function<void()>& before_open) {
  auto source = build_http_source(dir, deps);
  if (!source) return fail(source.error());
  if (!*source) return std::optional<KelvroCore>();

  auto record = deps.keyring->get(kOkxKeyReference);
  if (!record)
    return fail(ShellError::key("키체인 조회 실패: " + keychain_error_text(record.error())));
  if (!*record) return std::optional<KelvroCore>();
  auto credentials = parse_credentials_record(**record);
  if (!credentials) return fail(ShellError::key("키체인 저장 데이터 형식 오류"));

  auto settings = settings_or_unset(dir);
  if (!settings) return fail(settings.error());

  auto transport =
      deps.okx_transport
          ? deps.okx_transport()
          : Result<std::unique_ptr<kelvro_brokers::HttpTransport>, kelvro_brokers::TransportError>(
                fail(kelvro_brokers::TransportError::send("no transport factory")));
  if (!transport)
    return fail(ShellError::from(kelvro_brokers::KeyError::of(
        kelvro_brokers::KeyError::Kind::Transport, transport.error().error)));

  auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
      std::move(*transport), std::move(*credentials), deps.okx_timings);
  // A stored cap that is not a positive decimal is ignored: no cap.
  std::optional<kelvro_base::Decimal> cap;
  if (settings->budget_cap_usdt) cap = positive_decimal(*settings->budget_cap_usdt);
  broker->with_budget_cap(cap);

  (*source)->set_strategy_id(resolve_strategy_id(*settings));

  AccountMasked account;
  if (settings->okx_account) {
    account = *settings->okx_account;
  } else {
    auto report = broker->read_account_config();
    if (!report) {
      kelvro_base::log::warn(kCommandsLogTarget, "기존 OKX 계좌 정보를 확인하지 못해 설정 대기: " +
                                                     report.error().display());
      return std::optional<KelvroCore>();
    }
    account = AccountMasked{report->account_id, std::string(kOkxBrokerName),
                            masked_label(report->account_id), std::string(kOkxKeyReference)};
    if (auto bound = persist_verified_account(dir, account); !bound) return fail(bound.error());
  }

  auto key = base_pubkey(deps.artifact_pubkey);
  if (!key) return fail(key.error());

  if (before_open) before_open();
  auto core = KelvroCore::open_for_account(dir / kJournalFileName, std::move(broker),
                                           std::make_unique<HttpSource>(std::move(**source)), *key,
                                           account);
  if (!core) return fail(ShellError::from(core.error()));
  return std::optional<KelvroCore>(std::move(*core));
}

Result<ShellRuntime, ShellError> open_shell_core(const ShellConfig& config,
                                                 const AssemblyDeps& deps) {
  auto dir = profile_data_dir(config);
  if (!dir) return fail(dir.error());
  auto core = build_ready_core(*dir, deps);
  if (!core) return fail(core.error());
  if (!*core) return ShellRuntime();
  return ShellRuntime(std::move(**core));
}

Status<ShellError> reassemble(CoreHandle& handle, const std::filesystem::path& dir,
                              const AssemblyDeps& deps) {
  auto guard = handle.lock();
  if (!guard) return fail(guard.error());
  auto core = build_ready_core(dir, deps, [&] { guard->clear(); });
  if (!core) return fail(core.error());
  if (*core)
    guard->replace(ShellRuntime(std::move(**core)));
  else
    guard->clear();
  return {};
}

Status<ShellError> discard_api_key(kelvro_platform::KeyringStore& keyring, CoreHandle& handle) {
  if (auto removed = delete_api_key_item(keyring); !removed) return fail(removed.error());
  // The engine still holds the key in memory: it goes too, so nothing trades
  // with a key the user has just withdrawn.
  auto guard = handle.lock();
  if (!guard) return fail(guard.error());
  guard->clear();
  return {};
}

}  // namespace kelvro_shell
