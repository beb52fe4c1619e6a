// The signed artifact document, its content hash and the error vocabulary of
// its verification.
//
// An artifact is identified by the SHA-256 of the exact payload bytes that
// were signed; the document is never re-serialised before hashing.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/decimal.hpp"
#include "base/src/result.hpp"
#include "base/src/time.hpp"

namespace kelvro_artifact {

using kelvro_base::CalendarDate;
using kelvro_base::Decimal;
using kelvro_base::Result;
using kelvro_base::Timestamp;

// One failed verification rule. Each kind has one fixed display text; the
// fields used by a kind are listed next to it.
struct VerifyError {
  enum class Kind {
    BadSignature,              // -
    Schema,                    // parser_error
    UnsupportedSchemaVersion,  // found
    EmptyHoldings,             // -
    EmptySymbol,               // -
    DuplicateSymbol,           // symbol
    NonPositiveWeight,         // symbol
    WeightSum,                 // sum
    MalformedPrevHash,         // text
    ChainMismatch,             // local_anchor, declared
    MissingPrevHash,           // -
    Rollback,                  // effective_from, last_executed
    NotYetEffective,           // effective_from
    AsOfAfterEffective,        // as_of, effective_from
    AsOfTooOld,                // days, as_of, effective_from
    StrategyMismatch,          // requested_strategy, found_strategy
  };

  static constexpr std::uint32_t kSupportedSchemaVersion = 1;
  static constexpr std::int64_t kAllowedStaleDays = 1;

  Kind kind = Kind::BadSignature;
  std::string parser_error;
  std::uint32_t found = 0;
  std::string symbol;
  Decimal sum;
  std::string text;
  std::string local_anchor;
  std::string declared;
  CalendarDate effective_from;
  CalendarDate last_executed;
  CalendarDate as_of;
  std::int64_t days = 0;
  std::string requested_strategy;
  std::string found_strategy;

  static VerifyError bad_signature();
  static VerifyError schema(std::string parser_error);
  static VerifyError unsupported_schema_version(std::uint32_t found);
  static VerifyError empty_holdings();
  static VerifyError empty_symbol();
  static VerifyError duplicate_symbol(std::string symbol);
  static VerifyError non_positive_weight(std::string symbol);
  static VerifyError weight_sum(Decimal sum);
  static VerifyError malformed_prev_hash(std::string text);
  static VerifyError chain_mismatch(std::string local_anchor, std::string declared);
  static VerifyError missing_prev_hash();
  static VerifyError rollback(CalendarDate effective_from, CalendarDate last_executed);
  static VerifyError not_yet_effective(CalendarDate effective_from);
  static VerifyError as_of_after_effective(CalendarDate as_of, CalendarDate effective_from);
  static VerifyError as_of_too_old(std::int64_t days, CalendarDate as_of,
                                   CalendarDate effective_from);
  // A genuine artifact of another strategy than the one asked for: the
  // server (or something between) answered with the wrong document.
  static VerifyError strategy_mismatch(std::string requested, std::string found);

  // The fixed Korean text shown to the user.
  std::string display() const;

  // Same kind and same carried values (a weight sum compares with its scale).
  friend bool operator==(const VerifyError& a, const VerifyError& b);
};

// "sha256:" followed by 64 hexadecimal digits. Compared as text, exactly: no
// case folding anywhere.
class ArtifactHash {
 public:
  static constexpr std::string_view kPrefix = "sha256:";
  static constexpr std::size_t kTextLength = 71;

  // "sha256:" + lower-case hex SHA-256 of the bytes exactly as delivered.
  static ArtifactHash of_payload(std::string_view payload);
  // Accepts exactly 71 bytes: "sha256:" then 64 digits 0-9, a-f or A-F; the
  // text is kept unchanged. Anything else is MalformedPrevHash with the text.
  static Result<ArtifactHash, VerifyError> parse(std::string_view text);

  const std::string& text() const { return text_; }
  const std::string& display() const { return text_; }

  friend bool operator==(const ArtifactHash&, const ArtifactHash&) = default;
  friend auto operator<=>(const ArtifactHash&, const ArtifactHash&) = default;

 private:
  explicit ArtifactHash(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One target of the model portfolio.
struct HoldingsEntry {
  std::string symbol;
  Decimal target_weight;
  friend bool operator==(const HoldingsEntry& a, const HoldingsEntry& b) {
    return a.symbol == b.symbol && a.target_weight.identical(b.target_weight);
  }
};

// The signed document, version 1.
struct ArtifactV1 {
  std::uint32_t schema_version = 0;
  std::string strategy_id;
  CalendarDate as_of;
  CalendarDate effective_from;
  std::vector<HoldingsEntry> holdings;  // document order
  Timestamp generated_at{};             // converted to UTC
  // Declared predecessor, as written; absent and null both mean none. Its
  // form is checked by verification, not by the document parser.
  std::optional<std::string> prev_artifact_hash;
};

// Parses payload bytes as an ArtifactV1: a JSON object with exactly the
// known members, required members present with the right types, dates and
// timestamp well formed, weights given as plain decimal strings. The error is
// a short English description naming the offending member.
Result<ArtifactV1, std::string> parse_artifact_v1(std::string_view payload);

// What the signal client delivers: the exact signed bytes and the signature.
struct UnverifiedArtifact {
  std::string payload;
  std::array<std::uint8_t, 64> signature{};
};

// A document that passed every verification rule, with its hash.
struct VerifiedArtifact {
  ArtifactV1 artifact;
  ArtifactHash hash;
};

}  // namespace kelvro_artifact
