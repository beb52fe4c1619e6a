// kelvro-okx-sim [--port N] [--taker-fee RATE]: serves a funded demo account
// on 127.0.0.1 until SIGINT or SIGTERM; market orders pay RATE (for example
// 0.001) of what they receive, 0 by default. The first line on stdout is the JSON object
// {"url","api_key","secret","passphrase"} a client needs to reach it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sims/okx/src/okx_sim.hpp"

int main(int argc, char** argv) {
  unsigned long port = 0;
  kelvro_base::Decimal taker_fee;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (!end || *end != '\0' || port > 65535) {
        std::fputs("kelvro-okx-sim: invalid --port\n", stderr);
        return 2;
      }
    } else if (a == "--taker-fee" && i + 1 < argc) {
      auto rate = kelvro_base::Decimal::parse(argv[++i]);
      if (!rate || rate->is_negative() || kelvro_base::Decimal::from_int(1) < *rate) {
        std::fputs("kelvro-okx-sim: invalid --taker-fee\n", stderr);
        return 2;
      }
      taker_fee = *rate;
    } else {
      std::fputs("usage: kelvro-okx-sim [--port N] [--taker-fee RATE]\n", stderr);
      return 2;
    }
  }
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kelvro_okx_sim::OkxSim sim;
  sim.load_demo();
  sim.set_taker_fee(taker_fee);
  if (!sim.start(static_cast<std::uint16_t>(port))) {
    std::fputs("kelvro-okx-sim: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::printf("%s\n", sim.announcement().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.stop();
  return 0;
}
