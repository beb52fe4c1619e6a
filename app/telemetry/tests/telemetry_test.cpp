// The error reporter against a scripted client and against the signal
// service stand-in, and the terminate and crash handlers in child processes
// that really die.
#include "app/telemetry/src/telemetry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/process.hpp"
#include "testing/src/scripted_http.hpp"
#include "testing/src/temp_dir.hpp"
#include "testing/src/test_tls.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_signal_sim::Fault;
using kelvro_signal_sim::SignalSim;
using kelvro_telemetry::ErrorReporter;
using kelvro_telemetry::TelemetryDeps;
using kelvro_testing::CapturingSink;
using kelvro_testing::ScriptedHttp;
using kelvro_testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kValidId = "0123456789abcdef0123456789abcdef";
constexpr const char* kUpperId = "0123456789ABCDEF0123456789ABCDEF";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

bool is_lower_hex_id(const std::string& s) {
  return std::regex_match(s, std::regex("[0-9a-f]{32}"));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A monotonic clock that moves only when told to.
struct HandClock {
  std::atomic<std::chrono::steady_clock::duration::rep> ticks{1'000'000'000};
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
  }
  void advance(std::chrono::steady_clock::duration d) { ticks += d.count(); }
};

// Every send goes to one scripted client; answers 200 unless scripted.
struct ScriptedDeps {
  std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
  HandClock clock;
  TelemetryDeps deps() {
    TelemetryDeps d;
    d.http = [h = http]() -> kelvro_base::Result<std::shared_ptr<kelvro_base::HttpClient>,
                                                 kelvro_core::report::ReportError> { return h; };
    d.now = [this] { return clock.now(); };
    return d;
  }
  void answer_ok(int n) {
    for (int i = 0; i < n; ++i) http->push_status(200);
  }
};

TelemetryDeps real_deps(std::chrono::milliseconds timeout = 5000ms) {
  TelemetryDeps d = kelvro_telemetry::production_telemetry_deps();
  d.timeout = timeout;
  return d;
}

std::unique_ptr<SignalSim> start_sim() {
  auto sim = SignalSim::start();
  if (!sim) throw std::runtime_error("signal sim: " + sim.error());
  return std::move(*sim);
}

kelvro_base::Json body_json(const std::string& body) {
  auto j = kelvro_base::parse_json(body);
  if (!j) throw std::runtime_error("not JSON: " + body);
  return *j;
}

std::vector<std::string> warnings(const CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.level == kelvro_base::log::Level::Warn &&
        r.target == kelvro_telemetry::kTelemetryLogTarget)
      out.push_back(r.message);
  return out;
}

// --- the installation id -----------------------------------------------------

TEST(InstallId, ReadLenientlyOrReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;  // given the data directory
    std::optional<std::string> kept;             // none: a new id replaces it
  };
  const auto content = [](std::string text) {
    return [text](const fs::path& dir) { write_file(dir / "install-id", text); };
  };
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}, std::nullopt},
      {"exact", content(kValidId), kValidId},
      {"newline after", content(std::string(kValidId) + "\n"), kValidId},
      {"upper case in white space", content(std::string(" \t") + kUpperId + "\r\n "), kUpperId},
      {"no-break spaces around", content("\xC2\xA0" + std::string(kValidId) + "\xC2\xA0"),
       kValidId},
      {"31 digits", content(std::string(kValidId).substr(1)), std::nullopt},
      {"33 digits", content(std::string(kValidId) + "0"), std::nullopt},
      {"a g", content("g" + std::string(kValidId).substr(1)), std::nullopt},
      {"space inside", content("0123456789abcdef 123456789abcdef"), std::nullopt},
      {"not UTF-8", content(std::string(kValidId) + "\xA0"), std::nullopt},
      {"empty", content(""), std::nullopt},
      {"huge", content(std::string(kValidId) + std::string(8000, ' ')), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "data";
    fs::create_directories(dir);
    c.setup(dir);
    CapturingSink sink;
    auto reporter = ErrorReporter::load(dir, "0.3.7", "http://127.0.0.1:9");
    if (c.kept) {
      EXPECT_EQ(reporter->install_id(), *c.kept);
    } else {
      EXPECT_TRUE(is_lower_hex_id(reporter->install_id())) << reporter->install_id();
      EXPECT_EQ(read_file(dir / "install-id"), reporter->install_id());
      EXPECT_EQ(mode_of(dir / "install-id"), 0600u);
    }
    EXPECT_TRUE(warnings(sink).empty());
    // The second start reads the same id, and no temporary file is left.
    EXPECT_EQ(ErrorReporter::load(dir, "0.3.7", "x")->install_id(), reporter->install_id());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  }
}

