// kelvro-signal-sim [--port N] [--seed HEX] [--token TEXT] [--quarters-back N]
//
// Serves the signal service stand-in on 127.0.0.1 until SIGINT or SIGTERM.
// The first line on stdout is {"url":..,"pubkey":..,"token":..}.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "sims/signal/src/signal_sim.hpp"

namespace {

// Goes to stderr because stdout is kept for the one JSON line. Returns 2 so that callers can write
// "return usage()"; a failed start exits with 1 instead.
int usage() {
  std::fputs(
      "usage: kelvro-signal-sim [--port N] [--seed HEX64] [--token TEXT] [--quarters-back N]\n",
      stderr);
  return 2;
}

// Accepts digits only, so a sign, a blank or an empty text fails. The six-character cap keeps v at
// 999999 or less, so the sum cannot overflow a long. out is written only on success.
bool parse_int(const std::string& s, long lo, long hi, long& out) {
  if (s.empty() || s.size() > 6) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kelvro_signal_sim::SimOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Each option takes a value, so an option at the end of the line with nothing after it is an
    // error.
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    long n = 0;
    if (a == "--port") {
      if (!parse_int(v, 0, 65535, n)) return usage();
      options.port = static_cast<std::uint16_t>(n);
    } else if (a == "--seed") {
      auto bytes = kelvro_base::from_hex(v);
      // The size check also protects the copy below, which writes into a fixed array of 32 bytes.
      if (!bytes || bytes->size() != 32) {
        std::fputs("kelvro-signal-sim: --seed needs 64 hexadecimal digits\n", stderr);
        return 2;
      }
      std::array<std::uint8_t, 32> seed{};
      std::copy(bytes->begin(), bytes->end(), seed.begin());
      options.seed = seed;
    } else if (a == "--token") {
      if (v.empty()) return usage();
      options.token = v;
    } else if (a == "--quarters-back") {
      if (!parse_int(v, 0, 400, n)) return usage();
      options.quarters_back = static_cast<int>(n);
    } else {
      return usage();
    }
  }

  // Block the stop signals in every thread; this thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must come before start(): new threads inherit the mask of the thread that creates them, and
  // sigwait() needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto sim = kelvro_signal_sim::SignalSim::start(options);
  if (!sim) {
    std::fprintf(stderr, "kelvro-signal-sim: %s\n", sim.error().c_str());
    return 1;
  }
  kelvro_base::OrderedJson line = kelvro_base::OrderedJson::object();
  line["url"] = (*sim)->url();
  line["pubkey"] = (*sim)->public_key_hex();
  line["token"] = (*sim)->token();
  std::string text = kelvro_base::dump_compact(line) + "\n";
  std::fputs(text.c_str(), stdout);
  // Stdout is fully buffered when it is a pipe, so without the flush a parent process would wait
  // for the line until exit.
  std::fflush(stdout);

  int sig = 0;
  // sigwait() returns non-zero on an error, not on a signal, so the loop just waits again.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  (*sim)->stop();
  return 0;
}
