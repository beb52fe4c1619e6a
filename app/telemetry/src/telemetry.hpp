// The application's one sender of client error reports and user feedback,
// the terminate handler that turns every uncaught exception into a "panic"
// report, the fatal stop of startup, and the crash record that a fatal
// signal leaves behind for the next start to send.
//
// Nothing here lets a reporting failure reach the code being reported on:
// sending errors of error reports become one warning line; only feedback
// hands its failure back, as text for the user.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/src/report.hpp"
#include "base/src/http.hpp"
#include "base/src/result.hpp"

namespace kelvro_telemetry {

inline constexpr std::string_view kTelemetryLogTarget = "kelvro_shell::telemetry";
// In the data directory: the installation id, 32 hexadecimal digits.
inline constexpr std::string_view kInstallIdFile = "install-id";
// In the data directory: what a fatal signal left for the next start.
inline constexpr std::string_view kCrashRecordFile = "crash-record";
// The source of reports made by the terminate handler, the fatal stop and
// crash records.
inline constexpr std::string_view kPanicSource = "panic";
// The payload text of an uncaught exception that is not a std::exception.
inline constexpr std::string_view kNonStringPayload = "non-string panic payload";

// The version this build reports, from the CMake project version.
std::string_view app_version();

// What the reporter reaches the outside world through. Tests hand in their
// own client and a hand-moved clock.
struct TelemetryDeps {
  using ClientFactory = std::function<kelvro_base::Result<std::shared_ptr<kelvro_base::HttpClient>,
                                                          kelvro_core::report::ReportError>()>;
  // Called once per send, on the sending thread.
  ClientFactory http;
  // The monotonic clock the gate measures its windows with.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::milliseconds timeout = kelvro_core::report::kReportTimeout;
};

// A new libcurl client per send, the steady clock, the 5-second time-out.
// `ca_certificates` (PEM), when given, is the only trust a send uses: the
// stand-in service of a custom-endpoints profile; empty: the system's store.
TelemetryDeps production_telemetry_deps(std::string ca_certificates = {});

// One per process, shared by the commands, startup and the terminate
// handler. Every member is safe to call from any thread at once: the gate's
// lock is the only shared mutable state and no send holds it.
class ErrorReporter : public std::enable_shared_from_this<ErrorReporter> {
 public:
  // Never fails. Creates the data directory, reads the installation id from
  // "install-id" (white space around it ignored, upper-case digits kept as
  // they are) or makes a new one and writes it (mode 0600); when it cannot
  // be written the new id serves this run only and a warning says so.
  static std::shared_ptr<ErrorReporter> load(const std::filesystem::path& data_dir,
                                             std::string_view version, std::string_view base_url,
                                             TelemetryDeps deps = production_telemetry_deps());

  struct Prepared {
    std::optional<std::string> trace_id;  // none: dropped
    // Only when the gate admitted it; a duplicate carries the earlier id
    // and no report.
    std::optional<kelvro_core::report::ClientErrorReport> report;
  };
  // Makes the report (scrubbing source and message) and asks the gate.
  Prepared prepare(std::string_view source, std::string_view message);

  // The trace id at once (none when dropped); an admitted report is sent on
  // a detached thread of its own.
  std::optional<std::string> report(std::string_view source, std::string_view message);
  // The same, but the send happens on the calling thread before returning.
  std::optional<std::string> report_blocking(std::string_view source, std::string_view message);

  // Sends on the calling thread, never gated. The feedback's trace id, or
  // the display text of what went wrong.
  kelvro_base::Result<std::string, std::string> submit_feedback(
      std::string_view category, std::string_view message, std::optional<std::string_view> contact);

  const std::string& install_id() const { return install_id_; }
  const std::string& app_version() const { return app_version_; }
  const std::string& base_url() const { return base_url_; }

 private:
  ErrorReporter(std::string install_id, std::string version, std::string base_url,
                TelemetryDeps deps);
  // Sends one admitted report; a failure is the warning line. Never throws.
  void send(const kelvro_core::report::ClientErrorReport& report) const noexcept;

  std::string install_id_;
  std::string app_version_;
  std::string base_url_;
  TelemetryDeps deps_;
  std::mutex gate_mu_;
  kelvro_core::report::ReportGate gate_;
  // Set when the gate failed half-way through a decision (it could only
  // throw for want of memory); its memory is then not trusted and every
  // report is dropped, as the gate is never repaired in place.
  bool gate_broken_ = false;
};

// Makes every std::terminate of the process (an uncaught exception in any
// thread, a throw out of a noexcept function, fatal_stop) send a "panic"
// report on the terminating thread before the handler that was installed
// before runs. Installing again only swaps the reporter.
void install_panic_hook(std::shared_ptr<ErrorReporter> reporter);

// The fatal stop of startup: the message goes to standard error and, once
// the panic hook is installed, out as a "panic" report prefixed with the
// caller's file and line; then the process aborts through the previous
// terminate handler. Without the hook nothing is reported.
// The caller's file and line come from the compiler's builtins rather than
// std::source_location, which clang 14 with libstdc++ does not provide.
[[noreturn]] void fatal_stop(std::string_view message, const char* file = __builtin_FILE(),
                             int line = __builtin_LINE());

// Catches SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (on an alternate stack
// for the calling thread, so that its stack overflow is caught too) and
// writes "crash-record" (mode 0600) into the data directory, once per
// process, before the signal takes its default course, even when a handler
// installed later calls ours and returns. The record is written to
// "crash-record.tmp" and renamed into place, never through a link planted
// at either name. An abort that follows a reported panic writes nothing.
// False when the handlers could not be installed.
bool install_crash_handlers(const std::filesystem::path& data_dir);

// At the next start: when a crash record exists, removes it and sends it as
// one "panic" report on the calling thread. The trace id, or none when there
// was no record, it could not be removed (then it is not sent, or it would
// be sent at every start) or the gate dropped it.
std::optional<std::string> send_pending_crash_report(ErrorReporter& reporter,
                                                     const std::filesystem::path& data_dir);

}  // namespace kelvro_telemetry
