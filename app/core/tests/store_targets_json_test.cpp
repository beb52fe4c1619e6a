// The journal's stored form of a run's targets (intent_log.targets_json):
// exact bytes written, and what is accepted or refused when read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/src/store.hpp"

namespace {

using kelvro_base::Decimal;
using kelvro_brokers::OrderIntent;
using kelvro_core::intents_from_json;
using kelvro_core::intents_to_json;

// Each weight is built by parsing text, so it carries the scale it was written with.
Decimal dec(const char* s) { return Decimal::parse(s).value(); }

TEST(IntentsJson, WritesCompactOrderedAndKeepsTheScale) {
  std::vector<OrderIntent> intents = {
      {"AAPL", dec("0.2500")}, {"MSFT", dec("0")}, {"NVDA", dec("1")}};
  const std::string text = intents_to_json(intents);
  // The expected bytes have no spaces, put symbol before target_weight, keep the input order and
  // write weights as quoted strings.
  EXPECT_EQ(text,
            R"([{"symbol":"AAPL","target_weight":"0.2500"},{"symbol":"MSFT","target_weight":"0"},)"
            R"({"symbol":"NVDA","target_weight":"1"}])");
  auto back = intents_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, intents);  // symbols, values and scales
  // Comparing text pins the trailing zeros directly, however Decimal equality treats 0.2500 and
  // 0.25.
  EXPECT_EQ((*back)[0].target_weight.to_string(), "0.2500");
  EXPECT_EQ(intents_to_json({}), "[]");
}

TEST(IntentsJson, ReadsAnyKeyOrderAndIgnoresUnknownKeys) {
  // The unknown key holds a nested array, so the reader has to skip a whole value, and symbol
  // comes last.
  auto r = intents_from_json(R"([{"note":[1,2],"target_weight":"0.50","symbol":"AAPL"}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].symbol, "AAPL");
  EXPECT_EQ((*r)[0].target_weight.to_string(), "0.50");
}

TEST(IntentsJson, RefusesMissingRepeatedAndNumericFields) {
  struct Case {
    const char* text;
    // Matched as a substring of the error. An empty string is found in any message, so the "["
    // case checks only that the text is refused.
    const char* error_part;
  } cases[] = {
      {R"([{"target_weight":"0.5"}])", "missing field `symbol`"},
      {R"([{"symbol":"A"}])", "missing field `target_weight`"},
      {R"([{"symbol":"A","target_weight":"0.5","target_weight":"0.6"}])",
       "duplicate field `target_weight`"},
      {R"([{"symbol":"A","symbol":"B","target_weight":"0.5"}])", "duplicate field `symbol`"},
      {R"([{"symbol":"A","target_weight":0.5}])", "invalid type"},
      {R"([{"symbol":"A","target_weight":"1e-1"}])", "target_weight"},
      {R"([{"symbol":7,"target_weight":"0.5"}])", "invalid type"},
      {R"({"symbol":"A","target_weight":"0.5"})", "invalid type"},
      {R"([1])", "invalid type"},
      {"[", ""},
  };
  for (const auto& c : cases) {
    auto r = intents_from_json(c.text);
    // Stops the test at the first text that is accepted, because the next line reads the error,
    // which exists only on a refusal.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

}  // namespace
