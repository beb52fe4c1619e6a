/*
 * Runs whole artifacts through verify and pins both which error comes back and which rule wins
 * when a document breaks several. Most tests edit a default Doc, turn it into text, sign that text
 * and pass it to verify with a context holding the key, an optional anchor and today's date. The
 * order they fix is signature, then schema, then version, then holdings, where symbols go before
 * weights and weights before their sum; the chain goes before the dates. Rows with two faults
 * exist to hold that order, so moving a check inside verify shows up here as a different error.
 */
#include "artifact/src/verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/src/artifacts.hpp"

using namespace kelvro_artifact;
using namespace kelvro_testing;

namespace {

// Both helpers unwrap with value(), so they are meant for literals known to parse; refused texts
// go through verify instead.
CalendarDate date(const char* s) { return CalendarDate::parse(s).value(); }
Decimal dec(const char* s) { return Decimal::parse(s).value(); }

// The first two constants are the same digest in different letter case, which lets ChainRule show
// that the comparison is on the text. The third is a different digest.
const std::string kLowerHash =
    "sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kUpperHash =
    "sha256:00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kOtherHash =
    "sha256:ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// The text must be in the exact hash form, as the result is unwrapped at once. Letter case
// survives parsing.
ArtifactHash hash(const std::string& s) { return ArtifactHash::parse(s).value(); }
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Follows one good artifact through to its parsed fields. The hash is compared with one computed
// separately from the same text, and generated_at is read back in UTC.
TEST(Verify, AcceptsAWellFormedArtifactAndHashesTheExactBytes) {
  Doc d;
  auto in = signed_payload(d.text());
  auto out = verify(in, context());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->hash, ArtifactHash::of_payload(d.text()));
  const ArtifactV1& a = out->artifact;
  EXPECT_EQ(a.schema_version, 1u);
  EXPECT_EQ(a.strategy_id, "kr-momentum");
  EXPECT_EQ(a.as_of, date("2026-03-01"));
  EXPECT_EQ(a.effective_from, date("2026-03-02"));
  EXPECT_EQ(kelvro_base::format_rfc3339_utc(a.generated_at), "2026-03-01T12:00:00Z");
  EXPECT_FALSE(a.prev_artifact_hash.has_value());
  ASSERT_EQ(a.holdings.size(), 2u);
  EXPECT_EQ(a.holdings[0].symbol, "AAPL");
  EXPECT_TRUE(a.holdings[1].target_weight.identical(dec("0.4")));
}

TEST(Verify, HoldingsKeepDocumentOrderAndTheScale) {
  Doc d;
  // Four weights of 0.25 add up to 1, so the document passes, and the order is deliberately not
  // alphabetical: a sorted result would fail below.
  d.holdings =
      holdings_json({{"MSFT", "0.2500"}, {"AAPL", "0.25"}, {"nvda", "0.25"}, {"NVDA", "0.25"}});
  auto out = verify(signed_payload(d.text()), context());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  const auto& intents = out->artifact.holdings;
  ASSERT_EQ(intents.size(), 4u);
  EXPECT_EQ(intents[0].symbol, "MSFT");
  // The trailing zeros must survive; 0.25 would be the same amount but a different spelling.
  EXPECT_EQ(intents[0].target_weight.to_string(), "0.2500");
  EXPECT_EQ(intents[1].symbol, "AAPL");
  // Symbols are compared byte for byte: the two spellings are two symbols.
  EXPECT_EQ(intents[2].symbol, "nvda");
  EXPECT_EQ(intents[3].symbol, "NVDA");
}

