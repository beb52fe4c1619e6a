/*
 * Checks how payload bytes become an artifact hash and how hash text is read back. of_payload is
 * held against fixed SHA-256 digests, and parse must give an equal value for the same digest as
 * text. parse judges the form and keeps the spelling, while parse_artifact_v1 takes even a
 * prev_artifact_hash that is no hash at all and leaves its form to a later check.
 */
#include <gtest/gtest.h>

#include "artifact/src/schema.hpp"

using namespace kelvro_artifact;

TEST(ArtifactHash, IsSha256OfTheExactBytesInLowerCase) {
  EXPECT_EQ(ArtifactHash::of_payload("abc").text(),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ArtifactHash::of_payload("").text(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // These 56 bytes leave no room for the padding byte and the 8-byte length (56 + 1 + 8 = 65), so
  // the digest needs a second 64-byte block.
  EXPECT_EQ(ArtifactHash::of_payload("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                .display(),
            "sha256:248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Embedded NUL bytes are part of the payload.
  EXPECT_NE(ArtifactHash::of_payload(std::string("a\0b", 3)), ArtifactHash::of_payload("a"));
}

TEST(ArtifactHash, ParseAcceptsExactlyTheHashForm) {
  const std::string digits = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto lower = ArtifactHash::parse("sha256:" + digits);
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(*lower, ArtifactHash::of_payload("abc"));
  auto up = ArtifactHash::parse("sha256:" + upper);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->text(), "sha256:" + upper);  // kept as written
  EXPECT_NE(*up, *lower);                    // no case folding

  // A good text has 7 + 64 = 71 bytes. Many entries have that length too, so a length check alone
  // would let them through: 62 digits plus a two-byte character, or 63 zeros plus a NUL.
  const std::vector<std::string> refused = {
      "",
      "sha256:",
      "sha256:" + digits.substr(0, 63),
      "sha256:" + digits + "0",
      "SHA256:" + digits,
      "Sha256:" + digits,
      "sha512:" + digits,
      "sha256:" + digits.substr(0, 63) + "g",
      "sha256:" + digits.substr(0, 63) + " ",
      " sha256:" + digits.substr(0, 63),
      "sha256:" + digits.substr(0, 62) + "\xc3\xa9",  // 71 bytes, non-ASCII
      "sha256-" + digits,
      digits + "0000000",
      std::string("sha256:") + std::string(63, '0') + std::string(1, '\0'),
  };
  for (const auto& t : refused) {
    auto r = ArtifactHash::parse(t);
    // Stops the test before error() is read from a result that holds a hash.
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error(), VerifyError::malformed_prev_hash(t));
    EXPECT_EQ(r.error().display(), "prev_artifact_hash 형식 오류: " + t);
  }
}

TEST(ArtifactV1, ParsesOptionalPredecessorForms) {
  const std::string base =
      R"({"schema_version":1,"strategy_id":"s","as_of":"2026-01-01","effective_from":"2026-01-01",)"
      R"("holdings":[{"symbol":"A","target_weight":"1"}],"generated_at":"2026-01-01T00:00:00Z")";
  // base has no closing brace, so each variant appends its own ending.
  auto absent = parse_artifact_v1(base + "}");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->prev_artifact_hash.has_value());
  auto null = parse_artifact_v1(base + R"(,"prev_artifact_hash":null})");
  ASSERT_TRUE(null.has_value()) << null.error();
  EXPECT_FALSE(null->prev_artifact_hash.has_value());
  // The document parser keeps the text as written; its form is a later rule.
  auto text = parse_artifact_v1(base + R"(,"prev_artifact_hash":"anything"})");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text->prev_artifact_hash, "anything");
}
