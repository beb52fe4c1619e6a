#include "app/update/src/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "app/update/src/minisign.hpp"
#include "base/src/atomic_file.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"

namespace kelvro_update {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::Status;
namespace fs = std::filesystem;

// A version longer than this is no release's.
constexpr std::size_t kMaxVersionBytes = 256;

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Semantic versioning's order of two pre-release identifiers: numeric ones
// by value (no leading zeros, so by length first), numeric before
// alphanumeric, alphanumeric ones by their ASCII bytes.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = is_digits(a);
  const bool nb = is_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

}  // namespace

// ---- semantic versions ----

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release.
  if (a.prerelease.empty() != b.prerelease.empty())
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  return a.prerelease.size() <=> b.prerelease.size();
}

Result<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return fail(std::string("버전이 비어 있음"));
  if (text.size() > kMaxVersionBytes) return fail(std::string("버전이 너무 김"));
  std::string_view rest = text;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(plus + 1)))
      if (!is_identifier(id)) return fail(std::string("빌드 메타데이터 형식 오류"));
    rest = rest.substr(0, plus);
  }
  SemVer v;
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(dash + 1))) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0'))
        return fail(std::string("사전 배포 식별자 형식 오류"));
      v.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return fail(std::string("MAJOR.MINOR.PATCH 형식이 아님"));
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = numeric_part(core[i]);
    if (!n) return fail(std::string("MAJOR.MINOR.PATCH 형식이 아님"));
    *parts[i] = *n;
  }
  return v;
}

// ---- the update description ----

std::string update_platform() {
  if (kUpdateArch.empty()) return {};
  return std::string(kUpdateTarget) + "-" + std::string(kUpdateArch);
}

std::string update_endpoint(std::string_view site_url) {
  return std::string(site_url) + "/dl/app/" + update_platform() + "/latest.json";
}

std::string release_trusted_comment(std::string_view version, std::string_view platform) {
  return std::string(kReleaseProgramName) + " " + std::string(version) + " " +
         std::string(platform);
}

Status<std::string> check_release_comment(std::string_view comment, std::string_view version,
                                          std::string_view platform) {
  const std::string program = std::string(kReleaseProgramName) + " ";
  if (comment.substr(0, program.size()) != program)
    return fail(std::string("신뢰 주석이 이 프로그램의 배포판을 가리키지 않음"));
  comment.remove_prefix(program.size());
  const std::size_t space = comment.find(' ');
  if (space == std::string_view::npos || comment.find(' ', space + 1) != std::string_view::npos)
    return fail(std::string("신뢰 주석이 \"kelvro 버전 플랫폼\" 형식이 아님"));
  const std::string_view signed_version = comment.substr(0, space);
  const std::string_view signed_platform = comment.substr(space + 1);
  // The texts are compared, not their precedence: "1.2.0+a" and "1.2.0+b"
  // are different builds.
  if (signed_version != version)
    return fail("서명된 버전(" + std::string(signed_version) + ")이 업데이트 정보의 버전(" +
                std::string(version) + ")과 다름");
  if (signed_platform != platform)
    return fail("서명된 플랫폼(" + std::string(signed_platform) + ")이 이 빌드의 플랫폼(" +
                std::string(platform) + ")과 다름");
  return {};
}

Result<UpdateDescription, std::string> parse_update_description(std::string_view body,
                                                                std::string_view platform) {
  auto parsed = kelvro_base::parse_json(body);
  // The parser's message quotes the input; the site's answer stays out of
  // the error text.
  if (!parsed) return fail(std::string("JSON이 아님"));
  const kelvro_base::Json& j = *parsed;
  if (!j.is_object()) return fail(std::string("JSON 객체가 아님"));
  UpdateDescription d;

  auto version = j.find("version");
  if (version == j.end() || !version->is_string())
    return fail(quoted("version") + "이 문자열이 아님");
  d.version = version->get<std::string>();
  if (auto v = parse_semver(d.version); !v)
    return fail(quoted("version") + "이 의미적 버전이 아님: " + v.error());

  // Optional texts: absent or null reads as "".
  for (auto [key, out] : {std::pair{"notes", &d.notes}, std::pair{"pub_date", &d.pub_date}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(quoted(key) + "이 문자열이 아님");
    *out = it->get<std::string>();
  }

  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object())
    return fail(quoted("platforms") + "가 객체가 아님");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end())
    return fail(quoted("platforms") + "에 " + quoted(platform) + " 항목이 없음");
  if (!entry->is_object()) return fail(quoted(platform) + " 항목이 객체가 아님");

  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) return fail(quoted("url") + "이 문자열이 아님");
  d.url = url->get<std::string>();
  if (d.url.size() > kMaxDownloadUrlBytes) return fail(quoted("url") + "이 너무 김");
  // The download obeys the HTTP client's rule; refusing it here makes a
  // hostile or mistaken description a failed check, which is reported.
  if (auto ok = kelvro_base::check_url(d.url); !ok)
    return fail(quoted("url") + "을 요청할 수 없음: " + ok.error().message);

  auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string())
    return fail(quoted("signature") + "가 문자열이 아님");
  d.signature = signature->get<std::string>();
  if (auto sig = parse_update_signature(d.signature); !sig)
    return fail(quoted("signature") + " 형식 오류: " + sig.error());
  return d;
}