TEST(InstallId, CreatesTheMissingDataDirectory) {
  TempDir tmp;
  const fs::path dir = tmp / "a" / "b" / "data";
  auto reporter = ErrorReporter::load(dir, "0.3.7", "x");
  EXPECT_EQ(read_file(dir / "install-id"), reporter->install_id());
}

TEST(InstallId, UnwritableIdIsKeptForThisRunOnly) {
  struct Case {
    const char* name;
    // Makes the data directory one where "install-id" cannot be written;
    // false when this machine cannot make it so (a read-only mode means
    // nothing to root).
    std::function<bool(const TempDir&, fs::path&)> setup;
  };
  const std::vector<Case> cases = {
      {"directory named install-id",
       [](const TempDir& t, fs::path& dir) {
         dir = t / "data";
         fs::create_directories(dir / "install-id");
         return true;
       }},
      {"data directory under a file",
       [](const TempDir& t, fs::path& dir) {
         write_file(t / "file", "x");
         dir = t / "file" / "data";
         return true;
       }},
      {"read-only data directory",
       [](const TempDir& t, fs::path& dir) {
         dir = t / "data";
         fs::create_directories(dir);
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         const bool enforced = ::access(dir.c_str(), W_OK) != 0;
         return enforced;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir;
    if (!c.setup(tmp, dir)) {
      fs::permissions(tmp / "data", fs::perms::owner_all);
      std::printf("[ note ] %s: not enforced for this user, row left out\n", c.name);
      continue;
    }
    CapturingSink sink;
    ScriptedDeps scripted;
    scripted.answer_ok(1);
    auto first = ErrorReporter::load(dir, "0.3.7", "http://127.0.0.1:9", scripted.deps());
    auto second = ErrorReporter::load(dir, "0.3.7", "http://127.0.0.1:9", scripted.deps());
    EXPECT_TRUE(is_lower_hex_id(first->install_id()));
    EXPECT_TRUE(is_lower_hex_id(second->install_id()));
    EXPECT_NE(first->install_id(), second->install_id());
    const auto lines = warnings(sink);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
      EXPECT_EQ(line.rfind("install-id 저장 실패(이번 실행에만 유효): ", 0), 0u) << line;
    // Reporting still works for this run, under the fresh id.
    EXPECT_TRUE(first->report_blocking("startup", "x").has_value());
    ASSERT_EQ(scripted.http->seen().size(), 1u);
    EXPECT_EQ(body_json(scripted.http->seen()[0].body)["install_id"], first->install_id());
    fs::permissions(tmp.path(), fs::perms::owner_all);
    if (fs::is_directory(tmp / "data")) fs::permissions(tmp / "data", fs::perms::owner_all);
  }
}

// --- the gate, through the reporter --------------------------------------------

TEST(ReporterGate, TwentyDistinctErrorsAMinuteThenDropped) {
  TempDir tmp;
  ScriptedDeps s;
  s.answer_ok(40);
  auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", "https://reports.test", s.deps());
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = reporter->report_blocking("ui", "error " + std::to_string(i));
    ASSERT_TRUE(id.has_value()) << i;
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}")));
    ids.push_back(*id);
    s.clock.advance(1s);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 20u);
  CapturingSink sink;
  EXPECT_EQ(reporter->report_blocking("ui", "error 20"), std::nullopt);
  EXPECT_EQ(reporter->report("ui", "error 21"), std::nullopt);
  // A repeat of an admitted one still names it, and is not sent again.
  EXPECT_EQ(reporter->report_blocking("ui", "error 3"), ids[3]);
  EXPECT_EQ(reporter->report("ui", "error 7"), ids[7]);
  EXPECT_EQ(s.http->seen().size(), 20u);
  EXPECT_TRUE(sink.records().empty());  // dropping makes no line
  // A new minute admits again.
  s.clock.advance(41s);
  EXPECT_TRUE(reporter->report_blocking("ui", "error 20").has_value());
  EXPECT_EQ(s.http->seen().size(), 21u);
}

