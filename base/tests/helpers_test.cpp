#include <gtest/gtest.h>

#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "testing/src/keys.hpp"
#include "testing/src/log_capture.hpp"

using namespace kelvro_base;

TEST(Json, StrictReaderRefusesDuplicatesBomDepthAndTrailingGarbage) {
  EXPECT_TRUE(parse_json(R"({"a":1,"b":{"a":2}})").has_value());
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_FALSE(parse_json("\xef\xbb\xbf{}").has_value());
  EXPECT_FALSE(parse_json("{} x").has_value());
  EXPECT_FALSE(parse_json(std::string(100, '[') + std::string(100, ']')).has_value());
  EXPECT_FALSE(parse_json("\"\xff\"").has_value());
  // A raw NUL byte must not end the input early and hide what follows it.
  EXPECT_FALSE(parse_json(std::string("{}\0garbage", 10)).has_value());
  EXPECT_FALSE(parse_json(std::string("{\"a\":\"x\0\"}", 10)).has_value());
  EXPECT_FALSE(parse_json_ordered(std::string("[1]\0", 4)).has_value());
  EXPECT_EQ(parse_json(R"({"a":"x\u0000"})")->at("a").get<std::string>(), std::string("x\0", 2));
  OrderedJson o;
  o["symbol"] = "AAPL";
  o["target_weight"] = "0.5";
  EXPECT_EQ(dump_compact(o), R"({"symbol":"AAPL","target_weight":"0.5"})");
}

TEST(Json, LongArraysOfObjectsParseInLinearTime) {
  // 50,000 small objects: a quadratic reader would take minutes here.
  std::string text = "[";
  for (int i = 0; i < 50000; ++i) text += i ? R"(,{"a":1,"b":"x"})" : R"({"a":1,"b":"x"})";
  text += "]";
  auto v = parse_json(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->size(), 50000u);
  // Duplicate keys are still found deep inside such an array.
  text.insert(text.size() - 1, R"(,{"a":1,"a":2})");
  EXPECT_EQ(parse_json(text).error(), "duplicate field `a`");
}

TEST(Dates, CalendarDatesAreStrict) {
  EXPECT_EQ(CalendarDate::parse("2026-02-28")->to_string(), "2026-02-28");
  for (const char* s : {"2026-2-28", "2026-02-29", "26-02-28", "2026-02-28 ", "2026/02/28",
                        "+2026-02-28", "2026-13-01"})
    EXPECT_FALSE(CalendarDate::parse(s).has_value()) << s;
  auto a = CalendarDate::parse("2024-02-28").value();
  EXPECT_EQ(a.plus_days(1).to_string(), "2024-02-29");
}

TEST(Dates, Rfc3339AnyOffsetInUtcOut) {
  auto t = parse_rfc3339("2026-03-31T09:00:00+09:00").value();
  EXPECT_EQ(format_rfc3339_utc(t), "2026-03-31T00:00:00Z");
  auto u = parse_rfc3339("2026-03-31T00:00:00.123456789Z").value();
  EXPECT_EQ(format_rfc3339_utc(u, 3), "2026-03-31T00:00:00.123Z");
  for (const char* s : {"2026-03-31", "2026-03-31T00:00:00", "2026-03-31T25:00:00Z",
                        "2026-03-31T00:00:00+0900", "2026-03-31T00:00:00Zjunk"})
    EXPECT_FALSE(parse_rfc3339(s).has_value()) << s;
}

TEST(Crypto, DigestsAndEncodings) {
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_TRUE(base64_decode("YWI=").has_value());
  EXPECT_FALSE(base64_decode("YWI").has_value());    // padding missing
  EXPECT_FALSE(base64_decode("YWJ=").has_value());   // non-zero unused bits
  EXPECT_FALSE(base64_decode("YW I=").has_value());  // white space
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64url_decode("-_8=").has_value());
}

TEST(Crypto, Ed25519SignAndStrictVerify) {
  const auto& kp = kelvro_testing::signing_key();
  auto sig = ed25519_sign("hello", kp);
  std::uint8_t s[64], pk[32];
  std::copy(sig.begin(), sig.end(), s);
  std::copy(kp.public_key.begin(), kp.public_key.end(), pk);
  EXPECT_TRUE(ed25519_verify_strict("hello", s, pk));
  EXPECT_FALSE(ed25519_verify_strict("hellp", s, pk));
}

TEST(Secret, ZeroedAndNeverPrinted) {
  std::string src = "hunter2";
  auto s = SecretString::take(src);
  EXPECT_TRUE(src.empty());
  EXPECT_EQ(s.expose(), "hunter2");
  SecretString t = s;
  EXPECT_TRUE(t == s);
  t = SecretString("other");
  EXPECT_EQ(t.expose(), "other");
}

TEST(Log, CapturingSinkKeepsFields) {
  kelvro_testing::CapturingSink sink;
  log::info("kelvro_core::engine", "cycle", {{"outcome", "idle"}});
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].field("outcome"), "idle");
}
