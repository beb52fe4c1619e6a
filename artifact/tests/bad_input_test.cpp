// Hostile payloads, each signed correctly so that the document rules are
// reached: every one must end in the first failing rule's error.
#include <gtest/gtest.h>

#include "artifact/src/verify.hpp"
#include "testing/src/artifacts.hpp"

using namespace kelvro_artifact;
using namespace kelvro_testing;

namespace {

VerifyError::Kind kind_of(const std::string& payload) {
  auto out = verify(signed_payload(payload), context());
  EXPECT_FALSE(out.has_value()) << payload.substr(0, 200);
  return out ? VerifyError::Kind::BadSignature : out.error().kind;
}

}  // namespace

TEST(BadInput, MalformedPayloadsAreSchemaErrors) {
  Doc d;
  const std::string good = d.text();
  std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"null", "null"},
      {"array", "[]"},
      {"number", "1"},
      {"string", R"("x")"},
      {"byte order mark", "\xEF\xBB\xBF" + good},
      {"trailing garbage", good + "x"},
      {"second document", good + "{}"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"bare NaN", R"({"schema_version":NaN})"},
      {"bare Infinity", R"({"schema_version":Infinity})"},
      {"invalid UTF-8 in a string", "{\"strategy_id\":\"\xff\xfe\"}"},
      {"invalid UTF-8 outside strings", "{\xc3\x28}"},
      {"overlong UTF-8", "{\"strategy_id\":\"\xc0\xaf\"}"},
      {"UTF-16 surrogate in UTF-8", "{\"strategy_id\":\"\xed\xa0\x80\"}"},
      {"lone surrogate escape", R"({"strategy_id":"\ud800"})"},
      {"huge exponent", R"({"schema_version":1e400})"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
      {"deep nesting inside a member",
       R"({"schema_version":1,"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}"},
      {"unterminated deep nesting", std::string(200000, '{')},
      {"NUL byte after the document", good + std::string(1, '\0')},
      {"single quotes", "{'schema_version':1}"},
      {"comment", "/* c */" + good},
  };
  for (const auto& [name, payload] : cases)
    EXPECT_EQ(kind_of(payload), VerifyError::Kind::Schema) << name;
}

TEST(BadInput, SchemaMessageStaysShortAndValidUtf8) {
  Doc d;
  d.holdings =
      R"([{"symbol":"A","target_weight":")" + std::string(100000, '9') + "\xEC\x95\x88\"}]";
  auto out = verify(signed_payload(d.text()), context());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, VerifyError::Kind::Schema);
  EXPECT_LT(out.error().display().size(), 400u);
  auto bad = verify(signed_payload("{\"a\":\"\xff\"}"), context());
  ASSERT_FALSE(bad.has_value());
  for (unsigned char c : bad.error().parser_error) EXPECT_NE(c, 0xFF);
}

TEST(BadInput, TenMegabytePayloads) {
  // A correctly signed document of 10 MB: the size alone is no error, the
  // first failing rule still decides.
  Doc big;
  big.strategy_id = "\"" + std::string(10u * 1024 * 1024, 'x') + "\"";
  big.holdings = holdings_json({{"A", "0.5"}, {"A", "0.5"}});
  auto out = verify(signed_payload(big.text()), context());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), VerifyError::duplicate_symbol("A"));

  // Many holdings whose weights do not sum to 1.
  std::string holdings = "[";
  std::int64_t n = 20000;
  for (std::int64_t i = 0; i < n; ++i)
    holdings += (i ? "," : "") + std::string(R"({"symbol":"S)") + std::to_string(i) +
                R"(","target_weight":"0.0000001"})";
  holdings += "]";
  Doc many;
  many.holdings = holdings;
  auto sum = verify(signed_payload(many.text()), context());
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error(), VerifyError::weight_sum(Decimal::parse("0.0020000").value()));

  // 10 MB of noise with a signature that does not match.
  std::string noise(10u * 1024 * 1024, '\0');
  for (std::size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<char>((k * 131 + 7) & 0xFF);
  auto forged = sign_with("something else", signing_key());
  forged.payload = noise;
  EXPECT_EQ(verify(forged, context()).error(), VerifyError::bad_signature());
  // The same noise correctly signed is not a document.
  EXPECT_EQ(kind_of(noise), VerifyError::Kind::Schema);
}

TEST(BadInput, SymbolBytesAreKeptExactly) {
  // Unusual but valid JSON strings are data, not errors; the holdings rules
  // still apply to them byte for byte.
  Doc d;
  d.holdings =
      R"([{"symbol":"A\u0000B","target_weight":"0.5"},{"symbol":"A","target_weight":"0.5"}])";
  auto out = verify(signed_payload(d.text()), context());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->artifact.holdings[0].symbol, std::string("A\0B", 3));
  d.holdings =
      R"([{"symbol":"\u00e9","target_weight":"0.5"},{"symbol":"é","target_weight":"0.5"}])";
  auto dup = verify(signed_payload(d.text()), context());
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), VerifyError::duplicate_symbol("é"));
}