TEST(ReporterGate, DuplicatesAreJudgedOnTheScrubbedTexts) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  const std::vector<Case> cases = {
      {"sync failed: Bearer abc", "sync failed: Bearer xyz", true},
      {"open /home/alice/db failed", "open /home/bob/db failed", true},
      {"key 0123456789abcdef0123456789abcdef0", "key fedcba9876543210fedcba98765432100", true},
      {"sync failed: Bearer abc", "sync failed: bearer abc", false},
      {"error 1", "error 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    TempDir tmp;
    ScriptedDeps s;
    s.answer_ok(2);
    auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", "https://reports.test", s.deps());
    const auto a = reporter->report_blocking("ui", c.first);
    s.clock.advance(599s);
    const auto b = reporter->report_blocking("ui", c.second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same);
    EXPECT_EQ(s.http->seen().size(), c.same ? 1u : 2u);
  }
}

TEST(ReporterGate, ARepeatAfterTenMinutesIsSentUnderANewId) {
  TempDir tmp;
  ScriptedDeps s;
  s.answer_ok(2);
  auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", "https://reports.test", s.deps());
  const auto a = reporter->report_blocking("updater", "no network");
  s.clock.advance(600s);
  const auto b = reporter->report_blocking("updater", "no network");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(s.http->seen().size(), 2u);
}

TEST(ReporterGate, PrepareHandsBackOnlyAdmittedReports) {
  TempDir tmp;
  ScriptedDeps s;
  auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", "https://reports.test", s.deps());
  const auto first = reporter->prepare("ui", "x Bearer t0k3n");
  ASSERT_TRUE(first.trace_id && first.report);
  EXPECT_EQ(first.report->trace_id, *first.trace_id);
  EXPECT_EQ(first.report->message, "x Bearer [redacted]");
  EXPECT_EQ(first.report->install_id, reporter->install_id());
  EXPECT_EQ(first.report->app_version, "0.3.7");
  const auto again = reporter->prepare("ui", "x Bearer t0k3n");
  EXPECT_EQ(again.trace_id, first.trace_id);
  EXPECT_FALSE(again.report.has_value());
  EXPECT_TRUE(s.http->seen().empty());  // prepare sends nothing
}

TEST(ReporterGate, SafeFromManyThreadsAtOnce) {
  TempDir tmp;
  ScriptedDeps s;
  s.answer_ok(100);
  auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", "https://reports.test", s.deps());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        if (reporter->report_blocking("ui", "e" + std::to_string(t * 10 + i))) ++admitted;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 20);
  EXPECT_EQ(s.http->seen().size(), 20u);
}

// --- sending to the service --------------------------------------------------------

// A custom-endpoints profile's stand-in service has a certificate of its own
// authority: reports reach it only through the CA they were given, and the
// system's store alone refuses it.
TEST(ReporterSend, AStandInServiceOverHttpsIsTrustedOnlyThroughTheGivenCa) {
  if (!kelvro_testing::test_tls_available()) GTEST_SKIP() << "no openssl program";
  TempDir certs;
  auto tls = kelvro_testing::make_test_tls(certs.path());
  ASSERT_TRUE(tls) << tls.error();
  kelvro_signal_sim::SimOptions options;
  options.tls_cert = tls->server_cert;
  options.tls_key = tls->server_key;
  auto sim = SignalSim::start(options);
  ASSERT_TRUE(sim) << sim.error();
  ASSERT_EQ((*sim)->url().rfind("https://", 0), 0u);
  for (const bool given : {false, true}) {
    TempDir tmp;
    TelemetryDeps deps = kelvro_telemetry::production_telemetry_deps(given ? tls->ca_pem : "");
    deps.timeout = 5000ms;
    auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", (*sim)->url(), deps);
    const auto before = (*sim)->client_errors().size();
    EXPECT_TRUE(reporter->report_blocking("startup", given ? "with the CA" : "without").has_value());
    EXPECT_EQ((*sim)->client_errors().size(), before + (given ? 1u : 0u)) << given;
  }
}

