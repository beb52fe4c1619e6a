/*
 * Turns payload bytes into an ArtifactV1, makes and parses the sha256 text that identifies an
 * artifact, and builds, compares and words verification errors. parse_artifact_v1 reads the JSON,
 * from_json checks the members in a fixed order and passes each holdings entry to holding, and the
 * first failure ends the parse with an English message. verify() wraps that message in
 * VerifyError::schema. Parsing settles only presence, type and form; supported version, duplicate
 * symbols, weight sum and date order are left to verify(). No state is kept between calls.
 */
#include "artifact/src/schema.hpp"

#include <limits>

#include "base/src/crypto.hpp"
#include "base/src/json.hpp"

namespace kelvro_artifact {

namespace {

using kelvro_base::fail;
using kelvro_base::Json;

// Outside text quoted in an error message: valid UTF-8 (bad bytes become
// U+FFFD) and at most about kMax bytes, so a hostile payload cannot make the
// message huge or unprintable.
std::string excerpt(std::string_view s, std::size_t max = 64) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Tested before each append, so the output can pass max by a few bytes: with max 64, 63 bytes
    // plus a 4-byte character plus the 3-byte ellipsis give 70. Input of exactly 64 ASCII bytes
    // ends the loop first and gets no ellipsis.
    if (out.size() >= max) {
      out += "…";
      break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte's high bits: 0xEC >> 4 is 0xE, hence 3. Continuation
    // bytes (0x80 to 0xBF) and 0xF8 upwards give 0 and are replaced below.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    // The length test must come before the loop: it keeps s[i + k] inside the view when the text
    // ends in the middle of a character.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 1 && c < 0x20) {
      out += '?';  // control characters stay out of messages
      i += 1;
    } else if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so the next is tried as a lead byte of its own: "\xff\xfe"
      // becomes two U+FFFD, and a good character after a bad byte survives.
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

// `field` is inserted unshortened, which suits the callers here: they pass fixed member names or a
// "holdings[i]" path, not text from the payload.
std::string type_error(std::string_view field, std::string_view expected, const Json& v) {
  return "invalid type for `" + std::string(field) + "`: expected " + std::string(expected) +
         ", found " + std::string(kelvro_base::json_type_name(v));
}

// Precondition: the member exists. from_json tests the required names first, so at() finds it.
Result<CalendarDate, std::string> date_member(const Json& obj, std::string_view field) {
  const Json& v = obj.at(std::string(field));
  if (!v.is_string()) return fail(type_error(field, "a date string", v));
  const auto& s = v.get_ref<const std::string&>();
  auto d = CalendarDate::parse(s);
  if (!d) return fail("invalid date for `" + std::string(field) + "`: `" + excerpt(s) + "`");
  return *d;
}

// Checks one entry in the order map, unknown member, missing member, types, so an entry with both
// a stray and a missing member reports the stray one. Empty or repeated symbols and zero or
// negative weights are not judged here; verify() reports them under their own kinds.
Result<HoldingsEntry, std::string> holding(const Json& v, std::size_t index) {
  std::string where = "holdings[" + std::to_string(index) + "]";
  if (!v.is_object()) return fail(type_error(where, "a map", v));
  if (auto unknown = kelvro_base::first_unknown_member(v, {"symbol", "target_weight"}))
    return fail("unknown field `" + excerpt(*unknown) + "` in " + where);
  for (const char* f : {"symbol", "target_weight"})
    if (!v.contains(f)) return fail("missing field `" + std::string(f) + "` in " + where);
  const Json& sym = v.at("symbol");
  if (!sym.is_string()) return fail(type_error(where + ".symbol", "a string", sym));
  const Json& w = v.at("target_weight");
  // A JSON number such as 0.5 is refused: taking text keeps the weight out of binary floating
  // point, so the later sum works on the digits as written.
  if (!w.is_string()) return fail(type_error(where + ".target_weight", "a decimal string", w));
  const auto& wt = w.get_ref<const std::string&>();
  auto d = Decimal::parse(wt);
  if (!d)
    return fail("invalid decimal for `" + where + ".target_weight`: `" + excerpt(wt) + "` (" +
                std::string(kelvro_base::display(d.error())) + ")");
  return HoldingsEntry{sym.get<std::string>(), *d};
}

// Unknown members are reported before missing ones. A document with schema_version 2 and only the
// members below parses and is refused by verify() as an unsupported version; with an extra member
// it already fails here as a schema error.
Result<ArtifactV1, std::string> from_json(const Json& doc) {
  if (!doc.is_object()) return fail(type_error("artifact", "a map", doc));
  if (auto unknown = kelvro_base::first_unknown_member(
          doc, {"schema_version", "strategy_id", "as_of", "effective_from", "holdings",
                "generated_at", "prev_artifact_hash"}))
    return fail("unknown field `" + excerpt(*unknown) + "`");
  // prev_artifact_hash is in the known list but not in this one, which is what makes it optional.
  for (const char* f :
       {"schema_version", "strategy_id", "as_of", "effective_from", "holdings", "generated_at"})
    if (!doc.contains(f)) return fail("missing field `" + std::string(f) + "`");

  ArtifactV1 a;
  const Json& ver = doc.at("schema_version");
  // The unsigned test comes first, so -1, 1.0 and "1" never reach the range comparison. 4294967296
  // is unsigned but one above the u32 maximum; it is refused here instead of wrapping to 0 in the
  // cast below.
  if (!ver.is_number_unsigned() ||
      ver.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return fail(type_error("schema_version", "u32", ver) +
                (ver.is_number() ? " out of range" : ""));
  a.schema_version = static_cast<std::uint32_t>(ver.get<std::uint64_t>());

  const Json& sid = doc.at("strategy_id");
  if (!sid.is_string()) return fail(type_error("strategy_id", "a string", sid));
  a.strategy_id = sid.get<std::string>();

  auto as_of = date_member(doc, "as_of");
  if (!as_of) return fail(as_of.error());
  a.as_of = *as_of;
  auto eff = date_member(doc, "effective_from");
  if (!eff) return fail(eff.error());
  a.effective_from = *eff;

  const Json& hs = doc.at("holdings");
  if (!hs.is_array()) return fail(type_error("holdings", "a sequence", hs));
  a.holdings.reserve(hs.size());
  // Entries keep document order, on which verify() relies to name the first offending symbol. An
  // empty array passes here and becomes EmptyHoldings there.
  for (std::size_t i = 0; i < hs.size(); ++i) {
    auto h = holding(hs[i], i);
    if (!h) return fail(h.error());
    a.holdings.push_back(std::move(*h));
  }

  // Required and checked for form, but verify() compares it with nothing; the date rules use as_of
  // and effective_from.
  const Json& gen = doc.at("generated_at");
  if (!gen.is_string()) return fail(type_error("generated_at", "a timestamp string", gen));
  const auto& gs = gen.get_ref<const std::string&>();
  auto ts = kelvro_base::parse_rfc3339(gs);
  if (!ts) return fail("invalid timestamp for `generated_at`: `" + excerpt(gs) + "`");
  a.generated_at = *ts;

  // A string is stored even when it is no hash, so that verify() can report MalformedPrevHash
  // instead of a general schema error.
  if (doc.contains("prev_artifact_hash")) {
    const Json& p = doc.at("prev_artifact_hash");
    if (p.is_string())
      a.prev_artifact_hash = p.get<std::string>();
    else if (!p.is_null())
      return fail(type_error("prev_artifact_hash", "a string or null", p));
  }
  return a;
}

}  // namespace

Result<ArtifactV1, std::string> parse_artifact_v1(std::string_view payload) {
  auto doc = kelvro_base::parse_json(payload);
  // Parser messages may quote the payload, so they are cut too, with a wider limit: at most 246
  // bytes by the arithmetic in excerpt.
  if (!doc) return fail(excerpt(doc.error(), 240));
  try {
    return from_json(*doc);
  } catch (const std::exception& e) {
    // The checks above guard every access; this only keeps a library
    // exception from crossing the module boundary.
    return fail(std::string("invalid document: ") + excerpt(e.what(), 240));
  }
}

// The 7-byte prefix and the 64 digits of a 32-byte digest make 71 bytes, the kTextLength that
// parse demands.
ArtifactHash ArtifactHash::of_payload(std::string_view payload) {
  return ArtifactHash(std::string(kPrefix) + kelvro_base::to_hex(kelvro_base::sha256(payload)));
}

// Digits keep their case and hashes compare as text, so an upper-case spelling of a lower-case
// anchor parses here but then fails verify() with ChainMismatch.
Result<ArtifactHash, VerifyError> ArtifactHash::parse(std::string_view text) {
  bool ok = text.size() == kTextLength && text.substr(0, kPrefix.size()) == kPrefix;
  for (std::size_t i = kPrefix.size(); ok && i < text.size(); ++i) {
    char c = text[i];
    // Explicit ranges give the same answer in every locale and for negative char values, unlike
    // isxdigit.
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  if (!ok) return fail(VerifyError::malformed_prev_hash(std::string(text)));
  return ArtifactHash(std::string(text));
}

// ---- VerifyError ----

namespace {
// Fields a kind does not use keep their defaults. operator== depends on this, since it compares
// all fields whatever the kind.
VerifyError of_kind(VerifyError::Kind k) {
  VerifyError e;
  e.kind = k;
  return e;
}
}  // namespace

using K = VerifyError::Kind;

VerifyError VerifyError::bad_signature() { return of_kind(K::BadSignature); }
VerifyError VerifyError::schema(std::string parser_error) {
  auto e = of_kind(K::Schema);
  e.parser_error = std::move(parser_error);
  return e;
}
VerifyError VerifyError::unsupported_schema_version(std::uint32_t found) {
  auto e = of_kind(K::UnsupportedSchemaVersion);
  e.found = found;
  return e;
}
VerifyError VerifyError::empty_holdings() { return of_kind(K::EmptyHoldings); }
VerifyError VerifyError::empty_symbol() { return of_kind(K::EmptySymbol); }
VerifyError VerifyError::duplicate_symbol(std::string symbol) {
  auto e = of_kind(K::DuplicateSymbol);
  e.symbol = std::move(symbol);
  return e;
}
VerifyError VerifyError::non_positive_weight(std::string symbol) {
  auto e = of_kind(K::NonPositiveWeight);
  e.symbol = std::move(symbol);
  return e;
}
// The sum keeps its scale: 20000 weights of 0.0000001 are reported as 0.0020000. If the addition
// overflows, verify() passes the largest representable value instead.
VerifyError VerifyError::weight_sum(Decimal sum) {
  auto e = of_kind(K::WeightSum);
  e.sum = sum;
  return e;
}
VerifyError VerifyError::malformed_prev_hash(std::string text) {
  auto e = of_kind(K::MalformedPrevHash);
  e.text = std::move(text);
  return e;
}
// Both arguments are strings, so the compiler cannot catch a swap: the local anchor comes first,
// although display() prints the declared hash first.
VerifyError VerifyError::chain_mismatch(std::string local_anchor, std::string declared) {
  auto e = of_kind(K::ChainMismatch);
  e.local_anchor = std::move(local_anchor);
  e.declared = std::move(declared);
  return e;
}
VerifyError VerifyError::missing_prev_hash() { return of_kind(K::MissingPrevHash); }
VerifyError VerifyError::rollback(CalendarDate effective_from, CalendarDate last_executed) {
  auto e = of_kind(K::Rollback);
  e.effective_from = effective_from;
  e.last_executed = last_executed;
  return e;
}
VerifyError VerifyError::not_yet_effective(CalendarDate effective_from) {
  auto e = of_kind(K::NotYetEffective);
  e.effective_from = effective_from;
  return e;
}
// Here as_of comes first, while rollback takes effective_from first; both are CalendarDate, so a
// swap compiles and merely words the message wrongly.
VerifyError VerifyError::as_of_after_effective(CalendarDate as_of, CalendarDate effective_from) {
  auto e = of_kind(K::AsOfAfterEffective);
  e.as_of = as_of;
  e.effective_from = effective_from;
  return e;
}
// `days` is effective_from minus as_of in whole days. With as_of on the 10th and effective_from on
// the 12th, verify() gets 172800 seconds, reaches its limit and passes 2; a gap of one day is
// accepted.
VerifyError VerifyError::as_of_too_old(std::int64_t days, CalendarDate as_of,
                                       CalendarDate effective_from) {
  auto e = of_kind(K::AsOfTooOld);
  e.days = days;
  e.as_of = as_of;
  e.effective_from = effective_from;
  return e;
}

VerifyError VerifyError::strategy_mismatch(std::string requested, std::string found) {
  auto e = of_kind(K::StrategyMismatch);
  e.requested_strategy = std::move(requested);
  e.found_strategy = std::move(found);
  return e;
}

std::string VerifyError::display() const {
  // No default label, so a compiler that warns about unhandled enumerators can point out a new
  // Kind without a text.
  switch (kind) {
    case K::BadSignature:
      return "아티팩트 서명 검증 실패 (A1)";
    case K::Schema:
      return "아티팩트 JSON이 v1 스키마와 불일치: " + parser_error;
    case K::UnsupportedSchemaVersion:
      return "지원하지 않는 schema_version " + std::to_string(found) +
             " (지원: " + std::to_string(kSupportedSchemaVersion) + ")";
    case K::EmptyHoldings:
      return "holdings가 비어 있음 (A5)";
    case K::EmptySymbol:
      return "심볼이 빈 문자열 (A5)";
    case K::DuplicateSymbol:
      return "중복 심볼 " + symbol + " (A5)";
    case K::NonPositiveWeight:
      return symbol + " 비중이 0 이하 (A4)";
    case K::WeightSum:
      // The tolerance is spelled out in this text, so a change to weight_sum_tolerance() has to be
      // repeated here.
      return "비중 합 " + sum.to_string() + " ≠ 1 ± 0.0001 (A4)";
    case K::MalformedPrevHash:
      return "prev_artifact_hash 형식 오류: " + text;
    case K::ChainMismatch:
      return "체인 불일치 — 선언 " + declared + ", 로컬 앵커 " + local_anchor + " (A6)";
    case K::MissingPrevHash:
      return "로컬 앵커가 있는데 prev_artifact_hash가 없음 (A6)";
    case K::Rollback:
      return "effective_from " + effective_from.to_string() + "가 마지막 실행일 " +
             last_executed.to_string() + "보다 과거임 — 롤백 거부 (A6)";
    case K::NotYetEffective:
      return "effective_from " + effective_from.to_string() + " 미도래 — 보류(IDLE) (A3)";
    case K::AsOfAfterEffective:
      return "as_of " + as_of.to_string() + "가 effective_from " + effective_from.to_string() +
             "보다 뒤임 (A7)";
    case K::AsOfTooOld:
      // The allowance printed comes from kAllowedStaleDays, but verify() tests against 172800
      // seconds, the first whole-day gap above one day. The two must change together.
      return "as_of " + as_of.to_string() + "가 effective_from " + effective_from.to_string() +
             "보다 " + std::to_string(days) +
             "일 오래됨 (허용: " + std::to_string(kAllowedStaleDays) + "일, A7)";
    case K::StrategyMismatch:
      return "요청한 전략 " + requested_strategy + "이 아닌 전략 " + found_strategy +
             "의 아티팩트 — 실행 거부";
  }
  // Reached only when kind holds no listed enumerator; without it control would run off the end of
  // a non-void function.
  return "아티팩트 검증 실패";
}

// A field added to VerifyError must be added here as well, or errors that differ only in it
// compare equal. identical() makes 0.002 and 0.0020000 different sums.
bool operator==(const VerifyError& a, const VerifyError& b) {
  return a.kind == b.kind && a.parser_error == b.parser_error && a.found == b.found &&
         a.symbol == b.symbol && a.sum.identical(b.sum) && a.text == b.text &&
         a.local_anchor == b.local_anchor && a.declared == b.declared &&
         a.effective_from == b.effective_from && a.last_executed == b.last_executed &&
         a.as_of == b.as_of && a.days == b.days && a.requested_strategy == b.requested_strategy &&
         a.found_strategy == b.found_strategy;
}

}  // namespace kelvro_artifact
