// The opening of the one rebalancing engine. Everything it is opened from
// is gathered in EngineInputs, which one of two readers fills: settings.json
// and the keychain (the desktop application and `kelvro-cli cycle` on the
// application's setup), or the command line's flags and environment
// (machines without a keychain). open_engine is the only place an engine is
// built.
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
#include <variant>

#include "app/core/src/engine.hpp"
#include "app/core/src/oauth.hpp"
#include "app/core/src/source.hpp"
#include "app/core/src/store.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/core_handle.hpp"
#include "app/shell/src/environment.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/keyring.hpp"
#include "app/shell/src/settings.hpp"
#include "app/shell/src/strategy_catalog.hpp"
#include "base/src/decimal.hpp"
#include "base/src/http.hpp"
#include "base/src/result.hpp"
#include "brokers/src/environment.hpp"
#include "brokers/src/keys.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"

namespace kelvro_shell {

// The journal's base name in the data directory (each account's journal is
// named after it; demo trading has its own, kDemoJournalFileName) and the
// broker name every bound account carries; the key's keychain item is
// okx_key_reference of the environment (kOkxKeyReference for the global live
// account).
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
  // The exchange of a region; when set it is used instead of okx_transport.
  // The application sets it unless the profile names its own OKX URL, which
  // then serves every region.
  std::function<OkxTransportFactory(kelvro_brokers::OkxRegion)> okx_region_transport;
};

// The transport factory for a region: okx_region_transport's when set, else
// okx_transport. Demo trading is added when the engine is opened (and by the
// key registration), not here.
OkxTransportFactory region_transport(const AssemblyDeps& deps, kelvro_brokers::OkxRegion region);

// The session keychain under the profile's service, libcurl with the
// source's 15-second limit, and the configured OKX endpoint.
AssemblyDeps production_deps(const ShellConfig& config);

// The exchange over the network: at `base_url`, or at OKX's production
// endpoint (the global host) when there is none. With `ca_pem`, https
// trusts those certificates instead of the system's store.
OkxTransportFactory net_transport_factory(std::optional<std::string> base_url,
                                          std::string ca_pem = {});

// The transport a factory builds: the one choice the engine opening and the
// key registration share. No factory, or one that cannot build a transport,
// is the key layer's Transport error. In demo trading every request the
// transport sends carries the demo-trading header.
kelvro_base::Result<std::unique_ptr<kelvro_brokers::HttpTransport>, kelvro_brokers::KeyError>
exchange_transport(const OkxTransportFactory& factory, const OkxEnvironment& env = {});

// The account an OKX key belongs to, as it is bound: the exchange's id, the
// broker "okx", the masked label and the keychain item of the environment's
// key.
kelvro_core::AccountMasked okx_account(const std::string& account_id,
                                       const OkxEnvironment& env = {});

// Everything the engine is opened from.
struct EngineInputs {
  std::filesystem::path data_dir;  // the journal is data_dir / kJournalFileName
  OkxTransportFactory transport;
  kelvro_brokers::OkxTimings okx_timings{};
  kelvro_brokers::ApiCredentials credentials;
  std::unique_ptr<kelvro_core::SignalSource> source;  // never null once a reader filled it
  std::string strategy_id;
  kelvro_core::VerificationKey artifact_key{};
  // A cap that is none, zero or negative is no cap.
  std::optional<kelvro_base::Decimal> budget_cap;
  // The bound account; none: the exchange is asked whose key it is.
  std::optional<kelvro_core::AccountMasked> account;
  // What is done with an account the exchange named before the engine opens
  // on it; empty: nothing (the journal binds it in any case).
  std::function<kelvro_base::Status<ShellError>(const kelvro_core::AccountMasked&)> bind_account;
  // The environment: demo trading marks every request and opens the demo
  // journal (data_dir / journal_file_name). The region is the transport's.
  OkxEnvironment environment{};
};

// Why an engine could not be opened, with the lower layer's own error: the
// desktop words it as a ShellError, the command line prints the lower text.
struct EngineOpenError {
  enum class Step {
    Transport,  // the exchange transport could not be built (KeyError)
    Account,    // the exchange could not say whose key it is (KeyError)
    Bind,       // the named account could not be bound (ShellError)
    Open,       // the engine refused to open (CoreError)
  };
  using Cause = std::variant<kelvro_brokers::KeyError, ShellError, kelvro_core::CoreError>;
  Step step;
  Cause cause;

