#include "app/telemetry/src/telemetry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/src/atomic_file.hpp"
#include "base/src/log.hpp"
#include "base/src/utf8.hpp"
#include "kelvro_telemetry_build_config.hpp"

namespace kelvro_telemetry {

namespace report = kelvro_core::report;
using kelvro_base::fail;
using report::ReportError;

namespace {

// Neither file is ever legitimately this large; a bigger one is not read.
constexpr std::size_t kSmallFileCap = 4096;

std::string errno_text(int err) { return std::system_category().message(err); }

// Reads at most `cap` bytes; the error text of open or read otherwise, with
// ENOENT kept apart so that "no file" is not mistaken for a broken one.
struct SmallRead {
  bool ok = false;
  bool missing = false;
  bool too_large = false;
  std::string text;
  std::string error;
};

SmallRead read_small_file(const std::filesystem::path& path, std::size_t cap) {
  SmallRead r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.missing = errno == ENOENT;
    r.error = errno_text(errno);
    return r;
  }
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno_text(errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
    if (r.text.size() > cap) {
      r.too_large = true;
      ::close(fd);
      return r;
    }
  }
  ::close(fd);
  r.ok = true;
  return r;
}

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::string> read_install_id(const std::filesystem::path& path) {
  const SmallRead r = read_small_file(path, kSmallFileCap);
  if (!r.ok || !kelvro_base::is_utf8(r.text)) return std::nullopt;
  const std::string_view id = kelvro_base::trim_white_space(r.text);
  if (id.size() != 32) return std::nullopt;
  for (char c : id)
    if (!is_ascii_hex(c)) return std::nullopt;
  // Upper-case digits are taken as they are: rewriting the file would change
  // the id the service already knows this installation by.
  return std::string(id);
}

// Writes beside the target and renames over it, so that a reader never sees
// half an id and an old id survives a failed write.
kelvro_base::Status<std::string> write_install_id(const std::filesystem::path& path,
                                                  const std::string& id) {
  if (auto written = kelvro_base::write_file_atomically(path, id, 0600); !written)
    return fail(written.error().reason());
  return {};
}

}  // namespace

std::string_view app_version() { return build_config::kAppVersion; }

TelemetryDeps production_telemetry_deps(std::string ca_certificates) {
  TelemetryDeps d;
  d.http = [ca = std::move(ca_certificates)]()
      -> kelvro_base::Result<std::shared_ptr<kelvro_base::HttpClient>, ReportError> {
    try {
      kelvro_base::CurlClientOptions options;
      options.ca_certificates = ca;
      return std::shared_ptr<kelvro_base::HttpClient>(
          std::make_shared<kelvro_base::CurlHttpClient>(std::move(options)));
    } catch (const std::exception& e) {
      return fail(ReportError::client_init(e.what()));
    }
  };
  d.now = [] { return std::chrono::steady_clock::now(); };
  return d;
}

