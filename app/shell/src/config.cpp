#include "app/shell/src/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/platform/src/keyring.hpp"
#include "app/shell/src/settings.hpp"
#include "app/telemetry/src/telemetry.hpp"
#include "app/update/src/minisign.hpp"
#include "base/src/crypto.hpp"
#include "base/src/http.hpp"
#include "kelvro_shell_build_config.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;

ShellError bad_value(std::string_view name, std::string_view why) {
  return ShellError::init(std::string(name) + ": " + std::string(why));
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Every service URL carries tokens or signed requests, so it obeys the HTTP
// client's own rule; checking here turns a wrong setting into a clear start
// error instead of every request being refused later.
Result<std::string, ShellError> checked_url(std::string_view name, std::string value) {
  std::string url = without_trailing_slashes(std::move(value));
  if (url.empty()) return fail(bad_value(name, "URL이 비어 있음"));
  if (auto ok = kelvro_base::check_url(url); !ok) return fail(bad_value(name, ok.error().message));
  return url;
}

Result<PublicKeyBytes, ShellError> checked_key(std::string_view name, std::string_view hex) {
  auto bytes = hex.size() == 64 ? kelvro_base::from_hex(hex) : std::nullopt;
  if (!bytes || bytes->size() != 32)
    return fail(bad_value(name, "Ed25519 공개키는 16진수 64자리여야 함"));
  PublicKeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = (*bytes)[i];
  return key;
}

// The form only: a file minisign could have written. The key inside may
// still be unusable (the placeholder is), which the update check reports.
Result<std::string, ShellError> checked_updater_key(std::string_view name, std::string_view text) {
  if (auto key = kelvro_update::parse_updater_key(text); !key)
    return fail(bad_value(name, "minisign 공개키 파일의 Base64여야 함 — " + key.error()));
  return std::string(text);
}

}  // namespace

// Opened without following a final symbolic link and without blocking on
// a pipe, then judged by what was opened, so the file checked is the file
// read.
Result<std::string, ShellError> read_ca_file(std::string_view name, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return fail(bad_value(name, "CA 파일이 심볼릭 링크임 — 실제 파일 경로를 지정해야 함"));
    return fail(bad_value(name, "CA 파일을 열 수 없음"));
  }
  struct stat st {};
  std::string text;
  const char* why = nullptr;
  if (::fstat(fd, &st) != 0) {
    why = "CA 파일을 열 수 없음";
  } else if (!S_ISREG(st.st_mode)) {
    why = "CA 파일이 일반 파일이 아님";
  } else if (static_cast<std::uintmax_t>(st.st_size) > kMaxCaFileBytes) {
    why = "CA 파일이 너무 큼 (1 MiB 초과)";
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != text.size()) why = "CA 파일을 읽을 수 없음";
  }
  ::close(fd);
  if (why != nullptr) return fail(bad_value(name, why));
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return fail(bad_value(name, "CA 파일에 PEM 인증서가 없음"));
  return text;
}

std::string ShellConfig::keychain_service() const {
  return std::string(custom_profile() ? kCustomKeychainService : kelvro_platform::kKeychainService);
}

std::string_view ShellConfig::data_dir_suffix() const {
  return custom_profile() ? kCustomDataDirSuffix : std::string_view();
}

Endpoints built_in_endpoints() {
  Endpoints e;
  e.signal_url = std::string(build_config::kSignalUrl);
  e.site_url = std::string(build_config::kSiteUrl);
  e.okx_url = std::string(build_config::kOkxUrl);
  if (auto k = kelvro_base::from_hex(build_config::kArtifactPubkey); k && k->size() == 32)
    std::copy(k->begin(), k->end(), e.artifact_pubkey.begin());
  e.updater_pubkey = std::string(build_config::kUpdaterPubkey);
  return e;
}