// Three documents that all verify must still get different hashes, because the hash covers the
// bytes and not the parsed content.
TEST(Verify, WhiteSpaceAndMemberOrderChangeTheIdentity) {
  Doc d;
  std::string compact = d.text();
  std::string spaced = compact;
  // Position 1 is just after the opening brace, where JSON allows white space, so the document
  // stays valid.
  spaced.insert(1, " \n");
  d.extra = "";
  std::string reordered = R"({"strategy_id":"kr-momentum","schema_version":1,"as_of":"2026-03-01",)"
                          R"("effective_from":"2026-03-02","generated_at":"2026-03-01T12:00:00Z",)"
                          R"("holdings":[{"target_weight":"0.6","symbol":"AAPL"},)"
                          R"({"symbol":"MSFT","target_weight":"0.4"}]})";
  auto a = verify(signed_payload(compact), context());
  auto b = verify(signed_payload(spaced), context());
  auto c = verify(signed_payload(reordered), context());
  // All three must hold a value before the lines below dereference them.
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->hash, b->hash);
  EXPECT_NE(a->hash, c->hash);
  EXPECT_EQ(b->hash, ArtifactHash::of_payload(spaced));
}

// ---- One table per group of rules; every case is signed correctly unless it
// says otherwise. ----

struct Case {
  // Printed on failure, since a loop over rows gives every row the same source line.
  const char* name;
  // Applied to a fresh Doc for each row, so an edit cannot leak into the next one.
  std::function<void(Doc&)> edit;
  std::optional<VerifyError> expected;  // none: accepted
  // The defaults let a row stop after expected. Chain rows add an anchor as a fourth value; a row
  // that sets today has to spell out std::nullopt for the anchor first.
  std::optional<ArtifactHash> anchor = std::nullopt;
  const char* today = "2026-03-02";
};

// Signs the document after the edit, so a row reaches the rules behind the signature check. A
// fatal assertion in here returns from this helper only: the remaining rows are skipped, but the
// calling test goes on.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Doc d;
    c.edit(d);
    auto out = verify(signed_payload(d.text()), context(c.anchor, c.today));
    if (!c.expected) {
      // The message is streamed only when the expectation fails, so error() is not touched on an
      // accepted artifact.
      EXPECT_TRUE(out.has_value()) << c.name << ": " << out.error().display();
      continue;
    }
    ASSERT_FALSE(out.has_value()) << c.name;
    // Compares the whole error and not just its kind, so the symbol, sum, hashes or dates it
    // carries must match as well.
    EXPECT_EQ(out.error(), *c.expected)
        << c.name << ": got " << out.error().display() << "\nwanted " << c.expected->display();
  }
}

// Any version that fits 32 unsigned bits gets past the parser and is refused by this rule, with
// the number in the error. 4294967295 is the last such value; 4294967296 is a schema failure in a
// later test.
TEST(Verify, VersionRule) {
  run_cases({
      {"version 2", [](Doc& d) { d.schema_version = "2"; },
       VerifyError::unsupported_schema_version(2)},
      {"version 0", [](Doc& d) { d.schema_version = "0"; },
       VerifyError::unsupported_schema_version(0)},
      {"largest u32", [](Doc& d) { d.schema_version = "4294967295"; },
       VerifyError::unsupported_schema_version(4294967295u)},
      {"version checked before holdings",
       [](Doc& d) {
         d.schema_version = "7";
         // Empty holdings are an error of their own, so this row shows that the version is judged
         // before them.
         d.holdings = "[]";
       },
       VerifyError::unsupported_schema_version(7)},
  });
}

