// Signed self-updates: the check at every start and the periodic one between
// scheduler cycles.
//
// The product web site publishes, for each platform, an update description
// at "{site}/dl/app/{target}-{arch}/latest.json" (target "linux", arch of
// this build); 204 means nothing is published. The description is
//   {"version": "1.2.3", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where "signature" is the standard Base64 of the whole minisign signature
// file of the download (the way the key is configured too), and only a
// strictly newer semantic version counts.
//
// The description is not signed, so what release a file is comes from the
// signature alone: its trusted comment, which the global signature covers,
// is "kelvro {version} {platform}" (minisign -t), and a build is installed
// only when that names exactly the description's version and this build's
// platform. A file the release key signed for another release or platform
// is refused whatever the description announces.
//
// A newer build is downloaded (capped), written to a temporary file beside
// the running executable, verified there against the release key it was given, given
// the executable's mode and renamed over the running executable, and the
// program is started again with the same arguments once no run holds the
// engine. An executable that a package
// manager installed, or that this user may not replace, is never touched:
// the check then only says a newer version exists.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/http.hpp"
#include "base/src/result.hpp"

namespace kelvro_update {

inline constexpr std::string_view kUpdaterLogTarget = "kelvro_shell";
inline constexpr std::string_view kPeriodicUpdaterLogTarget = "kelvro_shell::scheduler";
// The source of the error reports the startup check sends.
inline constexpr std::string_view kUpdaterReportSource = "updater";

// The operating system and processor of this build as the endpoint and the
// description name them; the architecture is empty on a processor no
// release is built for, and the updater is then unavailable.
inline constexpr std::string_view kUpdateTarget = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kUpdateArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdateArch = "aarch64";
#else
inline constexpr std::string_view kUpdateArch = "";
#endif

inline constexpr std::string_view kDefaultDpkgList = "/var/lib/dpkg/info/kelvro.list";
inline constexpr std::size_t kDefaultMaxDownloadBytes = 256u * 1024 * 1024;
inline constexpr std::size_t kDefaultMaxDescriptionBytes = 1024 * 1024;
inline constexpr std::size_t kMaxDownloadUrlBytes = 2048;

// The first word of a release signature's trusted comment.
inline constexpr std::string_view kReleaseProgramName = "kelvro";

// ---- semantic versions ----

// MAJOR.MINOR.PATCH with an optional "-prerelease"; "+build" metadata is
// read and ignored. Precedence as semantic versioning 2.0.0 orders it.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

kelvro_base::Result<SemVer, std::string> parse_semver(std::string_view text);

// ---- the update description ----

struct UpdateDescription {
  std::string version;    // as published, a valid semantic version
  std::string notes;      // "" when absent
  std::string pub_date;   // "" when absent
  std::string url;        // the download, https or http to loopback
  std::string signature;  // Base64 of the signature file, well formed
};

// "linux-x86_64" and the like; empty on an unsupported processor.
std::string update_platform();
// "{site_url}/dl/app/{target}-{arch}/latest.json".
std::string update_endpoint(std::string_view site_url);

// The trusted comment a release signature carries:
// "kelvro {version} {platform}", e.g. "kelvro 0.3.8 linux-x86_64".
std::string release_trusted_comment(std::string_view version, std::string_view platform);

// Whether a trusted comment names exactly that release: the program word,
// then the version and the platform as texts, single spaces between, nothing
// else. The reason when it does not.
kelvro_base::Status<std::string> check_release_comment(std::string_view comment,
                                                       std::string_view version,
                                                       std::string_view platform);

// The description for `platform` out of an answer body: a JSON object with
// a semantic "version", optional string "notes" and "pub_date", and a
// "platforms" object whose entry for `platform` holds a "url" the HTTP
// client would request (at most kMaxDownloadUrlBytes) and a well-formed
// "signature". Other platforms' entries are not looked at.
kelvro_base::Result<UpdateDescription, std::string> parse_update_description(
    std::string_view body, std::string_view platform);

// ---- errors ----

struct UpdateError {
  enum class Kind {
    Unavailable,  // no updater for this process (no executable path, no release for the processor)
    Config,       // the compiled-in key or version is unusable
    Network,      // the description could not be fetched
    Status,       // the site answered with another status than 200 or 204
    Description,  // the answer is not a valid description
    Download,     // the build could not be fetched
    Verify,       // the signature does not verify or names another release
    Install,      // the build could not be put in place
  };
  Kind kind = Kind::Network;
  std::string detail;
  std::uint16_t status = 0;  // Status only

