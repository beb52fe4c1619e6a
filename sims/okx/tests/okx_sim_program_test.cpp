// kelvro-okx-sim as scripts start it: the extra key that may withdraw and the
// extra stock tokens, reached through the broker's own client.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/src/json.hpp"
#include "brokers/src/environment.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "testing/src/process.hpp"

namespace {

using namespace std::chrono_literals;

// Pairs the running simulator with the parsed first line of its output, from which the tests take
// the url and the keys. A test holds it in a local for as long as it sends requests, because the
// child is what answers them.
struct Started {
  kelvro_testing::Process child;
  kelvro_base::Json line;
};

// Starts the program with `args` and waits up to 10 s for its first complete line. Empty when the
// process does not start, prints no newline in time, or prints a first line that is not JSON; the
// caller cannot tell these apart.
std::optional<Started> start_sim(std::vector<std::string> args) {
  kelvro_testing::ProcessSpec spec;
  spec.argv = {KELVRO_OKX_SIM_PATH};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto child = kelvro_testing::Process::start(spec);
  if (!child) return std::nullopt;
  if (!child->wait_for_output("\n", 10s)) return std::nullopt;
  const std::string& out = child->output_so_far();
  // The wait above has seen a newline, so find() has a hit; text after it is left out of the
  // parse.
  auto line = kelvro_base::parse_json(out.substr(0, out.find('\n')));
  if (!line) return std::nullopt;
  return Started{std::move(*child), std::move(*line)};
}

// A client for the live environment with a 5000 ms time-out. The check is EXPECT because
// ASSERT_TRUE returns without a value and so cannot be used in a function that returns one.
kelvro_brokers::OkxClient client_of(const std::string& url) {
  auto transport = kelvro_brokers::NetTransport::with_base_url(url, 5000ms);
  EXPECT_TRUE(transport);
  return kelvro_brokers::OkxClient(
      std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)));
}

// Takes the announced line itself or one of the key objects nested in it, since both use the same
// three field names.
kelvro_brokers::ApiCredentials creds_of(const kelvro_base::Json& o) {
  return kelvro_brokers::ApiCredentials{
      kelvro_base::SecretString(o["api_key"].get<std::string>()),
      kelvro_base::SecretString(o["secret"].get<std::string>()),
      kelvro_base::SecretString(o["passphrase"].get<std::string>())};
}

TEST(OkxSimProgram, TheWithdrawKeyReadsBackWithWithdrawalAndTheMainKeyDoesNot) {
  auto sim = start_sim({"--withdraw-key"});
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->line.contains("withdraw_key")) << sim->line.dump();
  auto client = client_of(sim->line["url"].get<std::string>());

  auto main_key = client.read_account_config(creds_of(sim->line));
  ASSERT_TRUE(main_key) << main_key.error().display();
  EXPECT_FALSE(main_key->has_withdrawal());
  EXPECT_TRUE(main_key->has_trade());

  const auto& w = sim->line["withdraw_key"];
  EXPECT_NE(w["api_key"], sim->line["api_key"]);
  auto withdrawing = client.read_account_config(creds_of(w));
  ASSERT_TRUE(withdrawing) << withdrawing.error().display();
  EXPECT_TRUE(withdrawing->has_withdrawal());
  // The extra key belongs to the main key's account; only its permissions differ.
  EXPECT_EQ(withdrawing->account_id, main_key->account_id);

  // The second key's secret does not sign for the first key.
  kelvro_base::Json mixed = sim->line;
  // Only the secret is swapped in this copy. The key and passphrase still belong together, so the
  // signature is what no longer fits.
  mixed["secret"] = w["secret"];
  EXPECT_FALSE(client.read_account_config(creds_of(mixed)));
}

TEST(OkxSimProgram, TheDemoKeyIsADemoTradingKeyOfItsOwnAccount) {
  auto sim = start_sim({"--withdraw-key", "--demo-key"});
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->line.contains("withdraw_key")) << sim->line.dump();
  ASSERT_TRUE(sim->line.contains("demo_key")) << sim->line.dump();
  const std::string url = sim->line["url"].get<std::string>();
  auto transport = kelvro_brokers::NetTransport::with_base_url(url, 5000ms);
  ASSERT_TRUE(transport);
  // The `true` selects demo trading. Both clients talk to the same url, so the environment is the
  // only difference between them.
  kelvro_brokers::OkxClient demo_client(kelvro_brokers::for_environment(
      std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)),
      kelvro_brokers::OkxEnvironment{kelvro_brokers::OkxRegion::Global, true}));
  auto live_client = client_of(url);

  const auto& d = sim->line["demo_key"];
  auto demo = demo_client.read_account_config(creds_of(d));
  ASSERT_TRUE(demo) << demo.error().display();
  auto live = live_client.read_account_config(creds_of(sim->line));
  ASSERT_TRUE(live) << live.error().display();
  EXPECT_NE(demo->account_id, live->account_id);

  // Each key only in its own environment.
  auto demo_in_live = live_client.read_account_config(creds_of(d));
  // Stops here if the call succeeded, since error() is read next.
  ASSERT_FALSE(demo_in_live);
  EXPECT_EQ(demo_in_live.error().status(), 401);
  // Other refusals answer 401 too, so the exchange code is looked for in the text to pin the
  // reason to the environment.
  EXPECT_NE(demo_in_live.error().display().find("50101"), std::string::npos)
      << demo_in_live.error().display();
  auto live_in_demo = demo_client.read_account_config(creds_of(sim->line));
  ASSERT_FALSE(live_in_demo);
  EXPECT_NE(live_in_demo.error().display().find("50101"), std::string::npos)
      << live_in_demo.error().display();
}