// Covers symbols and the sign of weights. Rows about one weight mostly keep the sum at 1, so that
// the sum rule could not be what refuses them.
TEST(Verify, HoldingsRules) {
  run_cases({
      {"empty holdings", [](Doc& d) { d.holdings = "[]"; }, VerifyError::empty_holdings()},
      {"empty symbol",
       [](Doc& d) {
         d.holdings = holdings_json({{"AAPL", "0.5"}, {"", "0.5"}});
       },
       VerifyError::empty_symbol()},
      {"duplicate symbol",
       [](Doc& d) {
         d.holdings = holdings_json({{"AAPL", "0.5"}, {"AAPL", "0.5"}});
       },
       VerifyError::duplicate_symbol("AAPL")},
      {"empty symbol first, then repetition",
       [](Doc& d) {
         // The empty symbol at index 1 comes before the repeated A at index 2, so it is the one
         // reported. With the next row this shows that the two symbol faults are judged together
         // in document order, not by one full pass after another.
         d.holdings = holdings_json({{"A", "0.25"}, {"", "0.25"}, {"A", "0.25"}, {"", "0.25"}});
       },
       VerifyError::empty_symbol()},
      {"repetition first, then empty symbol",
       [](Doc& d) {
         // Here the repeated A at index 1 comes before the empty symbol at index 2, so the result
         // turns round.
         d.holdings = holdings_json({{"A", "0.25"}, {"A", "0.25"}, {"", "0.25"}, {"B", "0.25"}});
       },
       VerifyError::duplicate_symbol("A")},
      {"case differs: not a duplicate",
       [](Doc& d) {
         d.holdings = holdings_json({{"aapl", "0.5"}, {"AAPL", "0.5"}});
       },
       std::nullopt},
      {"zero weight before a later duplicate: symbols first",
       [](Doc& d) {
         // The zero weight stands at index 0 and the repeated B at index 2, yet the repetition
         // wins: all symbols are judged before any weight.
         d.holdings = holdings_json({{"A", "0"}, {"B", "0.5"}, {"B", "0.5"}});
       },
       VerifyError::duplicate_symbol("B")},
      {"zero weight",
       [](Doc& d) {
         d.holdings = holdings_json({{"A", "1"}, {"B", "0"}});
       },
       VerifyError::non_positive_weight("B")},
      {"zero weight with scale",
       [](Doc& d) {
         d.holdings = holdings_json({{"A", "1"}, {"B", "0.000"}});
       },
       VerifyError::non_positive_weight("B")},
      {"negative zero",
       [](Doc& d) {
         // The minus sign does not matter here; the value is zero and zero is not positive.
         d.holdings = holdings_json({{"A", "1"}, {"B", "-0"}});
       },
       VerifyError::non_positive_weight("B")},
      {"first non-positive in document order",
       [](Doc& d) {
         // The weights add up to 1.2 - 0.1 - 0.1 = 1, so the sum rule alone would accept them. B
         // and C are both negative and the earlier one is named.
         d.holdings = holdings_json({{"A", "1.2"}, {"B", "-0.1"}, {"C", "-0.1"}});
       },
       VerifyError::non_positive_weight("B")},
      {"weights checked before the sum",
       [](Doc& d) {
         // The sum of 5 is also out of range, but the weight that is not positive is reported
         // first.
         d.holdings = holdings_json({{"A", "5"}, {"B", "0"}});
       },
       VerifyError::non_positive_weight("B")},
      {"explicit plus sign",
       [](Doc& d) {
         d.holdings = holdings_json({{"A", "+1"}});
       },
       std::nullopt},
  });
}