// ---- errors ----

std::string UpdateError::display() const {
  switch (kind) {
    case Kind::Unavailable:
      return "업데이트 기능을 쓸 수 없음: " + detail;
    case Kind::Config:
      return "업데이트 설정 오류: " + detail;
    case Kind::Network:
      return "업데이트 정보 요청 실패: " + detail;
    case Kind::Status:
      return "업데이트 정보 서버 응답 HTTP " + std::to_string(status);
    case Kind::Description:
      return "업데이트 정보 형식 오류: " + detail;
    case Kind::Download:
      return "업데이트 내려받기 실패: " + detail;
    case Kind::Verify:
      return "업데이트 서명 검증 실패: " + detail;
    case Kind::Install:
      return "업데이트 설치 실패: " + detail;
  }
  return detail;
}

namespace {

UpdateError error(UpdateError::Kind kind, std::string detail) {
  UpdateError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string http_error_text(const kelvro_base::HttpError& e) {
  if (e.kind == kelvro_base::HttpErrorKind::TooLarge) return "응답이 허용된 크기를 넘음";
  return e.message;
}

// The newer release, when there is one.
struct Found {
  UpdateDescription description;
  MinisignPublicKey key;
};

// Whether this process has an updater at all.
Status<UpdateError> available(const UpdaterOptions& o) {
  if (update_platform().empty())
    return fail(error(UpdateError::Kind::Unavailable, "이 프로세서용 배포판이 없음"));
  if (o.executable.empty())
    return fail(error(UpdateError::Kind::Unavailable, "실행 파일 경로를 알 수 없음"));
  return {};
}

kelvro_base::HttpClient& client_of(const UpdaterOptions& o,
                                   std::shared_ptr<kelvro_base::HttpClient>& fallback) {
  if (o.http) return *o.http;
  if (!fallback) fallback = std::make_shared<kelvro_base::CurlHttpClient>();
  return *fallback;
}

Result<std::optional<Found>, UpdateError> check(const UpdaterOptions& o,
                                                kelvro_base::HttpClient& http) {
  // The key first: a build that cannot verify anything says so on every
  // check, whatever the site publishes.
  auto key = parse_updater_key(o.public_key);
  if (!key) return fail(error(UpdateError::Kind::Config, "업데이트 공개키: " + key.error()));
  if (auto usable = check_usable_key(*key); !usable)
    return fail(error(UpdateError::Kind::Config, "업데이트 공개키: " + usable.error()));
  auto running = parse_semver(o.running_version);
  if (!running) return fail(error(UpdateError::Kind::Config, "실행 중인 버전: " + running.error()));

  kelvro_base::HttpRequest req;
  req.url = update_endpoint(o.site_url);
  req.timeout = o.description_timeout;
  req.max_response_bytes = o.max_description_bytes;
  auto resp = http.send(req);
  if (!resp) return fail(error(UpdateError::Kind::Network, http_error_text(resp.error())));
  if (resp->status == 204) return std::optional<Found>();
  if (resp->status != 200) {
    UpdateError e = error(UpdateError::Kind::Status, "");
    e.status = resp->status;
    return fail(e);
  }
  auto description = parse_update_description(resp->body, update_platform());
  if (!description) return fail(error(UpdateError::Kind::Description, description.error()));
  auto published = parse_semver(description->version);
  if (!published || !(*published > *running)) return std::optional<Found>();
  return std::optional<Found>(Found{std::move(*description), *key});
}

Status<UpdateError> download_and_install(const UpdaterOptions& o, kelvro_base::HttpClient& http,
                                         const Found& found) {
  auto signature = parse_update_signature(found.description.signature);
  if (!signature) return fail(error(UpdateError::Kind::Verify, signature.error()));
  // The description itself is not signed: only the trusted comment, which
  // the release key signed together with the signature, says which release
  // this is. Without that binding any file the key ever signed (an older
  // release, another platform's build) could be announced as the newest.
  // Checked before the download, since nothing after it can change it.
  if (auto ok = verify_trusted_comment(*signature, found.key); !ok)
    return fail(error(UpdateError::Kind::Verify, ok.error()));
  if (auto ok = check_release_comment(signature->trusted_comment, found.description.version,
                                      update_platform());
      !ok)
    return fail(error(UpdateError::Kind::Verify, ok.error()));

  // The installed build keeps the mode the executable has (0755 for a
  // program others on the machine may start too).
  struct stat current {};
  if (::stat(o.executable.c_str(), &current) != 0)
    return fail(error(UpdateError::Kind::Install, errno_text("실행 파일 정보를 읽을 수 없음")));
  const mode_t mode = (current.st_mode & 0777) | S_IRUSR | S_IXUSR;

  kelvro_base::HttpRequest req;
  req.url = found.description.url;
  req.timeout = o.download_timeout;
  req.max_response_bytes = o.max_download_bytes;
  auto resp = http.send(req);
  if (!resp) return fail(error(UpdateError::Kind::Download, http_error_text(resp.error())));
  if (resp->status != 200)
    return fail(error(UpdateError::Kind::Download, "HTTP " + std::to_string(resp->status)));

  // Created 0600 beside the executable: nobody can run it before it is
  // verified, and it is removed again on every way out short of the rename.
  auto temp = kelvro_base::AtomicFile::create(o.executable);
  if (!temp) return fail(error(UpdateError::Kind::Install, temp.error().display()));
  {
    std::string body = std::move(resp->body);
    if (auto ok = temp->write(body); !ok)
      return fail(error(UpdateError::Kind::Install, ok.error().display()));
  }

  // What is verified is what was written and will be renamed: the bytes
  // read back from the file itself.
  auto digest = blake2b512_of_fd(temp->fd());
  if (!digest) return fail(error(UpdateError::Kind::Install, digest.error()));
  if (auto ok = verify_minisign_digest(*digest, *signature, found.key); !ok)
    return fail(error(UpdateError::Kind::Verify, ok.error()));

  // The rename replaces the directory entry in one step: whoever starts the
  // program sees the old build or the new one, never a part of either. The
  // running process keeps its old file open until it execs.
  if (auto ok = temp->commit(mode); !ok)
    return fail(error(UpdateError::Kind::Install, ok.error().display()));
  return {};
}

bool in_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the permission bits grant this user writing. access() alone is
// not enough: for root it ignores the bits, and a read-only mode is a
// decision an installer or the user made, which the updater respects.
bool mode_allows_write(const struct stat& st) {
  if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) != 0;
  if (in_group(st.st_gid)) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

bool writable(const fs::path& p, bool directory) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  const int want = directory ? (W_OK | X_OK) : W_OK;
  return ::access(p.c_str(), want) == 0 && mode_allows_write(st);
}

// Whether `listed` (a line of the package's file list) names `executable`.
bool names_the_same_file(std::string_view listed, const fs::path& executable,
                         const std::optional<fs::path>& resolved) {
  if (listed.empty()) return false;
  const fs::path p(listed);
  if (p == executable) return true;
  std::error_code ec;
  const fs::path canon = fs::weakly_canonical(p, ec);
  return !ec && resolved && canon == *resolved;
}

void log_line(bool periodic, kelvro_base::log::Level level, std::string_view text) {
  kelvro_base::log::emit(level, periodic ? kPeriodicUpdaterLogTarget : kUpdaterLogTarget, text);
}

UpdateCheckResult failed_check(const UpdateError& e) {
  return UpdateCheckResult{UpdateOutcome::CheckFailed, "", e.display()};
}

// Steps 2 to 4 of both entry points, once the updater is available: the
// check itself is the caller's to report; everything after it is silent
// apart from debug lines.
UpdateCheckResult check_and_install(const UpdaterOptions& o, bool periodic,
                                    const std::function<void(const UpdateError&)>& on_failure) {
  std::shared_ptr<kelvro_base::HttpClient> fallback;
  kelvro_base::HttpClient& http = client_of(o, fallback);
  auto found = check(o, http);
  if (!found) {
    on_failure(found.error());
    return failed_check(found.error());
  }
  if (!*found) return UpdateCheckResult{};
  const std::string& version = (*found)->description.version;
  if (periodic)
    log_line(true, kelvro_base::log::Level::Info, "업데이트 발견(주기 확인): " + version);
  else
    log_line(false, kelvro_base::log::Level::Info,
             "업데이트 발견: " + o.running_version + " → " + version);

  if (auto refusal = install_refusal(o.executable, o.dpkg_list)) {
    log_line(periodic, kelvro_base::log::Level::Debug, "업데이트를 설치하지 않음: " + *refusal);
    return UpdateCheckResult{UpdateOutcome::NotInstallable, version, *refusal};
  }
  {
    // The startup check and the scheduler's first one may find the same
    // release at once: one installs, and once a build is in place the
    // other leaves it to the restart under way.
    static std::mutex install_mu;
    static std::set<fs::path> installed;
    std::lock_guard<std::mutex> lock(install_mu);
    if (installed.count(o.executable) != 0) {
      std::string text = "이미 설치함 — 재시작을 기다림";
      log_line(periodic, kelvro_base::log::Level::Debug, "업데이트를 설치하지 않음: " + text);
      return UpdateCheckResult{UpdateOutcome::NotInstallable, version, std::move(text)};
    }
    if (auto done = download_and_install(o, http, **found); !done) {
      const std::string text = done.error().display();
      log_line(periodic, kelvro_base::log::Level::Debug, text);
      return UpdateCheckResult{UpdateOutcome::InstallFailed, version, text};
    }
    installed.insert(o.executable);
  }
  UpdateCheckResult result{UpdateOutcome::Installed, version, ""};
  // A run under way is not cut short: the restart waits until the engine is
  // free and keeps it until the process is replaced, so no run starts in
  // between. Released again only when the restart did not happen.
  std::shared_ptr<void> held;
  if (o.hold_for_restart) {
    log_line(periodic, kelvro_base::log::Level::Debug, "재시작 전에 진행 중인 실행을 기다림");
    held = o.hold_for_restart();
  }
  if (o.restart) {
    o.restart();
  } else {
    result.detail = restart_by_exec(o.executable, o.argv);
    log_line(periodic, kelvro_base::log::Level::Debug, "업데이트 후 재시작 실패: " + result.detail);
  }
  return result;
}

}  // namespace

