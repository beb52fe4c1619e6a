// Client error reports and user feedback: the two records the application
// sends to the signal service, the scrubbing that takes tokens and personal
// paths out of free text before it leaves the machine, the gate that drops
// duplicate and excessive error reports, and the two calls that deliver them.
//
// Making a record and scrubbing never fail. Sending fails as a ReportError
// value and is never retried or queued here; the caller decides.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/src/http.hpp"
#include "base/src/result.hpp"

namespace kelvro_core::report {

// --- identifiers -------------------------------------------------------------

// Where identifiers draw their bytes from. Production uses the operating
// system's secure generator; tests hand in fixed bytes to get known ids.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::uint8_t* out, std::size_t n) = 0;
};

// libsodium's randombytes_buf. Thread-safe; lives for the whole process.
RandomSource& system_random();

// n random bytes, each written as two lower-case hexadecimal digits, in order.
std::string random_hex(std::size_t n, RandomSource& rng = system_random());

// 16 random bytes: 32 lower-case hexadecimal digits.
std::string new_install_id(RandomSource& rng = system_random());

// --- scrubbing -----------------------------------------------------------------

// Longest text, in Unicode scalar values, that scrub returns.
inline constexpr std::size_t kScrubCap = 1500;
// Shortest run of token characters that is taken for a secret.
inline constexpr std::size_t kLongTokenRun = 32;
inline constexpr std::string_view kRedacted = "[redacted]";

// Takes secrets and user names out of free text, in four passes: the token
// after every "bearer" (any ASCII case) followed by a run of Unicode white
// space (of any length and kind, kept as it was), up to the next white space;
// the user name after "/Users/", "/home/" and ":\Users\", once percent-encoded
// slashes and backslashes ("%2F", "%5C", either case) are decoded; every run
// of 32 or more of [A-Za-z0-9+/=_-] not directly after "sha256:"; then
// everything past the first 1500 scalar values.
//
// Text that is not UTF-8 has each broken sequence replaced by U+FFFD first, so
// the result is always UTF-8 and the cap never splits a character.
std::string scrub(std::string_view text);

// --- records -------------------------------------------------------------------

// The build target, as the service groups reports.
#if defined(__linux__)
inline constexpr std::string_view kTargetOs = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kTargetOs = "macos";
#else
#error "unsupported operating system"
#endif

#if defined(__x86_64__)
inline constexpr std::string_view kTargetArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kTargetArch = "aarch64";
#else
#error "unsupported processor architecture"
#endif

// Longest contact kept in feedback, in Unicode scalar values.
inline constexpr std::size_t kContactCap = 200;

// UTC, RFC 3339, offset written "+00:00", fraction only when non-zero and then
// in 3, 6 or 9 digits, whichever is the shortest exact form.
std::string format_occurred_at(std::chrono::system_clock::time_point t);

struct ClientErrorReport {
  std::string trace_id;  // 8 lower-case hexadecimal digits, new per report
  std::string install_id;
  std::string app_version;
  std::string os;
  std::string arch;
  std::string source;   // scrubbed
  std::string message;  // scrubbed
  std::string occurred_at;

  // Draws the trace id and scrubs source and message; `now` is the creation
  // time.
  static ClientErrorReport make(
      std::string_view install_id, std::string_view app_version, std::string_view source,
      std::string_view message, RandomSource& rng = system_random(),
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Compact JSON, members in the order of the fields above.
  std::string to_json() const;
  friend bool operator==(const ClientErrorReport&, const ClientErrorReport&) = default;
};

struct FeedbackReport {
  std::string trace_id;
  std::string install_id;
  std::string app_version;
  std::string os;
  std::string arch;
  std::string category;                // as given: neither trimmed nor scrubbed
  std::string message;                 // scrubbed
  std::optional<std::string> contact;  // trimmed, at most 200 scalar values, none if empty
  std::string occurred_at;