// The sum may differ from 1 by 0.0001 with both ends included, and it is worked out exactly. 0.5 +
// 0.5001 = 1.0001 passes, while 0.5 + 0.50011 = 1.00011 does not.
TEST(Verify, WeightSumRule) {
  run_cases({
      {"sum 1.0001 passes",
       [](Doc& d) {
         d.holdings = holdings_json({{"A", "0.5"}, {"B", "0.5001"}});
       },
       std::nullopt},
      {"sum 0.9999 passes",
       [](Doc& d) {
         d.holdings = holdings_json({{"A", "0.5"}, {"B", "0.4999"}});
       },
       std::nullopt},
      {"sum 1.00011 fails",
       [](Doc& d) {
         d.holdings = holdings_json({{"A", "0.5"}, {"B", "0.50011"}});
       },
       VerifyError::weight_sum(dec("1.00011"))},
      {"sum 0.99989 fails",
       [](Doc& d) {
         d.holdings = holdings_json({{"A", "0.5"}, {"B", "0.49989"}});
       },
       VerifyError::weight_sum(dec("0.99989"))},
      {"sum keeps the largest scale",
       [](Doc& d) {
         // 0.3 has one decimal and 0.30000 has five, so the sum is reported with five, as 0.60000.
         d.holdings = holdings_json({{"A", "0.3"}, {"B", "0.30000"}});
       },
       VerifyError::weight_sum(dec("0.60000"))},
      {"28 decimals, exact",
       [](Doc& d) {
         // The last digits give 3 + 7 = 10 and the carry runs all the way up, so the sum is
         // exactly 1.
         d.holdings = holdings_json(
             {{"A", "0.3333333333333333333333333333"}, {"B", "0.6666666666666666666666666667"}});
       },
       std::nullopt},
      {"tiny excess beyond the tolerance is not rounded away",
       [](Doc& d) {
         // The excess over the upper limit is a single unit in the 28th decimal. Adding in double
         // would lose it and let the document pass.
         d.holdings = holdings_json({{"A", "0.5"}, {"B", "0.5001000000000000000000000001"}});
       },
       VerifyError::weight_sum(dec("1.0001000000000000000000000001"))},
      {"sum beyond the decimal range",
       [](Doc& d) {
         // Each weight is the largest value the type holds, 2^96 - 1, so their true sum does not
         // fit. The result must be a weight_sum error carrying that largest value, not a wrapped
         // number or a crash.
         d.holdings = holdings_json(
             {{"A", "79228162514264337593543950335"}, {"B", "79228162514264337593543950335"}});
       },
       VerifyError::weight_sum(dec("79228162514264337593543950335"))},
  });
  EXPECT_EQ(VerifyError::weight_sum(dec("1.00011")).display(), "비중 합 1.00011 ≠ 1 ± 0.0001 (A4)");
}

// With an anchor, a predecessor is required and must match it exactly; null counts as absent.
// Without an anchor a well-formed hash is accepted whatever it names, but a malformed one is
// refused either way. chain_mismatch takes the anchor first and the declared hash second, the
// reverse of the order in its message.
TEST(Verify, ChainRule) {
  run_cases({
      {"no predecessor, no anchor", [](Doc&) {}, std::nullopt},
      {"null predecessor, no anchor", [](Doc& d) { d.prev_artifact_hash = "null"; }, std::nullopt},
      {"no predecessor, anchor", [](Doc&) {}, VerifyError::missing_prev_hash(), hash(kLowerHash)},
      {"null predecessor, anchor", [](Doc& d) { d.prev_artifact_hash = "null"; },
       VerifyError::missing_prev_hash(), hash(kLowerHash)},
      {"matching predecessor", [](Doc& d) { d.prev_artifact_hash = quoted(kLowerHash); },
       std::nullopt, hash(kLowerHash)},
      {"any well-formed predecessor without anchor",
       [](Doc& d) { d.prev_artifact_hash = quoted(kUpperHash); }, std::nullopt},
      {"other predecessor", [](Doc& d) { d.prev_artifact_hash = quoted(kOtherHash); },
       VerifyError::chain_mismatch(kLowerHash, kOtherHash), hash(kLowerHash)},
      {"upper-case digits differ from a lower-case anchor",
       [](Doc& d) { d.prev_artifact_hash = quoted(kUpperHash); },
       VerifyError::chain_mismatch(kLowerHash, kUpperHash), hash(kLowerHash)},
      {"malformed predecessor without anchor",
       [](Doc& d) { d.prev_artifact_hash = R"("sha256:abc")"; },
       VerifyError::malformed_prev_hash("sha256:abc")},
      {"malformed predecessor with anchor",
       [](Doc& d) { d.prev_artifact_hash = R"("sha256:abc")"; },
       VerifyError::malformed_prev_hash("sha256:abc"), hash(kLowerHash)},
      {"empty predecessor text", [](Doc& d) { d.prev_artifact_hash = R"("")"; },
       VerifyError::malformed_prev_hash("")},
      {"chain checked before dates",
       [](Doc& d) {
         d.prev_artifact_hash = quoted(kOtherHash);
         // Lies after today and eight days after as_of in the accepted document, so the date rules
         // would refuse it too; the chain error still comes first.
         d.effective_from = R"("2026-03-09")";
       },
       VerifyError::chain_mismatch(kLowerHash, kOtherHash), hash(kLowerHash)},
  });
}