// All three key options are given at once, which also shows that they can be combined.
TEST(OkxSimProgram, TheReadOnlyKeyReadsBackWithoutTradePermission) {
  auto sim = start_sim({"--withdraw-key", "--demo-key", "--read-only-key"});
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->line.contains("read_only_key")) << sim->line.dump();
  ASSERT_TRUE(sim->line.contains("demo_key")) << sim->line.dump();
  auto client = client_of(sim->line["url"].get<std::string>());
  const auto& r = sim->line["read_only_key"];
  EXPECT_NE(r["api_key"], sim->line["api_key"]);
  auto reading = client.read_account_config(creds_of(r));
  ASSERT_TRUE(reading) << reading.error().display();
  EXPECT_FALSE(reading->has_trade());
  EXPECT_FALSE(reading->has_withdrawal());
  auto main_key = client.read_account_config(creds_of(sim->line));
  ASSERT_TRUE(main_key) << main_key.error().display();
  EXPECT_EQ(reading->account_id, main_key->account_id);
}

TEST(OkxSimProgram, WithoutTheOptionThereIsOneKey) {
  auto sim = start_sim({});
  ASSERT_TRUE(sim);
  EXPECT_FALSE(sim->line.contains("withdraw_key")) << sim->line.dump();
  EXPECT_FALSE(sim->line.contains("read_only_key")) << sim->line.dump();
}

// `--tickers` takes a comma-separated list and may be repeated: AVGO, V and JPM all get listed.
// XAAPL-USDT was not asked for, so the extras add to the built-in tokens and do not replace them.
TEST(OkxSimProgram, ExtraTickersAreListedWithABook) {
  auto sim = start_sim({"--tickers", "AVGO,V", "--tickers", "JPM"});
  ASSERT_TRUE(sim);
  auto client = client_of(sim->line["url"].get<std::string>());
  for (const char* inst : {"XAVGO-USDT", "XV-USDT", "XJPM-USDT", "XAAPL-USDT"}) {
    SCOPED_TRACE(inst);
    auto listed = client.spot_instrument(inst);
    ASSERT_TRUE(listed);
    // Two layers: the outer result says the request worked, the inner optional says the instrument
    // is listed.
    EXPECT_TRUE(listed->has_value());
    auto quote = client.best_bid_ask(inst);
    ASSERT_TRUE(quote);
  }
  auto avgo = client.best_bid_ask("XAVGO-USDT");
  ASSERT_TRUE(avgo);
  // Compared as text, so the two decimals count as well: "100" would fail.
  EXPECT_EQ(avgo->ask.to_string(), "100.00");
  // An unlisted instrument is a successful answer with an empty optional, not an error.
  auto missing = client.spot_instrument("XCOST-USDT");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// A clock two hours off either way: the exchange's time answer shows it,
// and a client that has read it signs requests the exchange accepts.
TEST(OkxSimProgram, ClockOffsetSkewsTheExchangeClock) {
  for (long hours : {2L, -2L}) {
    SCOPED_TRACE(hours);
    // The option takes whole seconds, so 2 hours is passed as "7200" and -2 hours as "-7200".
    auto sim = start_sim({"--clock-offset", std::to_string(hours * 3600)});
    ASSERT_TRUE(sim);
    auto client = client_of(sim->line["url"].get<std::string>());
    // Must come before the signed request: two hours is far outside the 30 s time stamp window, so
    // a request stamped with the local clock would be refused.
    auto offset = client.sync_clock();
    ASSERT_TRUE(offset) << offset.error().display();
    const auto want = std::chrono::hours(hours);
    // The offset is positive when the exchange is ahead. The 5 s of slack covers the time the
    // request takes.
    EXPECT_LT(std::chrono::abs(*offset - want), 5s) << offset->count();
    auto config = client.read_account_config(creds_of(sim->line));
    EXPECT_TRUE(config) << config.error().display();
  }
}

// Bad arguments end the program with exit code 2 and leave standard output empty, so a script
// waiting for the JSON line never reads a partial one. The cases cover a lower-case ticker, empty
// list items, missing values, values given to plain switches, and numbers out of range, such as
// port 70000 above the 16-bit limit of 65535.
TEST(OkxSimProgram, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"--tickers", "avgo"},  {"--tickers", "AVGO,,V"},
      {"--tickers", ""},      {"--tickers", "A-B"},
      {"--tickers"},          {"--withdraw-key", "yes"},
      {"--read-only-key", "1"},
      {"--taker-fee", "1.5"}, {"--port", "70000"},
      {"--clock-offset"},     {"--clock-offset", "2h"},
      {"--clock-offset", ""}, {"--clock-offset", "99999999999"},
  };
  for (const auto& args : cases) {
    kelvro_testing::ProcessSpec spec;
    spec.argv = {KELVRO_OKX_SIM_PATH};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // Runs the program to its end, unlike start_sim, which leaves it serving.
    auto r = kelvro_testing::run_process(spec);
    // Cases such as a lone "--tickers" have no second element, so the size is checked before
    // args[1] is read.
    SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
