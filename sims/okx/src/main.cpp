// kelvro-okx-sim [--port N] [--taker-fee RATE] [--tickers T1,T2,..] [--withdraw-key]
//                [--demo-key] [--read-only-key] [--clock-offset SECONDS]:
// serves a funded demo account on 127.0.0.1 until SIGINT or SIGTERM.
//   --taker-fee RATE  market orders pay RATE (for example 0.001) of what they
//                     receive, 0 by default
//   --tickers LIST    stock tokens for these tickers as well, each with a
//                     book at 99.95 / 100.00 USDT (the demo has only seven,
//                     and signal artifacts name more)
//   --withdraw-key    a second key of the account whose read-back reports
//                     withdrawal permission, for trying key registration's
//                     refusal
//   --demo-key        a key of the demo-trading environment (its own uid), for
//                     trying demo trading; the first key is a live one
//   --read-only-key   a key of the account that may read but not trade, for
//                     trying key registration's refusal of such a key
//   --clock-offset SECONDS
//                     the exchange's clock runs this many seconds ahead of
//                     this computer's (behind when negative): a client that
//                     signs with its own clock is refused with 50102 until it
//                     reads the exchange's time
// The first line on stdout is the JSON object {"url","api_key","secret",
// "passphrase"} a client needs to reach it, with "withdraw_key":
// {"api_key","secret","passphrase"} after them when --withdraw-key is given,
// then "demo_key" of the same shape when --demo-key is given, then
// "read_only_key" when --read-only-key is given.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json.hpp"
#include "sims/okx/src/okx_sim.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kelvro-okx-sim [--port N] [--taker-fee RATE] [--tickers T1,T2,..] [--withdraw-key]\n"
    "                      [--demo-key] [--read-only-key] [--clock-offset SECONDS]\n";

// Upper-case letters and digits, as OKX stock token tickers are written.
bool valid_ticker(const std::string& t) {
  if (t.empty() || t.size() > 12) return false;
  for (char c : t) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> split_tickers(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    std::string t =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!valid_ticker(t)) return std::nullopt;
    out.push_back(std::move(t));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  kelvro_base::Decimal taker_fee;
  std::vector<std::string> tickers;
  bool withdraw_key = false;
  bool demo_key = false;
  bool read_only_key = false;
  long clock_offset = 0;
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
    } else if (a == "--tickers" && i + 1 < argc) {
      auto list = split_tickers(argv[++i]);
      if (!list) {
        std::fputs("kelvro-okx-sim: invalid --tickers (upper-case tickers separated by commas)\n",
                   stderr);
        return 2;
      }
      tickers.insert(tickers.end(), list->begin(), list->end());
    } else if (a == "--withdraw-key") {
      withdraw_key = true;
    } else if (a == "--demo-key") {
      demo_key = true;
    } else if (a == "--read-only-key") {
      read_only_key = true;
    } else if (a == "--clock-offset" && i + 1 < argc) {
      // At most a year either way: enough for any clock a person would run.
      char* end = nullptr;
      errno = 0;
      clock_offset = std::strtol(argv[++i], &end, 10);
      if (!end || end == argv[i] || *end != '\0' || errno != 0 || clock_offset > 31536000L ||
          clock_offset < -31536000L) {
        std::fputs("kelvro-okx-sim: invalid --clock-offset (whole seconds)\n", stderr);
        return 2;
      }
    } else {
      std::fputs(kUsage, stderr);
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
  sim.set_clock_offset(std::chrono::seconds(clock_offset));
  for (const auto& t : tickers) {
    sim.add_stock_token(kelvro_okx_sim::TokenSpec{t, *kelvro_base::Decimal::parse("99.95"),
                                                  *kelvro_base::Decimal::parse("100.00")});
  }
  std::optional<kelvro_okx_sim::SimCredentials> withdrawing;
  if (withdraw_key) {
    kelvro_okx_sim::KeyInfo info;
    info.perm = "read_only,withdraw,trade";
    withdrawing = sim.add_key(info);
  }
  std::optional<kelvro_okx_sim::SimCredentials> demo;
  if (demo_key) {
    kelvro_okx_sim::KeyInfo info;
    info.uid = "44700000909";
    info.demo = true;
    demo = sim.add_key(info);
  }
  std::optional<kelvro_okx_sim::SimCredentials> reading;
  if (read_only_key) {
    kelvro_okx_sim::KeyInfo info;
    info.perm = "read_only";
    reading = sim.add_key(info);
  }
  if (!sim.start(static_cast<std::uint16_t>(port))) {
    std::fputs("kelvro-okx-sim: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::string line = sim.announcement();
  const auto key_json = [](const kelvro_okx_sim::SimCredentials& c) {
    kelvro_base::OrderedJson key = kelvro_base::OrderedJson::object();
    key["api_key"] = c.api_key;
    key["secret"] = c.secret;
    key["passphrase"] = c.passphrase;
    return key;
  };
  if (withdrawing || demo || reading) {
    auto parsed = kelvro_base::parse_json_ordered(line);
    if (!parsed) {
      std::fputs("kelvro-okx-sim: cannot extend the announcement\n", stderr);
      return 1;
    }
    if (withdrawing) (*parsed)["withdraw_key"] = key_json(*withdrawing);
    if (demo) (*parsed)["demo_key"] = key_json(*demo);
    if (reading) (*parsed)["read_only_key"] = key_json(*reading);
    line = kelvro_base::dump_compact(*parsed);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.stop();
  return 0;
}