TEST(ReporterSend, ReportAsTheServiceReceivesIt) {
  auto sim = start_sim();
  TempDir tmp;
  // A trailing slash on the base URL must not double the one of the path.
  auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", sim->url() + "/", real_deps());
  CapturingSink sink;
  const std::string token =
      "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJ1c2VyLTQyIn0.c2lnbmF0dXJlLWJ5dGVzLWhlcmU";
  const auto id = reporter->report_blocking(
      "startup", "journal /home/alice/.local/share/kelvro/kelvro.db: Authorization: Bearer " +
                     token + " rejected; key AKIAABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(sim->client_errors().size(), 1u);
  const auto received = sim->client_errors()[0];
  EXPECT_EQ(received.content_type, "application/json");
  EXPECT_FALSE(received.had_authorization);
  const auto j = body_json(received.body);
  EXPECT_EQ(j["trace_id"], *id);
  EXPECT_EQ(j["install_id"], reporter->install_id());
  EXPECT_EQ(j["app_version"], "0.3.7");
  EXPECT_EQ(j["os"], std::string(kelvro_core::report::kTargetOs));
  EXPECT_EQ(j["arch"], std::string(kelvro_core::report::kTargetArch));
  EXPECT_EQ(j["source"], "startup");
  EXPECT_EQ(j["message"],
            "journal /home/~/.local/share/kelvro/kelvro.db: Authorization: Bearer [redacted] "
            "rejected; key [redacted]");
  for (const std::string& secret : {token, std::string("alice"), std::string("AKIA")})
    EXPECT_EQ(received.body.find(secret), std::string::npos) << secret;
  const auto reqs = sim->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/client-error");
  EXPECT_TRUE(sink.records().empty());
}

TEST(ReporterSend, ReportReturnsAtOnceAndSendsInTheBackground) {
  auto sim = start_sim();
  // The service takes its time; the caller must not wait for it.
  sim->set_fault("/v1/client-error", Fault::with_delay(2s));
  TempDir tmp;
  auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", sim->url(), real_deps());
  const auto started = std::chrono::steady_clock::now();
  const auto id = reporter->report("updater", "no update manifest");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_TRUE(id.has_value());
  // The caller's reference may go: the sending thread keeps the reporter.
  reporter.reset();
  for (int i = 0; i < 200 && sim->client_errors().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sim->client_errors().size(), 1u);
  EXPECT_EQ(body_json(sim->client_errors()[0].body)["trace_id"], *id);
}

TEST(ReporterSend, FailedSendsAreOneWarningLineWithTheTraceId) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    bool nothing_listening;
    std::string expected_tail;  // after "오류 보고 전송 실패({id}): "
  };
  const std::vector<Case> cases = {
      {"404", Fault::with_status(404), false, "서버 응답 HTTP 404"},
      {"500", Fault::with_status(500), false, "서버 응답 HTTP 500"},
      {"time-out", Fault::with_delay(3s), false, "전송 실패: "},
      {"nothing listening", std::nullopt, true, "전송 실패: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = start_sim();
    if (c.fault) sim->set_fault("/v1/client-error", *c.fault);
    std::string url = sim->url();
    if (c.nothing_listening) sim->stop();
    TempDir tmp;
    auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", url, real_deps(300ms));
    CapturingSink sink;
    const auto started = std::chrono::steady_clock::now();
    const auto id = reporter->report_blocking("ui", "oops");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    // The reference number is returned even though the service never got it.
    ASSERT_TRUE(id.has_value());
    const auto lines = warnings(sink);
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "오류 보고 전송 실패(" + *id + "): ";
    EXPECT_EQ(lines[0].rfind(head + c.expected_tail, 0), 0u) << lines[0];
    if (c.expected_tail == "전송 실패: ") {
      EXPECT_GT(lines[0].size(), (head + c.expected_tail).size());
    }
    EXPECT_EQ(sink.records()[0].field("trace_id"), *id);
  }
}

