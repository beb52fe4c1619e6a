// kelvro-telemetry-child MODE DATA_DIR BASE_URL
//
// Sets up reporting as startup does (reporter, terminate handler, crash
// handlers) and then dies the way MODE says, so that the tests can watch
// what a real crash leaves behind. Exits 3 on a usage error, 4 when the
// crash handlers cannot be installed, 5 when a signal kept coming back to a
// foreign handler, and 0 only if MODE failed to kill it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/telemetry/src/telemetry.hpp"

namespace {

// Deep enough to overflow any default stack; the frame is kept alive by the
// volatile buffer and the use after the call.
int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return recurse(depth - 1) + frame[0];
}

// A SIGSEGV handler of another library, as JavaScriptCore installs one:
// it takes over the signal, hands what it does not know to the handler that
// was there before and returns, leaving itself installed.
struct sigaction g_foreign_previous {};
std::atomic<int> g_foreign_calls{0};

extern "C" void foreign_handler(int sig, siginfo_t* info, void* context) {
  // A signal that keeps coming back would spin here for ever; the test
  // reads this exit code instead of waiting on a process that never ends.
  if (g_foreign_calls.fetch_add(1) >= 3) ::_exit(5);
  if (g_foreign_previous.sa_flags & SA_SIGINFO) {
    g_foreign_previous.sa_sigaction(sig, info, context);
  } else if (g_foreign_previous.sa_handler == SIG_DFL) {
    // Nothing to hand it to: the default comes back, and so does the fault.
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    ::sigaction(sig, &restore, nullptr);
  } else if (g_foreign_previous.sa_handler != SIG_IGN) {
    g_foreign_previous.sa_handler(sig);
  }
}

void install_foreign_handler() {
  struct sigaction sa {};
  sa.sa_sigaction = foreign_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  ::sigaction(SIGSEGV, &sa, &g_foreign_previous);
}

[[noreturn]] void segfault() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers stop a null store before it faults; the same signal
  // then comes the direct way.
  std::raise(SIGSEGV);
#else
  volatile int* nowhere = nullptr;
  *nowhere = 1;
#endif
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: kelvro-telemetry-child MODE DATA_DIR BASE_URL\n", stderr);
    return 3;
  }
  const std::string mode = argv[1];
  auto reporter = kelvro_telemetry::ErrorReporter::load(argv[2], "9.9.9-child", argv[3]);
  kelvro_telemetry::install_panic_hook(reporter);
  if (mode == "segv-foreign-first") install_foreign_handler();
  if (!kelvro_telemetry::install_crash_handlers(argv[2])) return 4;
  if (mode == "segv-foreign-last") install_foreign_handler();

  if (mode == "throw-runtime") {
    throw std::runtime_error("boom: Authorization: Bearer sk-live-123 at /home/alice/app.db");
  } else if (mode == "throw-after-second-install") {
    kelvro_telemetry::install_panic_hook(reporter);
    throw std::runtime_error("boom again");
  } else if (mode == "throw-int") {
    throw 42;
  } else if (mode == "throw-in-thread") {
    std::thread([] { throw std::logic_error("worker failed"); }).join();
  } else if (mode == "terminate") {
    std::terminate();
  } else if (mode == "fatal-stop") {
    kelvro_telemetry::fatal_stop("Kelvro 셸 기동 실패: 저널을 열 수 없음");
  } else if (mode == "segv" || mode == "segv-foreign-first" || mode == "segv-foreign-last") {
    segfault();
  } else if (mode == "stack-overflow") {
    // The depth comes from outside so the compiler cannot see it through.
    return recurse(std::atoi("100000000"));
  } else if (mode == "abort") {
    std::abort();
  } else {
    std::fputs("unknown mode\n", stderr);
    return 3;
  }
  return 0;
}