ErrorReporter::ErrorReporter(std::string install_id, std::string version, std::string base_url,
                             TelemetryDeps deps)
    : install_id_(std::move(install_id)),
      app_version_(std::move(version)),
      base_url_(std::move(base_url)),
      deps_(std::move(deps)),
      gate_(deps_.now ? deps_.now() : std::chrono::steady_clock::now()) {
  if (!deps_.now) deps_.now = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<ErrorReporter> ErrorReporter::load(const std::filesystem::path& data_dir,
                                                   std::string_view version,
                                                   std::string_view base_url, TelemetryDeps deps) {
  std::error_code ignored;
  // Permissions 0777 before the umask; a failure shows up as the id not
  // being written.
  std::filesystem::create_directories(data_dir, ignored);
  const std::filesystem::path id_path = data_dir / kInstallIdFile;
  std::optional<std::string> id = read_install_id(id_path);
  if (!id) {
    id = report::new_install_id();
    if (auto written = write_install_id(id_path, *id); !written)
      kelvro_base::log::warn(kTelemetryLogTarget,
                             "install-id 저장 실패(이번 실행에만 유효): " + written.error());
  }
  return std::shared_ptr<ErrorReporter>(new ErrorReporter(std::move(*id), std::string(version),
                                                          std::string(base_url), std::move(deps)));
}

ErrorReporter::Prepared ErrorReporter::prepare(std::string_view source, std::string_view message) {
  try {
    report::ClientErrorReport r =
        report::ClientErrorReport::make(install_id_, app_version_, source, message);
    report::GateDecision decision;
    {
      std::lock_guard lock(gate_mu_);
      if (gate_broken_) return {};
      try {
        // The scrubbed texts are the key: two errors that differ only in a
        // token or a user name are one error.
        decision = gate_.decide(r.source, r.message, r.trace_id, deps_.now());
      } catch (...) {
        gate_broken_ = true;
        return {};
      }
    }
    switch (decision.kind) {
      case report::GateDecision::Kind::Send: {
        std::string id = r.trace_id;
        return {std::move(id), std::move(r)};
      }
      case report::GateDecision::Kind::Duplicate:
        return {std::move(decision.trace_id), std::nullopt};
      case report::GateDecision::Kind::RateLimited:
        return {};
    }
  } catch (...) {
    // Out of memory while making the report: dropped like a gated one.
  }
  return {};
}

void ErrorReporter::send(const report::ClientErrorReport& r) const noexcept {
  try {
    auto client =
        deps_.http ? deps_.http() : fail(ReportError::client_init("HTTP 클라이언트 없음"));
    kelvro_base::Status<ReportError> sent;
    if (!client) {
      sent = fail(std::move(client.error()));
    } else if (!*client) {
      sent = fail(ReportError::client_init("HTTP 클라이언트 없음"));
    } else {
      sent = report::send_client_error(**client, base_url_, r, deps_.timeout);
    }
    if (!sent)
      kelvro_base::log::warn(kTelemetryLogTarget,
                             "오류 보고 전송 실패(" + r.trace_id + "): " + sent.error().display(),
                             {{"trace_id", r.trace_id}});
  } catch (...) {
    // A report that cannot even be attempted is dropped: nothing may reach
    // the code being reported on.
  }
}

std::optional<std::string> ErrorReporter::report(std::string_view source,
                                                 std::string_view message) {
  Prepared p = prepare(source, message);
  if (p.report) {
    try {
      // The thread holds the reporter too, so a send outlives every other
      // owner.
      std::thread([self = shared_from_this(), r = std::move(*p.report)] {
        self->send(r);
      }).detach();
    } catch (...) {
      // No thread to be had (resource exhaustion): the report is dropped,
      // its trace id still names what the user saw.
    }
  }
  return std::move(p.trace_id);
}

std::optional<std::string> ErrorReporter::report_blocking(std::string_view source,
                                                          std::string_view message) {
  Prepared p = prepare(source, message);
  if (p.report) send(*p.report);
  return std::move(p.trace_id);
}

kelvro_base::Result<std::string, std::string> ErrorReporter::submit_feedback(
    std::string_view category, std::string_view message, std::optional<std::string_view> contact) {
  try {
    const report::FeedbackReport record =
        report::FeedbackReport::make(install_id_, app_version_, category, message, contact);
    auto client =
        deps_.http ? deps_.http() : fail(ReportError::client_init("HTTP 클라이언트 없음"));
    if (!client) return fail(client.error().display());
    if (!*client) return fail(ReportError::client_init("HTTP 클라이언트 없음").display());
    auto sent = report::send_feedback(**client, base_url_, record, deps_.timeout);
    if (!sent) return fail(sent.error().display());
    return record.trace_id;
  } catch (const std::exception& e) {
    return fail(ReportError::client_init(e.what()).display());
  }
}

// --- the terminate handler ----------------------------------------------------

namespace {

// The reporter the handler sends with. Held through a pointer that is never
// freed, so that a terminate during static destruction still finds it.
std::atomic<std::shared_ptr<ErrorReporter>*> g_hook_reporter{nullptr};
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};
std::mutex g_hook_install_mu;

// Set once a panic report has been sent, just before the previous handler
// aborts: the SIGABRT that follows must not leave a crash record as well.
std::atomic<bool> g_panic_reported{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read inside a signal handler");

// The message of a fatal stop on this thread, read by the handler it calls.
thread_local const std::string* t_fatal_message = nullptr;
// A terminate raised while the handler itself reports goes straight on.
thread_local bool t_in_panic_handler = false;

std::string current_payload() {
  const std::exception_ptr ep = std::current_exception();
  if (!ep) return std::string(kNonStringPayload);
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    const char* what = e.what();
    return what ? std::string(what) : std::string(kNonStringPayload);
  } catch (...) {
  }
  return std::string(kNonStringPayload);
}

[[noreturn]] void chain_to_previous() {
  if (std::terminate_handler prev = g_previous_terminate.load()) prev();
  std::abort();
}

void panic_handler() {
  if (!t_in_panic_handler) {
    t_in_panic_handler = true;
    try {
      // C++ records no source location for an uncaught exception, so its
      // report is the payload text alone; a fatal stop brings its own.
      const std::string payload = t_fatal_message ? *t_fatal_message : current_payload();
      if (std::shared_ptr<ErrorReporter>* holder = g_hook_reporter.load()) {
        (*holder)->report_blocking(kPanicSource, payload);
        g_panic_reported.store(true);
      }
    } catch (...) {
      // Whatever happened while reporting, the previous handler still runs.
    }
  }
  chain_to_previous();
}

// The file a caller was compiled from, relative to the repository root, so
// that a report names "app/shell/src/lib.cpp" and not the build machine's
// checkout.
std::string relative_source_path(std::string_view file) {
  static constexpr std::string_view kSelf = "app/telemetry/src/telemetry.cpp";
  const std::string_view self = __FILE__;
  if (self.size() >= kSelf.size() && self.substr(self.size() - kSelf.size()) == kSelf) {
    const std::string_view root = self.substr(0, self.size() - kSelf.size());
    if (!root.empty() && file.substr(0, root.size()) == root) file.remove_prefix(root.size());
  }
  return std::string(file);
}

}  // namespace