TEST(ReporterSend, ClientThatCannotBeMadeIsAWarningToo) {
  TempDir tmp;
  TelemetryDeps d;
  d.http = []() -> kelvro_base::Result<std::shared_ptr<kelvro_base::HttpClient>,
                                       kelvro_core::report::ReportError> {
    return kelvro_base::fail(kelvro_core::report::ReportError::client_init("no TLS"));
  };
  auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", "https://reports.test", d);
  CapturingSink sink;
  const auto id = reporter->report_blocking("ui", "oops");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(warnings(sink), std::vector<std::string>{"오류 보고 전송 실패(" + *id +
                                                     "): HTTP 클라이언트 초기화 실패: no TLS"});
  EXPECT_EQ(reporter->submit_feedback("bug", "m", std::nullopt).error(),
            "HTTP 클라이언트 초기화 실패: no TLS");
}

TEST(ReporterFeedback, FeedbackAsTheServiceReceivesItNeverGated) {
  auto sim = start_sim();
  TempDir tmp;
  auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", sim->url() + "//", real_deps());
  std::vector<std::string> ids;
  // Far beyond the error reports' limit, and all the same: none is dropped.
  for (int i = 0; i < 22; ++i) {
    auto id = reporter->submit_feedback("bug", "버튼이 안 눌려요 Bearer abc", "  me@example.com  ");
    ASSERT_TRUE(id.has_value()) << id.error();
    ids.push_back(*id);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 22u);
  ASSERT_EQ(sim->feedback().size(), 22u);
  const auto j = body_json(sim->feedback()[0].body);
  EXPECT_EQ(j["trace_id"], ids[0]);
  EXPECT_EQ(j["install_id"], reporter->install_id());
  EXPECT_EQ(j["app_version"], "0.3.7");
  EXPECT_EQ(j["category"], "bug");
  EXPECT_EQ(j["message"], "버튼이 안 눌려요 Bearer [redacted]");
  EXPECT_EQ(j["contact"], "me@example.com");
  EXPECT_EQ(sim->requests()[0].path, "/v1/feedback");
  EXPECT_TRUE(sim->client_errors().empty());

  ASSERT_TRUE(reporter->submit_feedback("inquiry", "q", "   ").has_value());
  EXPECT_TRUE(body_json(sim->feedback().back().body)["contact"].is_null());
}

TEST(ReporterFeedback, FailureIsTheDisplayText) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    bool nothing_listening;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"500", Fault::with_status(500), false, "서버 응답 HTTP 500"},
      {"404", Fault::with_status(404), false, "서버 응답 HTTP 404"},
      {"time-out", Fault::with_delay(3s), false, "전송 실패: "},
      {"nothing listening", std::nullopt, true, "전송 실패: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = start_sim();
    if (c.fault) sim->set_fault("/v1/feedback", *c.fault);
    const std::string url = sim->url();
    if (c.nothing_listening) sim->stop();
    TempDir tmp;
    auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", url, real_deps(300ms));
    CapturingSink sink;
    const auto result = reporter->submit_feedback("bug", "m", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind(c.expected_prefix, 0), 0u) << result.error();
    if (c.expected_prefix.back() == ' ') {
      EXPECT_GT(result.error().size(), c.expected_prefix.size());
    } else {
      EXPECT_EQ(result.error(), c.expected_prefix);
    }
    EXPECT_TRUE(sink.records().empty());  // the caller shows it; nothing is logged
  }
}

// --- the terminate handler and crash records, in child processes ---------------------

struct ChildOutcome {
  kelvro_testing::ProcessResult result;
  std::vector<kelvro_signal_sim::ReceivedReport> reports;
};

ChildOutcome run_child(const std::string& mode, const fs::path& dir, SignalSim& sim) {
  ChildOutcome o;
  o.result = kelvro_testing::run_process(
      std::vector<std::string>{KELVRO_TELEMETRY_CHILD, mode, dir.string(), sim.url()});
  o.reports = sim.client_errors();
  return o;
}