  // The Korean text that goes into the diagnostic line and the report.
  std::string display() const;
};

// ---- the updater ----

struct UpdaterOptions {
  std::string site_url;         // product web site, no trailing "/"
  std::string public_key;       // Base64 of the minisign public key file
  std::string running_version;  // this build's version
  // The running program as it was started: the resolved path of its file
  // (taken at start, before any update renames it) and its arguments.
  std::filesystem::path executable;
  std::vector<std::string> argv;
  std::filesystem::path dpkg_list = std::filesystem::path(kDefaultDpkgList);
  std::size_t max_download_bytes = kDefaultMaxDownloadBytes;
  std::size_t max_description_bytes = kDefaultMaxDescriptionBytes;
  std::chrono::milliseconds description_timeout{15000};
  std::chrono::milliseconds download_timeout{600000};
  // Starts the installed build; returns only when it could not (the GTK
  // application cleans up first, then execs). Empty: restart_by_exec.
  std::function<void()> restart;
  // Called right before the restart and kept through it: waits until no run
  // holds the engine and keeps it held, so that no run is cut short by the
  // exec and none starts in between. Released when the restart returns.
  // Empty: nothing to wait for.
  std::function<std::shared_ptr<void>()> hold_for_restart;
  // Empty: a CurlHttpClient.
  std::shared_ptr<kelvro_base::HttpClient> http;
};

enum class UpdateOutcome {
  NoUpdate,        // nothing newer is published
  NotInstallable,  // newer found; the executable is package-managed, not ours to replace,
                   // or already replaced by this process (the restart is under way)
  InstallFailed,   // newer found; download, verification or installation failed
  Installed,       // newer installed and the restart was asked for
  CheckFailed,     // no answer as to whether anything newer exists
};

struct UpdateCheckResult {
  UpdateOutcome outcome = UpdateOutcome::NoUpdate;
  std::string version;  // the newer version, when one was found
  // CheckFailed: the error's display text; NotInstallable and InstallFailed:
  // why nothing was installed.
  std::string detail;
};

// Starts `executable` again with `argv` in place of this process (execv).
// Returns only when that failed, with the reason.
std::string restart_by_exec(const std::filesystem::path& executable,
                            const std::vector<std::string>& argv);

// Whether the executable must be left alone: listed in the package
// manager's file list (by path or resolved path), or not writable by this
// user (file, or its directory). The reason, or none when it may be replaced.
std::optional<std::string> install_refusal(const std::filesystem::path& executable,
                                           const std::filesystem::path& dpkg_list);

// The check at start: failures to check give the warning line
// "업데이트 확인 실패: {error}" and report(source "updater", the error's
// display text); an update found gives "업데이트 발견: {running} → {new}".
UpdateCheckResult startup_update_check(
    const UpdaterOptions& options,
    const std::function<void(std::string_view source, std::string_view message)>& report);

// The check between scheduler cycles: an unavailable updater is silent, a
// failed check gives "업데이트 확인 실패(주기 확인): {error}" and nothing is
// reported; an update found gives "업데이트 발견(주기 확인): {new}".
UpdateCheckResult check_update_between_cycles(const UpdaterOptions& options);

// The scheduler loop's hook: check_update_between_cycles over these options.
std::function<void()> periodic_update_check(UpdaterOptions options);

}  // namespace kelvro_update