// effective_from must not be after today, as_of must not be after effective_from, and as_of may be
// at most one day older. When the first two rules are both broken, as with 2026-03-05 and
// 2026-03-03, the future date is reported.
TEST(Verify, DateRules) {
  auto dates = [](const char* as_of, const char* eff) {
    // Copies the two pointers into the returned function. That holds because the arguments are
    // string literals, which outlive it.
    return [=](Doc& d) {
      d.as_of = quoted(as_of);
      d.effective_from = quoted(eff);
    };
  };
  // The ages are calendar days across month ends: 2026-02-28 to 2026-03-02 is 2 days, and
  // 2024-02-01 to 2024-03-01 is 29 because February 2024 has a 29th.
  run_cases({
      {"effective today", dates("2026-03-01", "2026-03-02"), std::nullopt},
      {"effective yesterday", dates("2026-03-01", "2026-03-01"), std::nullopt},
      {"effective tomorrow", dates("2026-03-03", "2026-03-03"),
       VerifyError::not_yet_effective(date("2026-03-03"))},
      {"not yet effective before date order", dates("2026-03-05", "2026-03-03"),
       VerifyError::not_yet_effective(date("2026-03-03"))},
      {"as_of equal to effective_from", dates("2026-03-02", "2026-03-02"), std::nullopt},
      {"as_of one day after", dates("2026-03-02", "2026-03-01"),
       VerifyError::as_of_after_effective(date("2026-03-02"), date("2026-03-01"))},
      {"as_of two days earlier", dates("2026-02-28", "2026-03-02"),
       VerifyError::as_of_too_old(2, date("2026-02-28"), date("2026-03-02"))},
      {"as_of long before, across a leap day", dates("2024-02-01", "2024-03-01"),
       VerifyError::as_of_too_old(29, date("2024-02-01"), date("2024-03-01")), std::nullopt,
       "2024-03-01"},
  });
  EXPECT_EQ(VerifyError::as_of_too_old(2, date("2026-02-28"), date("2026-03-02")).display(),
            "as_of 2026-02-28가 effective_from 2026-03-02보다 2일 오래됨 (허용: 1일, A7)");
}