  // The lower layer's display text.
  std::string display() const;
  // As the desktop reports it: Key, the bind's own error, or Core.
  ShellError shell_error() const;
};

// Builds the transport (marked for demo trading) and the broker (with the cap), names the strategy,
// finds the account (asking the exchange and binding it when none is
// given), runs `before_open` and opens the engine on the account's journal.
kelvro_base::Result<kelvro_core::KelvroCore, EngineOpenError> open_engine(
    EngineInputs inputs, const std::function<void()>& before_open = {});

// The first reader: settings.json of `dir` and the keychain of `deps`. None
// when not ready (not signed in, no API key item). The artifact key must be
// a valid curve point (base_pubkey); the stored cap and strategy fall back
// as build_ready_core says; an account the exchange names is bound in the
// journal and recorded in the settings.
// `environment`, when given, is used instead of the settings' (the command
// line's choice for one run; nothing is saved).
kelvro_base::Result<std::optional<EngineInputs>, ShellError> read_engine_inputs(
    const std::filesystem::path& dir, const AssemblyDeps& deps,
    const std::optional<OkxEnvironment>& environment = std::nullopt);

// The second reader's flags, as the command line received them.
struct EngineFlags {
  std::string data_dir;
  std::string signal_url;
  std::string strategy;
  std::string pubkey_hex;
  std::optional<std::string> okx_url;  // none: the region's host
  std::optional<kelvro_base::Decimal> budget_cap;
  OkxEnvironment environment{};
};

// Why the flags or the environment give no inputs: a usage error (the text
// is what is wrong, for the usage message) or a failure to set up.
struct EngineFlagsProblem {
  bool usage = true;
  std::string text;
};

// Reads an environment variable; null when unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The OKX key from OKX_API_KEY, OKX_API_SECRET and OKX_API_PASSPHRASE; none
// unless all three are set and not empty.
std::optional<kelvro_brokers::ApiCredentials> okx_credentials_from_environment(
    const EnvironmentLookup& environment);

// The second reader: the flags, the signal token from KELVRO_SIGNAL_TOKEN
// and the OKX key from OKX_API_KEY, OKX_API_SECRET and OKX_API_PASSPHRASE
// (empty counts as unset). All four flags are required, the strategy must
// be a valid id, the key 64 hex digits, and both URLs must keep secrets safe
// (https, or http on this machine). The account is always asked of the
// exchange; nothing is bound beyond the journal.
kelvro_base::Result<EngineInputs, EngineFlagsProblem> engine_inputs_from_flags(
    const EngineFlags& flags, const EnvironmentLookup& environment);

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

// Binds the account in the environment's journal of `dir` (refusing a
// different one: Core) and records it as okx_account in the settings.
kelvro_base::Status<ShellError> persist_verified_account(const std::filesystem::path& dir,
                                                         const kelvro_core::AccountMasked& account,
                                                         const OkxEnvironment& env = {});

// The whole assembly: read_engine_inputs, then open_engine; none when not
// ready, including an unbound account the exchange cannot be asked about
// (one warning). `before_open` runs right before the engine is opened, once
// everything else has succeeded: a reassembly lets the previous engine go
// there, since a journal admits one engine. A stored cap that is not a
// positive decimal is no cap; a stored strategy not in the catalog is
// resolve_strategy_id's fallback.
kelvro_base::Result<std::optional<kelvro_core::KelvroCore>, ShellError> build_ready_core(
    const std::filesystem::path& dir, const AssemblyDeps& deps,
    const std::function<void()>& before_open = {},
    const std::optional<OkxEnvironment>& environment = std::nullopt);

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

// Removes the API key item `reference` from the keychain (already absent
// counts as done), then drops the assembled engine, leaving the handle
// unconfigured. A key that cannot be deleted keeps everything as it was;
// settings.json is never changed (its okx_account stays). The keys of the
// other environments stay.
kelvro_base::Status<ShellError> discard_api_key(kelvro_platform::KeyringStore& keyring,
                                                CoreHandle& handle,
                                                std::string_view reference = kOkxKeyReference);

}  // namespace kelvro_shell