TEST(PanicHook, UncaughtExceptionIsReportedOnceThenTheOldHandlerRuns) {
  struct Case {
    const char* mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"throw-runtime", "boom: Authorization: Bearer [redacted] at /home/~/app.db"},
      {"throw-int", "non-string panic payload"},
      {"terminate", "non-string panic payload"},
      {"throw-in-thread", "worker failed"},
      // A second install must not leave the handler chaining to itself.
      {"throw-after-second-install", "boom again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto sim = start_sim();
    TempDir tmp;
    const ChildOutcome o = run_child(c.mode, tmp.path(), *sim);
    EXPECT_EQ(o.result.signal, SIGABRT) << o.result.err;
    ASSERT_EQ(o.reports.size(), 1u) << o.result.err;
    const auto j = body_json(o.reports[0].body);
    EXPECT_EQ(j["source"], "panic");
    EXPECT_EQ(j["message"], c.message);
    EXPECT_EQ(j["app_version"], "9.9.9-child");
    EXPECT_EQ(j["install_id"], read_file(tmp / "install-id"));
    // The handler chained on: the standard one had its say.
    EXPECT_NE(o.result.err.find("terminate called"), std::string::npos) << o.result.err;
    // The abort that followed left no record: one crash, one report.
    EXPECT_FALSE(fs::exists(tmp / "crash-record"));
    auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", sim->url(), real_deps());
    EXPECT_EQ(kelvro_telemetry::send_pending_crash_report(*reporter, tmp.path()), std::nullopt);
    EXPECT_EQ(sim->client_errors().size(), 1u);
  }
}

TEST(PanicHook, FatalStopIsReportedWithItsLocation) {
  auto sim = start_sim();
  TempDir tmp;
  const ChildOutcome o = run_child("fatal-stop", tmp.path(), *sim);
  EXPECT_EQ(o.result.signal, SIGABRT);
  ASSERT_EQ(o.reports.size(), 1u) << o.result.err;
  const auto j = body_json(o.reports[0].body);
  EXPECT_EQ(j["source"], "panic");
  const std::string message = j["message"];
  EXPECT_TRUE(std::regex_match(
      message, std::regex("app/telemetry/tests/child\\.cpp:[0-9]+: Kelvro 셸 기동 실패: "
                          "저널을 열 수 없음")))
      << message;
  EXPECT_NE(o.result.err.find(message), std::string::npos) << o.result.err;
  EXPECT_FALSE(fs::exists(tmp / "crash-record"));
}

TEST(CrashRecord, FatalSignalLeavesARecordTheNextStartSendsOnce) {
  struct Case {
    const char* mode;
    int signal;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"segv", SIGSEGV, "SIGSEGV"},
      {"stack-overflow", SIGSEGV, "SIGSEGV"},
      {"abort", SIGABRT, "SIGABRT"},
      // Another library's handler that was there first is replaced.
      {"segv-foreign-first", SIGSEGV, "SIGSEGV"},
      // One installed after ours calls it and returns, as JavaScriptCore's
      // does in the window: the signal must not come back to it (the child
      // exits 5 when it does).
      {"segv-foreign-last", SIGSEGV, "SIGSEGV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto sim = start_sim();
    TempDir tmp;
    const ChildOutcome o = run_child(c.mode, tmp.path(), *sim);
    // The signal still ends the process as it would have.
    EXPECT_EQ(o.result.signal, c.signal) << "exit " << o.result.exit_code << " " << o.result.err;
    EXPECT_TRUE(o.reports.empty());  // nothing is sent from a crashing process
    const fs::path record = tmp / "crash-record";
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(mode_of(record), 0600u);
    const std::string text = read_file(record);
    EXPECT_EQ(text.rfind("signal=" + std::to_string(c.signal) + "\nname=" + c.name + "\n", 0), 0u)
        << text;

    auto reporter = ErrorReporter::load(tmp.path(), "0.3.8", sim->url(), real_deps());
    const auto id = kelvro_telemetry::send_pending_crash_report(*reporter, tmp.path());
    ASSERT_TRUE(id.has_value());
    EXPECT_FALSE(fs::exists(record));
    ASSERT_EQ(sim->client_errors().size(), 1u);
    const auto j = body_json(sim->client_errors()[0].body);
    EXPECT_EQ(j["trace_id"], *id);
    EXPECT_EQ(j["source"], "panic");
    const std::string message = j["message"];
    EXPECT_TRUE(std::regex_match(
        message, std::regex("fatal signal " + std::to_string(c.signal) + " \\(" + c.name +
                            "\\) at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\+00:00 in version " +
                            std::string(kelvro_telemetry::app_version()))))
        << message;
    // The start after that finds nothing more to send.
    EXPECT_EQ(kelvro_telemetry::send_pending_crash_report(*reporter, tmp.path()), std::nullopt);
    EXPECT_EQ(sim->client_errors().size(), 1u);
  }
}