// A document of the wrong shape must give the Schema kind with a parser message pointing at the
// place, before any rule looks at the values.
TEST(Verify, SchemaFailuresComeBeforeEveryLaterRule) {
  struct S {
    const char* name;
    std::function<void(Doc&)> edit;
    // Only has to occur somewhere in parser_error, so the wording around it may change without
    // breaking a row.
    const char* message_part;
  };
  std::vector<S> cases = {
      {"unknown top-level member", [](Doc& d) { d.extra = R"(,"note":"x")"; },
       "unknown field `note`"},
      {"unknown member beats a bad version",
       [](Doc& d) {
         d.extra = R"(,"note":"x")";
         // Version 9 would be refused by the version rule, yet the unknown member wins because
         // parsing ends first.
         d.schema_version = "9";
       },
       "unknown field `note`"},
      {"unknown member in a holding",
       [](Doc& d) { d.holdings = R"([{"symbol":"A","target_weight":"1","w":1}])"; },
       "unknown field `w` in holdings[0]"},
      {"numeric weight", [](Doc& d) { d.holdings = R"([{"symbol":"A","target_weight":0.5}])"; },
       "holdings[0].target_weight"},
      {"missing weight", [](Doc& d) { d.holdings = R"([{"symbol":"A"}])"; },
       "missing field `target_weight`"},
      {"numeric symbol", [](Doc& d) { d.holdings = R"([{"symbol":1,"target_weight":"1"}])"; },
       "holdings[0].symbol"},
      {"holding not an object", [](Doc& d) { d.holdings = R"(["A"])"; }, "holdings[0]"},
      {"holdings not an array", [](Doc& d) { d.holdings = R"({"A":"1"})"; }, "holdings"},
      {"missing schema_version", [](Doc& d) { d.schema_version.reset(); },
       "missing field `schema_version`"},
      {"missing strategy_id", [](Doc& d) { d.strategy_id.reset(); }, "missing field `strategy_id`"},
      {"missing as_of", [](Doc& d) { d.as_of.reset(); }, "missing field `as_of`"},
      {"missing effective_from", [](Doc& d) { d.effective_from.reset(); },
       "missing field `effective_from`"},
      {"missing holdings", [](Doc& d) { d.holdings.reset(); }, "missing field `holdings`"},
      {"missing generated_at", [](Doc& d) { d.generated_at.reset(); },
       "missing field `generated_at`"},
      {"version as text", [](Doc& d) { d.schema_version = R"("1")"; }, "schema_version"},
      {"version with fraction", [](Doc& d) { d.schema_version = "1.0"; }, "schema_version"},
      {"negative version", [](Doc& d) { d.schema_version = "-1"; }, "schema_version"},
      {"version beyond 32 bits", [](Doc& d) { d.schema_version = "4294967296"; }, "schema_version"},
      {"version beyond 64 bits",
       [](Doc& d) { d.schema_version = "123456789012345678901234567890"; }, "schema_version"},
      {"strategy_id null", [](Doc& d) { d.strategy_id = "null"; }, "strategy_id"},
      {"as_of without padding", [](Doc& d) { d.as_of = R"("2026-3-01")"; }, "as_of"},
      {"as_of not a real day", [](Doc& d) { d.as_of = R"("2026-02-30")"; }, "as_of"},
      {"effective_from as timestamp",
       [](Doc& d) { d.effective_from = R"("2026-03-02T00:00:00Z")"; }, "effective_from"},
      {"generated_at without offset", [](Doc& d) { d.generated_at = R"("2026-03-01T12:00:00")"; },
       "generated_at"},
      {"generated_at a date", [](Doc& d) { d.generated_at = R"("2026-03-01")"; }, "generated_at"},
      {"prev hash a number", [](Doc& d) { d.prev_artifact_hash = "7"; }, "prev_artifact_hash"},
      {"duplicate key", [](Doc& d) { d.extra = R"(,"strategy_id":"again")"; },
       "duplicate field `strategy_id`"},
  };
  // Weight texts that are refused while parsing, so they never reach the sign or sum rules. They
  // include exponents, stray spaces, a missing digit on either side of the point, 0.1 padded with
  // a long run of zeros, and 79228162514264337593543950336, one above the largest weight.
  for (const char* w :
       {"5e-1", "0.5E0", "0.10000000000000000000000000000", "NaN", "nan", "Infinity", "-inf",
        " 0.5", "0.5 ", ".5", "5.", "", "0x1", "1,0", "79228162514264337593543950336", "½"}) {
    // The lambda keeps its own copy of this string, because it is called after the loop variable
    // is gone.
    std::string weight = w;
    cases.push_back({"bad weight text",
                     [weight](Doc& d) {
                       d.holdings = holdings_json({{"A", weight.c_str()}});
                     },
                     "target_weight"});
  }
  for (const auto& c : cases) {
    Doc d;
    c.edit(d);
    auto out = verify(signed_payload(d.text()), context());
    ASSERT_FALSE(out.has_value()) << c.name;
    // Checked before the message, since parser_error is what a Schema error carries.
    EXPECT_EQ(out.error().kind, VerifyError::Kind::Schema)
        << c.name << ": " << out.error().display();
    EXPECT_NE(out.error().parser_error.find(c.message_part), std::string::npos)
        << c.name << ": " << out.error().parser_error;
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(out.error().display().rfind("아티팩트 JSON이 v1 스키마와 불일치: ", 0), 0u);
  }
}

