// kelvro-telemetry-child MODE DATA_DIR BASE_URL
//
// Sets up reporting as startup does (reporter, terminate handler, crash
// handlers) and then dies the way MODE says, so that the tests can watch
// what a real crash leaves behind. Exits 3 on a usage error, 4 when the
// crash handlers cannot be installed, and 0 only if MODE failed to kill it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/shell/src/telemetry.hpp"

namespace {

// Deep enough to overflow any default stack; the frame is kept alive by the
// volatile buffer and the use after the call.
int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return recurse(depth - 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: kelvro-telemetry-child MODE DATA_DIR BASE_URL\n", stderr);
    return 3;
  }
  const std::string mode = argv[1];
  auto reporter = kelvro_shell::ErrorReporter::load(argv[2], "9.9.9-child", argv[3]);
  kelvro_shell::install_panic_hook(reporter);
  if (!kelvro_shell::install_crash_handlers(argv[2])) return 4;

  if (mode == "throw-runtime") {
    throw std::runtime_error("boom: Authorization: Bearer sk-live-123 at /home/alice/app.db");
  } else if (mode == "throw-after-second-install") {
    kelvro_shell::install_panic_hook(reporter);
    throw std::runtime_error("boom again");
  } else if (mode == "throw-int") {
    throw 42;
  } else if (mode == "throw-in-thread") {
    std::thread([] { throw std::logic_error("worker failed"); }).join();
  } else if (mode == "terminate") {
    std::terminate();
  } else if (mode == "fatal-stop") {
    kelvro_shell::fatal_stop("Kelvro 셸 기동 실패: 저널을 열 수 없음");
  } else if (mode == "segv") {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers stop a null store before it faults; the same signal
    // then comes the direct way.
    std::raise(SIGSEGV);
#else
    volatile int* nowhere = nullptr;
    *nowhere = 1;
#endif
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