void install_panic_hook(std::shared_ptr<ErrorReporter> reporter) {
  std::lock_guard lock(g_hook_install_mu);
  // The earlier holder is left alone: another thread may be reporting
  // through it right now.
  g_hook_reporter.store(new std::shared_ptr<ErrorReporter>(std::move(reporter)));
  const std::terminate_handler before = std::set_terminate(panic_handler);
  // Installed twice, the handler would chain to itself.
  if (before != panic_handler) g_previous_terminate.store(before);
}

void fatal_stop(std::string_view message, const char* file, int line) {
  std::string text;
  try {
    text = relative_source_path(file ? file : "") + ":" + std::to_string(line) + ": " +
           std::string(message);
  } catch (...) {
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  t_fatal_message = &text;
  // Through std::terminate, so the panic hook, when installed, reports it
  // and chains on exactly as for an uncaught exception.
  std::terminate();
}

// --- crash records --------------------------------------------------------------

namespace {

// Everything the signal handler touches is prepared here beforehand: it may
// not allocate, lock or use stdio.
char g_record_path[4096];
// Where the record is written before it is renamed into place.
char g_record_temp_path[4096 + 8];
constexpr const char* kTempSuffix = ".tmp";
char g_record_version[64];
std::atomic<bool> g_crash_handlers_ready{false};
// One record per process: a second thread that crashes at the same time, or
// a foreign handler that calls ours again, finds it taken.
std::atomic<bool> g_crash_recorded{false};
alignas(16) char g_alt_stack[128 * 1024];

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "";
  }
}

// Appends `s` at out[*len], never past `cap`.
void put_text(char* out, std::size_t cap, std::size_t* len, const char* s) {
  while (*s != '\0' && *len < cap) out[(*len)++] = *s++;
}

// Decimal digits of a non-negative value; no stdio in a signal handler.
void put_number(char* out, std::size_t cap, std::size_t* len, long long v) {
  if (v < 0) v = 0;
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < sizeof digits);
  while (n > 0 && *len < cap) out[(*len)++] = digits[--n];
}

void write_crash_record(int sig) {
  char text[256];
  std::size_t len = 0;
  put_text(text, sizeof text, &len, "signal=");
  put_number(text, sizeof text, &len, sig);
  put_text(text, sizeof text, &len, "\nname=");
  put_text(text, sizeof text, &len, signal_name(sig));
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) == 0) {
    put_text(text, sizeof text, &len, "\ntime=");
    put_number(text, sizeof text, &len, static_cast<long long>(now.tv_sec));
  }
  put_text(text, sizeof text, &len, "\nversion=");
  put_text(text, sizeof text, &len, g_record_version);
  put_text(text, sizeof text, &len, "\n");
  // Nothing is opened through a link someone planted at either name: the
  // record goes into a file made here and now, then is renamed over the
  // record's name, which replaces a link there instead of following it. A
  // temporary left by a crash cut short is removed first (unlink removes a
  // link itself, never its target); if one reappears in between, the
  // exclusive open fails and there is no record rather than a wrong file.
  (void)::unlink(g_record_temp_path);
  const int fd =
      ::open(g_record_temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The umask may have taken bits away; 0600 is what the reader expects.
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, text + done, len - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == len && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(g_record_temp_path, g_record_path) != 0)
    (void)::unlink(g_record_temp_path);
}