// Nothing about the content may show before the signature holds: a good document, one that breaks
// later rules and text that is not JSON must all give the same error when another key signed them.
TEST(Verify, SignatureIsCheckedFirst) {
  Doc bad;  // wrong in every later rule as well
  bad.schema_version = "2";
  bad.holdings = "[]";
  bad.extra = R"(,"x":1)";
  for (const std::string& payload : {Doc{}.text(), bad.text(), std::string("not json")}) {
    auto by_other = sign_with(payload, other_signing_key());
    auto out = verify(by_other, context());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), VerifyError::bad_signature());
  }
  // One flipped bit anywhere in the payload or the signature.
  std::string good = Doc{}.text();
  auto in = signed_payload(good);
  auto flipped_payload = in;
  flipped_payload.payload[10] ^= 1;
  auto flipped_sig = in;
  // Byte 40 lies in the second half of the 64-byte signature, which holds the scalar S.
  flipped_sig.signature[40] ^= 0x80;
  EXPECT_EQ(verify(flipped_payload, context()).error(), VerifyError::bad_signature());
  EXPECT_EQ(verify(flipped_sig, context()).error(), VerifyError::bad_signature());
  // A wrong key in the context.
  auto ctx = context();
  // The artifact is still correctly signed here; only the key it is checked against has changed.
  ctx.public_key = other_signing_key().public_key;
  EXPECT_EQ(verify(in, ctx).error(), VerifyError::bad_signature());
  // The signature covers the raw bytes: an appended new line is a change.
  auto with_newline = in;
  // JSON allows white space after the closing brace, so parsing alone would not notice this
  // change.
  with_newline.payload += "\n";
  EXPECT_EQ(verify(with_newline, context()).error(), VerifyError::bad_signature());
}

// Pins the message texts on errors built directly, without going through verify. Argument order
// matters where two values share a type: rollback takes effective_from and then the last execution
// date, as_of_after_effective takes as_of first, and as_of_too_old takes the days before both
// dates.
TEST(VerifyError, DisplayTexts) {
  auto d1 = date("2026-03-01");
  auto d2 = date("2026-03-02");
  std::vector<std::pair<VerifyError, std::string>> cases = {
      {VerifyError::bad_signature(), "아티팩트 서명 검증 실패 (A1)"},
      {VerifyError::schema("missing field `holdings`"),
       "아티팩트 JSON이 v1 스키마와 불일치: missing field `holdings`"},
      {VerifyError::unsupported_schema_version(2), "지원하지 않는 schema_version 2 (지원: 1)"},
      {VerifyError::empty_holdings(), "holdings가 비어 있음 (A5)"},
      {VerifyError::empty_symbol(), "심볼이 빈 문자열 (A5)"},
      {VerifyError::duplicate_symbol("AAPL"), "중복 심볼 AAPL (A5)"},
      {VerifyError::non_positive_weight("MSFT"), "MSFT 비중이 0 이하 (A4)"},
      {VerifyError::weight_sum(dec("0.99980")), "비중 합 0.99980 ≠ 1 ± 0.0001 (A4)"},
      {VerifyError::malformed_prev_hash("sha256:xyz"), "prev_artifact_hash 형식 오류: sha256:xyz"},
      {VerifyError::chain_mismatch(kLowerHash, kOtherHash),
       "체인 불일치 — 선언 " + kOtherHash + ", 로컬 앵커 " + kLowerHash + " (A6)"},
      {VerifyError::missing_prev_hash(), "로컬 앵커가 있는데 prev_artifact_hash가 없음 (A6)"},
      {VerifyError::rollback(d1, d2),
       "effective_from 2026-03-01가 마지막 실행일 2026-03-02보다 과거임 — 롤백 거부 (A6)"},
      {VerifyError::not_yet_effective(d2), "effective_from 2026-03-02 미도래 — 보류(IDLE) (A3)"},
      {VerifyError::as_of_after_effective(d2, d1),
       "as_of 2026-03-02가 effective_from 2026-03-01보다 뒤임 (A7)"},
      {VerifyError::as_of_too_old(3, d1, date("2026-03-04")),
       "as_of 2026-03-01가 effective_from 2026-03-04보다 3일 오래됨 (허용: 1일, A7)"},
  };
  // A non-fatal check, so one changed text does not hide the others.
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}