// ---- the updater ----

std::string restart_by_exec(const fs::path& executable, const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(executable.c_str(), raw.data());
  return std::strerror(errno);
}

std::optional<std::string> install_refusal(const fs::path& executable, const fs::path& dpkg_list) {
  std::error_code ec;
  if (fs::exists(dpkg_list, ec) || ec) {
    std::ifstream in(dpkg_list);
    if (!in) return std::string("패키지 파일 목록을 읽을 수 없음 — 패키지 설치로 봄");
    std::error_code rec;
    const fs::path canon = fs::weakly_canonical(executable, rec);
    const std::optional<fs::path> resolved = rec ? std::nullopt : std::optional<fs::path>(canon);
    std::string line;
    while (std::getline(in, line))
      if (names_the_same_file(line, executable, resolved))
        return std::string("패키지 관리자가 설치한 실행 파일");
    if (in.bad()) return std::string("패키지 파일 목록을 읽을 수 없음 — 패키지 설치로 봄");
  }
  if (!writable(executable, false)) return std::string("실행 파일에 쓸 권한이 없음");
  if (!writable(executable.parent_path(), true))
    return std::string("실행 파일의 디렉터리에 쓸 권한이 없음");
  return std::nullopt;
}

UpdateCheckResult startup_update_check(
    const UpdaterOptions& options,
    const std::function<void(std::string_view source, std::string_view message)>& report) {
  auto on_failure = [&](const UpdateError& e) {
    const std::string text = e.display();
    log_line(false, kelvro_base::log::Level::Warn, "업데이트 확인 실패: " + text);
    if (report) report(kUpdaterReportSource, text);
  };
  if (auto ok = available(options); !ok) {
    on_failure(ok.error());
    return failed_check(ok.error());
  }
  return check_and_install(options, false, on_failure);
}

UpdateCheckResult check_update_between_cycles(const UpdaterOptions& options) {
  if (auto ok = available(options); !ok) return failed_check(ok.error());
  return check_and_install(options, true, [](const UpdateError& e) {
    log_line(true, kelvro_base::log::Level::Warn, "업데이트 확인 실패(주기 확인): " + e.display());
  });
}

std::function<void()> periodic_update_check(UpdaterOptions options) {
  return [options = std::move(options)] { check_update_between_cycles(options); };
}

}  // namespace kelvro_update
