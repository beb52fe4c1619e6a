// Where this build's services are and which keys it trusts. The production
// values are compiled in (CMake cache variables, so a packager sets them);
// tests and the demo point the application elsewhere with environment
// variables, and any such override moves the whole application into a
// separate custom-endpoints profile (its own data directory and keychain
// service), so that a real key, token or journal never meets a stand-in.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/src/error.hpp"
#include "app/update/src/updater.hpp"
#include "base/src/result.hpp"

namespace kelvro_shell {

using PublicKeyBytes = std::array<std::uint8_t, 32>;

// The override variables, in the order they are reported.
inline constexpr std::string_view kEnvSignalUrl = "KELVRO_SIGNAL_URL";
inline constexpr std::string_view kEnvSiteUrl = "KELVRO_SITE_URL";
inline constexpr std::string_view kEnvOkxUrl = "KELVRO_OKX_URL";
inline constexpr std::string_view kEnvArtifactPubkey = "KELVRO_ARTIFACT_PUBKEY";
inline constexpr std::string_view kEnvUpdaterPubkey = "KELVRO_UPDATER_PUBKEY";
// A file of PEM certificates trusted, in place of the system's store, for
// the endpoints the profile overrides (a stand-in serving https with a
// certificate of its own); the real exchange keeps the system's store.
inline constexpr std::string_view kEnvCaFile = "KELVRO_CA_FILE";

// The largest CA file read: a whole system bundle is about 200 KiB.
inline constexpr std::uintmax_t kMaxCaFileBytes = 1024 * 1024;

inline constexpr std::string_view kCustomKeychainService = "kelvro-custom";
inline constexpr std::string_view kCustomDataDirSuffix = "-custom";

struct Endpoints {
  std::string signal_url;            // signal service base URL, no trailing "/"
  std::string site_url;              // product web site, no trailing "/"
  std::string okx_url;               // OKX REST base URL, no trailing "/"
  PublicKeyBytes artifact_pubkey{};  // Ed25519 key every artifact must be signed by
  // Signed updates' key: the standard Base64 of a minisign public key file,
  // as configured (its form is checked; whether the key is usable is the
  // updater's to find out, so a placeholder build still starts).
  std::string updater_pubkey;
  // KELVRO_CA_FILE's certificates as read at start (PEM); empty: none set.
  std::string custom_ca_pem;
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

struct ShellConfig {
  Endpoints endpoints;
  // The override variables that were set (non-empty), in the order above;
  // any of them selects the custom-endpoints profile.
  std::vector<std::string> overrides;

  bool custom_profile() const { return !overrides.empty(); }
  // "kelvro", or "kelvro-custom" in the custom profile.
  std::string keychain_service() const;
  // Appended to the data directory's name: "" or "-custom".
  std::string_view data_dir_suffix() const;
};

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The values compiled into this build, not checked.
Endpoints built_in_endpoints();

// The configuration: the built-in values with every non-empty override
// variable in their place (an empty one counts as unset). Each URL must be
// https, or http to a loopback address, without user information; the
// artifact key 64 hexadecimal digits; the updater key the Base64 of a
// well-formed minisign public key file. Anything else, built in or
// overridden, is an Init error naming the value. KELVRO_CA_FILE is read
// here, once: a regular file (not a symbolic link, whose target could be
// swapped), readable, at most kMaxCaFileBytes, holding at least one PEM
// certificate.
kelvro_base::Result<ShellConfig, ShellError> resolve_config(const EnvLookup& env);

// The one line that says the custom profile is in use, naming the variables
// and where the profile keeps its data; empty for the production profile.
std::string profile_notice(const ShellConfig& config);

// resolve_config over the process environment. The first call that finds
// the custom profile writes profile_notice to stderr; later calls stay quiet.
kelvro_base::Result<ShellConfig, ShellError> config_from_environment();

// The CA certificates for one of the profile's endpoints: KELVRO_CA_FILE's
// when `env_var` (the endpoint's override variable) is among the overrides,
// else empty (the system's store).
std::string ca_for_endpoint(const ShellConfig& config, std::string_view env_var);

// A CA file as KELVRO_CA_FILE is read (the same checks), for tools that
// name one by a flag; `name` is what its errors call it.
kelvro_base::Result<std::string, ShellError> read_ca_file(std::string_view name,
                                                          const std::string& path);

// The profile's data directory, resolved and created as data_dir_of does.
kelvro_base::Result<std::filesystem::path, ShellError> profile_data_dir(const ShellConfig& config);

// The updater's production options: this configuration's site and key, this
// build's version, the running executable (/proc/self/exe) and the
// arguments main received.
kelvro_update::UpdaterOptions updater_options(const ShellConfig& config,
                                              std::vector<std::string> argv);

}  // namespace kelvro_shell
