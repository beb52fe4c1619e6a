// The assembly of the one rebalancing engine from settings.json and the
// keychain, and the core handle that every command and the scheduler reach
// it through.
//
// Not ready is not an error: without a server URL, an access token, an API
// key item or a bound account (while the exchange cannot be asked for it)
// the assembly gives nothing and the shell stays unconfigured.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/src/engine.hpp"
#include "app/core/src/oauth.hpp"
#include "app/core/src/source.hpp"
#include "app/core/src/store.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/keyring.hpp"
#include "app/shell/src/settings.hpp"
#include "app/shell/src/strategy_catalog.hpp"
#include "base/src/http.hpp"
#include "base/src/result.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"

namespace kelvro_shell {

inline constexpr std::string_view kJournalFileName = "kelvro.db";
inline constexpr std::string_view kOkxBrokerName = "okx";

// Builds the signal source's HTTP client; the error is the client's text.
using SignalHttpFactory =
    std::function<kelvro_base::Result<std::shared_ptr<kelvro_base::HttpClient>, std::string>()>;
// Builds the exchange transport.
using OkxTransportFactory =
    std::function<kelvro_base::Result<std::unique_ptr<kelvro_brokers::HttpTransport>,
                                      kelvro_brokers::TransportError>()>;

// Everything the assembly reaches besides settings.json: the keychain, the
// network and the trusted artifact key. The application wires the session
// keychain, libcurl and the configured endpoints (production_deps); tests
// hand in their own.
struct AssemblyDeps {
  std::shared_ptr<kelvro_platform::KeyringStore> keyring;
  PublicKeyBytes artifact_pubkey{};
  SignalHttpFactory signal_http;
  OkxTransportFactory okx_transport;
  kelvro_brokers::OkxTimings okx_timings{};
};

// The session keychain under the profile's service, libcurl with the
// source's 15-second limit, and the configured OKX endpoint.
AssemblyDeps production_deps(const ShellConfig& config);

// Either nothing (unconfigured) or the one engine.
class ShellRuntime {
 public:
  ShellRuntime() = default;
  explicit ShellRuntime(kelvro_core::KelvroCore core)
      : core_(std::make_unique<kelvro_core::KelvroCore>(std::move(core))) {}

  bool configured() const { return core_ != nullptr; }
  kelvro_core::KelvroCore* core() { return core_.get(); }
  const kelvro_core::KelvroCore* core() const { return core_.get(); }

 private:
  std::unique_ptr<kelvro_core::KelvroCore> core_;
};

// One lock around the runtime. A thread that throws while holding it leaves
// it poisoned: the engine may be half-way through a step, so from then on
// commands refuse it (LockPoisoned) and only the scheduler takes it over.
class CoreHandle {
 public:
  // Holds the lock for as long as it lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Leaving by an exception poisons the handle.
    ~Guard();

    ShellRuntime& runtime() { return handle_->runtime_; }
    // The engine, or null when unconfigured.
    kelvro_core::KelvroCore* core() { return handle_->runtime_.core(); }
    // Puts a new runtime in place; the previous engine is dropped.
    void replace(ShellRuntime runtime) { handle_->runtime_ = std::move(runtime); }
    // Drops the engine: unconfigured.
    void clear() { handle_->runtime_ = ShellRuntime(); }

   private:
    friend class CoreHandle;
    Guard(CoreHandle& handle, std::unique_lock<std::mutex> lock);
    CoreHandle* handle_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_;
  };

  CoreHandle() = default;
  explicit CoreHandle(ShellRuntime runtime) : runtime_(std::move(runtime)) {}
  CoreHandle(const CoreHandle&) = delete;
  CoreHandle& operator=(const CoreHandle&) = delete;

  // Waits for the lock; LockPoisoned (lock released again) when poisoned.
  kelvro_base::Result<Guard, ShellError> lock();
  // None while another thread holds it; LockPoisoned when poisoned.
  kelvro_base::Result<std::optional<Guard>, ShellError> try_lock();
  // Waits for the lock whether poisoned or not (the scheduler goes on).
  Guard lock_taking_over();
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  ShellRuntime runtime_;
};

// The compiled-in (or configured) key as an Ed25519 verification key: bytes
// that are not a valid curve point, or a point of small order, give
// Init("base 공개키 파싱 실패: …").
kelvro_base::Result<kelvro_core::VerificationKey, ShellError> base_pubkey(
    const PublicKeyBytes& bytes);

// The settings' strategy when it is one of the catalog's, else
// "composite_equal_k10" (unset, empty and unknown alike).
std::string resolve_strategy_id(const ShellSettings& settings);

// The signal source of the settings' server and token, with a refresher that
// persists renewed tokens when a refresh token is stored. None when not
// signed in (no file, no URL, no token).
kelvro_base::Result<std::optional<kelvro_core::HttpSource>, ShellError> build_http_source(
    const std::filesystem::path& dir, const AssemblyDeps& deps);

// What the refresher does with a renewed pair: the access token to the
// keychain and token_storage "keyring" to the settings (skipped when the
// keychain refused the token), then the refresh token. Failures are only
// logged as warnings; the request that caused the refresh goes on.
void persist_refreshed_tokens(kelvro_platform::KeyringStore& keyring,
                              const std::filesystem::path& dir, const kelvro_core::TokenPair& pair);

// Binds the account in the journal kelvro.db of `dir` (refusing a different
// one: Core) and records it as okx_account in the settings.
kelvro_base::Status<ShellError> persist_verified_account(const std::filesystem::path& dir,
                                                         const kelvro_core::AccountMasked& account);

// The whole assembly; none when not ready. `before_open` runs right before
// the engine is opened, once everything else has succeeded: a reassembly
// lets the previous engine go there, since a journal admits one engine.
kelvro_base::Result<std::optional<kelvro_core::KelvroCore>, ShellError> build_ready_core(
    const std::filesystem::path& dir, const AssemblyDeps& deps,
    const std::function<void()>& before_open = {});

// At start: the profile's data directory, then the assembly into a runtime
// (empty when not ready).
kelvro_base::Result<ShellRuntime, ShellError> open_shell_core(const ShellConfig& config,
                                                              const AssemblyDeps& deps);

// After a setup change: under the handle's lock, assembles again and puts
// the result (an engine or nothing) in place. A failure leaves the previous
// engine in the handle, except one of opening the engine itself, which
// comes after the previous engine has let go of the journal.
kelvro_base::Status<ShellError> reassemble(CoreHandle& handle, const std::filesystem::path& dir,
                                           const AssemblyDeps& deps);

// Removes the API key from the keychain (already absent counts as done),
// then drops the assembled engine, leaving the handle unconfigured. A key
// that cannot be deleted keeps everything as it was; settings.json is never
// changed (its okx_account stays).
kelvro_base::Status<ShellError> discard_api_key(kelvro_platform::KeyringStore& keyring,
                                                CoreHandle& handle);

}  // namespace kelvro_shell