extern "C" void crash_signal_handler(int sig) {
  // The abort that ends a reported panic is the same crash, already told.
  const bool told = sig == SIGABRT && g_panic_reported.load();
  if (!told && g_crash_handlers_ready.load() && !g_crash_recorded.exchange(true))
    write_crash_record(sig);
  // The default action is put back here, whoever called: SA_RESETHAND acts
  // only when the kernel delivers to this handler, while a handler installed
  // later that chains to ours (JavaScriptCore's does) stays installed, and
  // the signal raised below would come back to it, and through it to us,
  // for ever.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)::sigaction(sig, &default_action, nullptr);
  // Unblocked, so the signal ends the process right here rather than
  // after whatever a calling handler does once we return.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

}  // namespace

bool install_crash_handlers(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / kCrashRecordFile).string();
  if (path.size() >= sizeof g_record_path) return false;
  g_crash_handlers_ready.store(false);
  std::memcpy(g_record_path, path.c_str(), path.size() + 1);
  std::memcpy(g_record_temp_path, path.c_str(), path.size());
  std::memcpy(g_record_temp_path + path.size(), kTempSuffix, std::strlen(kTempSuffix) + 1);
  const std::string_view version = app_version();
  const std::size_t vlen = std::min(version.size(), sizeof g_record_version - 1);
  std::memcpy(g_record_version, version.data(), vlen);
  g_record_version[vlen] = '\0';
  g_crash_handlers_ready.store(true);

  // An alternate stack for this thread only (the one that runs the event
  // loop); a stack overflow on another thread finds no stack to run the
  // handler on and ends the process without a record.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    alt.ss_flags = 0;
    if (::sigaltstack(&alt, nullptr) != 0) return false;
  }
  struct sigaction sa {};
  sa.sa_handler = crash_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : kCrashSignals)
    if (::sigaction(sig, &sa, nullptr) != 0) return false;
  return true;
}

std::optional<std::string> send_pending_crash_report(ErrorReporter& reporter,
                                                     const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kCrashRecordFile;
  const SmallRead r = read_small_file(path, kSmallFileCap);
  if (r.missing) return std::nullopt;

  std::string signal_no, name, crash_time, version;
  if (r.ok) {
    std::string_view rest = r.text;
    while (!rest.empty()) {
      const std::size_t eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq);
      const std::string value(line.substr(eq + 1));
      const bool digits = !value.empty() && value.size() <= 20 &&
                          value.find_first_not_of("0123456789") == std::string::npos;
      if (key == "signal" && digits && value.size() <= 3) signal_no = value;
      if (key == "name" && !value.empty() && value.size() <= 8 &&
          value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos)
        name = value;
      if (key == "time" && digits && value.size() <= 12) crash_time = value;
      if (key == "version" && kelvro_base::is_utf8(value) && value.size() <= 32) version = value;
    }
  }
  std::string message = "fatal signal";
  if (signal_no.empty()) {
    message += " (unreadable crash record)";
  } else {
    message += " " + signal_no;
    if (!name.empty()) message += " (" + name + ")";
    if (!crash_time.empty())
      message += " at " + report::format_occurred_at(std::chrono::system_clock::time_point(
                              std::chrono::seconds(std::stoll(crash_time))));
    if (!version.empty()) message += " in version " + version;
  }

  // Removed before it is sent, not after: a record that cannot be removed
  // would otherwise go out again at every start, while removing first loses
  // a crash only when this very send crashes too. The send itself is not
  // retried either way, as no report is.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    kelvro_base::log::warn(kTelemetryLogTarget,
                           "crash-record 삭제 실패(보고하지 않음): " + ec.message());
    return std::nullopt;
  }
  return reporter.report_blocking(kPanicSource, message);
}

}  // namespace kelvro_telemetry