Result<ShellConfig, ShellError> resolve_config(const EnvLookup& env) {
  ShellConfig config;
  // The override when one is set, else the built-in value; the name goes
  // into any error, a built-in one as its cache variable, so that whoever
  // mends it knows which setting to change.
  struct Picked {
    std::string value;
    std::string name;
  };
  auto pick = [&](std::string_view var, std::string_view cache_var, std::string_view built_in) {
    auto v = env ? env(var) : std::nullopt;
    if (v && !v->empty()) {
      config.overrides.emplace_back(var);
      return Picked{*v, std::string(var)};
    }
    return Picked{std::string(built_in), std::string(cache_var)};
  };
  struct UrlSlot {
    std::string_view var;
    std::string_view cache_var;
    std::string_view built_in;
    std::string Endpoints::*field;
  };
  const UrlSlot urls[] = {
      {kEnvSignalUrl, "KELVRO_PROD_SIGNAL_URL", build_config::kSignalUrl, &Endpoints::signal_url},
      {kEnvSiteUrl, "KELVRO_PROD_SITE_URL", build_config::kSiteUrl, &Endpoints::site_url},
      {kEnvOkxUrl, "KELVRO_PROD_OKX_URL", build_config::kOkxUrl, &Endpoints::okx_url},
  };
  for (const UrlSlot& slot : urls) {
    auto picked = pick(slot.var, slot.cache_var, slot.built_in);
    auto url = checked_url(picked.name, std::move(picked.value));
    if (!url) return fail(url.error());
    config.endpoints.*(slot.field) = std::move(*url);
  }
  auto artifact =
      pick(kEnvArtifactPubkey, "KELVRO_PROD_ARTIFACT_PUBKEY", build_config::kArtifactPubkey);
  auto artifact_key = checked_key(artifact.name, artifact.value);
  if (!artifact_key) return fail(artifact_key.error());
  config.endpoints.artifact_pubkey = *artifact_key;
  auto updater =
      pick(kEnvUpdaterPubkey, "KELVRO_PROD_UPDATER_PUBKEY", build_config::kUpdaterPubkey);
  auto updater_key = checked_updater_key(updater.name, updater.value);
  if (!updater_key) return fail(updater_key.error());
  config.endpoints.updater_pubkey = std::move(*updater_key);
  if (auto ca = env ? env(kEnvCaFile) : std::nullopt; ca && !ca->empty()) {
    config.overrides.emplace_back(kEnvCaFile);
    auto pem = read_ca_file(kEnvCaFile, *ca);
    if (!pem) return fail(pem.error());
    config.endpoints.custom_ca_pem = std::move(*pem);
  }
  return config;
}

std::string ca_for_endpoint(const ShellConfig& config, std::string_view env_var) {
  const bool overridden = std::find(config.overrides.begin(), config.overrides.end(), env_var) !=
                          config.overrides.end();
  return overridden ? config.endpoints.custom_ca_pem : std::string();
}

std::string profile_notice(const ShellConfig& config) {
  if (!config.custom_profile()) return {};
  std::string names;
  for (const std::string& n : config.overrides) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  return "Kelvro: 사용자 지정 엔드포인트 프로필로 실행 (" + names + ") — 데이터 디렉터리 \"" +
         std::string(kApplicationId) + std::string(kCustomDataDirSuffix) + "\", 키체인 서비스 \"" +
         std::string(kCustomKeychainService) + "\"을 따로 씀";
}

Result<ShellConfig, ShellError> config_from_environment() {
  auto config = resolve_config([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  if (config && config->custom_profile()) {
    static std::once_flag announced;
    std::call_once(announced, [&] {
      const std::string line = profile_notice(*config) + "\n";
      std::fputs(line.c_str(), stderr);
    });
  }
  return config;
}

Result<std::filesystem::path, ShellError> profile_data_dir(const ShellConfig& config) {
  return data_dir_of(config.data_dir_suffix());
}

kelvro_update::UpdaterOptions updater_options(const ShellConfig& config,
                                              std::vector<std::string> argv) {
  kelvro_update::UpdaterOptions o;
  o.site_url = config.endpoints.site_url;
  o.public_key = config.endpoints.updater_pubkey;
  o.running_version = std::string(kelvro_telemetry::app_version());
  // A stand-in site with its own certificate is trusted through the
  // profile's CA file; the real site keeps the system's store.
  if (std::string ca = ca_for_endpoint(config, kEnvSiteUrl); !ca.empty()) {
    kelvro_base::CurlClientOptions http_options;
    http_options.ca_certificates = std::move(ca);
    o.http = std::make_shared<kelvro_base::CurlHttpClient>(std::move(http_options));
  }
  std::error_code ec;
  // Read once, at start: after an update renames a new file over it, the
  // link names the old, deleted one.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) o.executable = std::move(exe);
  o.argv = std::move(argv);
  return o;
}

}  // namespace kelvro_shell