TEST(CrashRecord, LinksPlantedAtItsNamesAreReplacedNotFollowed) {
  struct Case {
    const char* name;
    bool link_at_record;
    bool link_at_temp;
    bool stale_temp;  // a plain temporary left by a crash cut short
  };
  const std::vector<Case> cases = {
      {"link at the record", true, false, false},
      {"link at the temporary", false, true, false},
      {"links at both", true, true, false},
      {"stale temporary", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = start_sim();
    TempDir tmp;
    TempDir elsewhere;
    const fs::path record = tmp / "crash-record";
    const fs::path temp = tmp / "crash-record.tmp";
    const fs::path victim = elsewhere / "victim";
    const fs::path victim_of_temp = elsewhere / "victim-of-temp";
    write_file(victim, "keep me\n");
    write_file(victim_of_temp, "keep me too\n");
    if (c.link_at_record) fs::create_symlink(victim, record);
    if (c.link_at_temp) fs::create_symlink(victim_of_temp, temp);
    if (c.stale_temp) write_file(temp, "signal=6\n");

    const ChildOutcome o = run_child("segv", tmp.path(), *sim);
    EXPECT_EQ(o.result.signal, SIGSEGV) << o.result.err;
    EXPECT_EQ(read_file(victim), "keep me\n");
    EXPECT_EQ(read_file(victim_of_temp), "keep me too\n");
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
    EXPECT_EQ(mode_of(record), 0600u);
    EXPECT_EQ(read_file(record).rfind("signal=" + std::to_string(SIGSEGV) + "\nname=SIGSEGV\n", 0),
              0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }
}

TEST(CrashRecord, PendingRecordsAreReadWarily) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signal only", "signal=7\n", "fatal signal 7"},
      {"no time, odd name", "signal=4\nname=sig ill\n", "fatal signal 4"},
      {"fixed time", "signal=8\nname=SIGFPE\ntime=1800000000\nversion=0.3.6\n",
       "fatal signal 8 (SIGFPE) at 2027-01-15T08:00:00+00:00 in version 0.3.6"},
      {"empty", "", "fatal signal (unreadable crash record)"},
      {"garbage", "\xff\xfe junk", "fatal signal (unreadable crash record)"},
      {"huge", std::string(10000, 'x'), "fatal signal (unreadable crash record)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp / "crash-record", c.text);
    ScriptedDeps s;
    s.answer_ok(1);
    auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", "https://reports.test", s.deps());
    EXPECT_TRUE(kelvro_telemetry::send_pending_crash_report(*reporter, tmp.path()).has_value());
    EXPECT_FALSE(fs::exists(tmp / "crash-record"));
    ASSERT_EQ(s.http->seen().size(), 1u);
    EXPECT_EQ(body_json(s.http->seen()[0].body)["message"], c.message);
  }
}

TEST(CrashRecord, ARecordThatCannotBeRemovedIsNotSent) {
  TempDir tmp;
  // A non-empty directory in its place cannot be removed like a file.
  fs::create_directories(tmp / "crash-record" / "x");
  ScriptedDeps s;
  s.answer_ok(1);
  auto reporter = ErrorReporter::load(tmp.path(), "0.3.7", "https://reports.test", s.deps());
  CapturingSink sink;
  EXPECT_EQ(kelvro_telemetry::send_pending_crash_report(*reporter, tmp.path()), std::nullopt);
  EXPECT_TRUE(s.http->seen().empty());
  const auto lines = warnings(sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("crash-record 삭제 실패(보고하지 않음): ", 0), 0u) << lines[0];
}

TEST(AppVersion, IsTheProjectVersion) {
  EXPECT_TRUE(std::regex_match(std::string(kelvro_telemetry::app_version()),
                               std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

}  // namespace