  static FeedbackReport make(
      std::string_view install_id, std::string_view app_version, std::string_view category,
      std::string_view message, std::optional<std::string_view> contact,
      RandomSource& rng = system_random(),
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Compact JSON, members in the order of the fields above; "contact" is
  // always written, null when absent.
  std::string to_json() const;
  friend bool operator==(const FeedbackReport&, const FeedbackReport&) = default;
};

// --- gate ----------------------------------------------------------------------

inline constexpr std::chrono::seconds kDuplicateWindow{600};
inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::uint32_t kRateLimit = 20;
inline constexpr std::size_t kGateMemoryLimit = 64;

struct GateDecision {
  enum class Kind {
    Send,         // admit and send
    Duplicate,    // trace_id: the id the identical, recent report was sent under
    RateLimited,  // drop silently
  };
  Kind kind = Kind::Send;
  std::string trace_id;

  static GateDecision send() { return {Kind::Send, {}}; }
  static GateDecision duplicate(std::string earlier) {
    return {Kind::Duplicate, std::move(earlier)};
  }
  static GateDecision rate_limited() { return {Kind::RateLimited, {}}; }
  friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

// Decides whether a client error report goes out. Time comes in as an
// argument (a monotonic instant), so the owner's clock, or a test, drives it.
// Not thread-safe: the owner holds its own lock around decide.
class ReportGate {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit ReportGate(Instant now) : window_start_(now) {}

  // Duplicate when (source, message) was admitted less than 600 s ago,
  // otherwise RateLimited when 20 were admitted in the current 60-second
  // window, otherwise remembers the report and answers Send.
  GateDecision decide(std::string_view source, std::string_view message, std::string_view trace_id,
                      Instant now);

  Instant window_start() const { return window_start_; }
  std::uint32_t count() const { return count_; }
  std::size_t remembered() const { return recent_.size(); }

 private:
  struct Seen {
    Instant at;
    std::string trace_id;
  };
  Instant window_start_;
  std::uint32_t count_ = 0;
  std::map<std::pair<std::string, std::string>, Seen> recent_;
};

// --- sending -------------------------------------------------------------------

class ReportError {
 public:
  // In the order of the alternatives of `Cause`.
  enum class Kind {
    ClientInit,  // "HTTP 클라이언트 초기화 실패: {error}"
    Transport,   // "전송 실패: {error}"
    Status,      // "서버 응답 HTTP {status}"
  };
  struct ClientInit {
    std::string error;
    friend bool operator==(const ClientInit&, const ClientInit&) = default;
  };
  struct Transport {
    std::string error;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  struct Status {
    std::uint16_t status = 0;
    friend bool operator==(const Status&, const Status&) = default;
  };
  using Cause = std::variant<ClientInit, Transport, Status>;

  static ReportError client_init(std::string error) {
    return ReportError(ClientInit{std::move(error)});
  }
  static ReportError transport(std::string error) {
    return ReportError(Transport{std::move(error)});
  }
  static ReportError status(std::uint16_t code) { return ReportError(Status{code}); }

  Kind kind() const { return static_cast<Kind>(cause_.index()); }
  const Cause& cause() const { return cause_; }
  template <class E>
  const E* as() const {
    return std::get_if<E>(&cause_);
  }

  std::string display() const;
  friend bool operator==(const ReportError&, const ReportError&) = default;

 private:
  explicit ReportError(Cause cause) : cause_(std::move(cause)) {}
  Cause cause_;
};

// Whole-request time-out of both report calls.
inline constexpr std::chrono::milliseconds kReportTimeout{5000};

// POST the record as JSON to "{base_url}/v1/client-error" (trailing "/" of
// base_url removed), with no header but its content type. Any 2xx answer is
// success and its body is ignored; another status is Status; a request that
// did not get an answer is Transport. The client's own rules (https, or http
// to loopback only) apply: a refused URL is Transport too.
kelvro_base::Status<ReportError> send_client_error(
    kelvro_base::HttpClient& http, std::string_view base_url, const ClientErrorReport& report,
    std::chrono::milliseconds timeout = kReportTimeout);
// The same to "{base_url}/v1/feedback".
kelvro_base::Status<ReportError> send_feedback(kelvro_base::HttpClient& http,
                                               std::string_view base_url,
                                               const FeedbackReport& report,
                                               std::chrono::milliseconds timeout = kReportTimeout);

// Over a new libcurl client; ClientInit when it cannot be made.
kelvro_base::Status<ReportError> send_client_error(std::string_view base_url,
                                                   const ClientErrorReport& report);
kelvro_base::Status<ReportError> send_feedback(std::string_view base_url,
                                               const FeedbackReport& report);

}  // namespace kelvro_core::report
