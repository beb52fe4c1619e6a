// Error reports and feedback: identifiers, the scrubbing of free text, the
// exact JSON of both records, the gate driven by a test clock, and delivery to
// the signal service stand-in and to scripted answers.
#include "app/core/src/report.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/src/http.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/scripted_http.hpp"

namespace {

using namespace std::chrono_literals;
using kelvro_core::report::ClientErrorReport;
using kelvro_core::report::FeedbackReport;
using kelvro_core::report::GateDecision;
using kelvro_core::report::RandomSource;
using kelvro_core::report::ReportError;
using kelvro_core::report::ReportGate;
using kelvro_core::report::scrub;
using kelvro_signal_sim::Fault;
using kelvro_signal_sim::SignalSim;

// Hands out the given bytes in turn, starting over at the end.
class FixedRandom final : public RandomSource {
 public:
  // The list must hold at least one byte, because fill takes its index modulo the size.
  explicit FixedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::uint8_t* out, std::size_t n) override {
    // The position carries over from one call to the next, so two ids drawn from one source
    // continue through the list instead of both starting at its first byte. A request longer than
    // the list wraps round.
    for (std::size_t i = 0; i < n; ++i) out[i] = bytes_[next_++ % bytes_.size()];
  }

 private:
  std::vector<std::uint8_t> bytes_;
  // Total bytes handed out so far; it is reduced modulo the list size only when a byte is read.
  std::size_t next_ = 0;
};

// The count is in copies, not characters: repeat("ab ", 500) is 1500 characters long.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Unicode scalar values in valid UTF-8.
std::size_t scalar_count(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx, so counting the bytes that do not match it counts
  // the lead bytes, one for each character. The three bytes of 가 (EA B0 80) count once.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An empty string passes, so the tests check the length of an id separately.
bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// --- identifiers -------------------------------------------------------------

TEST(ReportIds, RandomHexWritesEachByteAsTwoLowerCaseDigitsInOrder) {
  // The bytes include 0x00 and 0x0f, which would come out too short if the leading zero of a byte
  // were dropped.
  FixedRandom rng({0x00, 0x0f, 0xa0, 0xff, 0x5c});
  EXPECT_EQ(kelvro_core::report::random_hex(5, rng), "000fa0ff5c");
  EXPECT_EQ(kelvro_core::report::random_hex(0, rng), "");
  FixedRandom again({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  // An install id takes sixteen bytes, so the eight given here go round twice and the text repeats
  // after sixteen digits.
  EXPECT_EQ(kelvro_core::report::new_install_id(again), "0123456789abcdef0123456789abcdef");
}

// Uses the overloads without a source argument, so no fixed value can be expected: only the
// length, the alphabet and the absence of repeats are checked.
TEST(ReportIds, SystemSourceGivesFreshLowerCaseIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id = kelvro_core::report::new_install_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(lower_hex(id)) << id;
    seen.insert(id);
    std::string trace = kelvro_core::report::random_hex(4);
    EXPECT_EQ(trace.size(), 8u);
    EXPECT_TRUE(lower_hex(trace)) << trace;
  }
  // A set drops equal entries, so twenty left after twenty draws means that no id came up twice.
  // The shorter traces are checked for their form only.
  EXPECT_EQ(seen.size(), 20u);
}

// --- scrub -----------------------------------------------------------------------

struct ScrubCase {
  // Printed when the case fails, since the inputs alone can be hard to tell apart.
  const char* name;
  std::string in;
  std::string out;
};

// Uses EXPECT, not ASSERT, so one failing case does not hide the ones after it.
void expect_scrubs(const std::vector<ScrubCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.name;
}

TEST(Scrub, BearerTokens) {
  // The word matches in any letter case and needs no boundary on its left, but at least one white
  // space character must follow it. Word and white space are copied as they stand, then everything
  // up to the next white space is replaced. An empty token at the end of the text still gets the
  // marker, so "token: bearer " grows by "[redacted]".
  expect_scrubs({
      {"header", "Authorization: Bearer abc.def-ghi rest", "Authorization: Bearer [redacted] rest"},
      {"upper case kept", "BEARER tok", "BEARER [redacted]"},
      {"mixed case, tab ends the token", "bEaReR x,y\tafter", "bEaReR [redacted]\tafter"},
      {"no space after the word", "bearer", "bearer"},
      {"word glued to text", "bearertoken here", "bearertoken here"},
      // Any run of white space is the separator, kept as it was.
      {"tab instead of space", "Bearer\tabc next", "Bearer\t[redacted] next"},
      {"two spaces", "bearer  two three", "bearer  [redacted] three"},
      {"space and tab", "Authorization: Bearer \t tok x", "Authorization: Bearer \t [redacted] x"},
      {"newline after the word", "bearer\nsecret rest", "bearer\n[redacted] rest"},
      {"no-break space", "bearer\u00A0tok x", "bearer\u00A0[redacted] x"},
      {"only white space to the end", "token: bearer \t ", "token: bearer \t [redacted]"},
      {"at the end: empty token", "token: bearer ", "token: bearer [redacted]"},
      {"two tokens", "bearer a and bearer b", "bearer [redacted] and bearer [redacted]"},
      // The search goes on after the skipped token, not inside it.
      {"word inside the token", "Bearer xbearer y", "Bearer [redacted] y"},
      {"inside a word", "Xbearer abc", "Xbearer [redacted]"},
      {"token of Korean letters", "bearer 토큰값 다음", "bearer [redacted] 다음"},
      {"newline ends the token", "bearer a\nb", "bearer [redacted]\nb"},
  });
}

TEST(Scrub, BearerTokenEndsAtUnicodeWhiteSpaceOnly) {
  // Every character with the White_Space property ends a token ...
  for (const char* ws : {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000",
                         "\u2005", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"}) {
    // The character sits directly between token and "after". If it were not recognised as white
    // space, "after" would be swallowed with the token and the comparison would fail.
    EXPECT_EQ(scrub(std::string("Bearer tok") + ws + "after"),
              std::string("Bearer [redacted]") + ws + "after")
        << "white space " << ws;
  }
  // ... and look-alikes without it do not.
  for (const char* other : {"\u200B", "\u2060", "\uFEFF", "\u180E", "\u00AD", "\u3164"}) {
    // Here "after" belongs to the token, so the redaction runs on to the plain space before "end"
    // and takes the look-alike with it.
    EXPECT_EQ(scrub(std::string("Bearer tok") + other + "after end"), "Bearer [redacted] end")
        << "not white space " << other;
  }
}

TEST(Scrub, HomeDirectories) {
  // The prefix is matched with its exact case, and the user segment reaches to the next separator
  // or the end of the text. A space does not end it, so "/home/bob and more" loses the words after
  // the name too. An empty segment is left alone. Only %2F and %5C, in either letter case, are
  // decoded, so the result shows plain separators while "%20" and a cut-off "%2" stay as they are.
  expect_scrubs({
      {"mac user", "at /Users/alice/Library/x.log", "at /Users/~/Library/x.log"},
      {"user at the end", "open /Users/alice", "open /Users/~"},
      {"empty user", "/Users//x", "/Users//x"},
      {"lower-case letter", "/users/alice/x", "/users/alice/x"},
      {"linux user", "/home/bob/.config/kelvro", "/home/~/.config/kelvro"},
      {"windows user", "C:\\Users\\carol\\AppData\\x", "C:\\Users\\~\\AppData\\x"},
      {"windows lower case", "c:\\users\\carol\\x", "c:\\users\\carol\\x"},
      {"windows with slashes", "C:/Users/carol/x", "C:/Users/~/x"},
      {"two paths", "/Users/a/x and /home/b/y", "/Users/~/x and /home/~/y"},
      // The separator left in place starts the next match.
      {"back to back", "/Users/alice/Users/bob/x", "/Users/~/Users/~/x"},
      {"segment runs to the separator", "/home/bob and more", "/home/~"},
      {"Korean user", "/home/김철수/문서", "/home/~/문서"},
      {"pattern alone", "/home/", "/home/"},
      {"Users inside home", "/home/x/Users/y/z", "/home/~/Users/~/z"},
      // Paths out of URLs: the encoded separators are decoded first.
      {"encoded linux path", "GET /open?f=%2Fhome%2Falice%2Fdoc.txt",
       "GET /open?f=/home/~/doc.txt"},
      {"encoded in lower case", "%2fhome%2falice%2fx", "/home/~/x"},
      {"encoded user at the end", "f=%2FUsers%2Fbob", "f=/Users/~"},
      {"partly encoded", "/home%2Fcarol/x", "/home/~/x"},
      {"encoded windows path", "C:%5CUsers%5Ccarol%5Cx", "C:\\Users\\~\\x"},
      {"other escapes kept", "a%20b%2", "a%20b%2"},
  });
}

TEST(Scrub, LongTokens) {
  // 64 hex digits, the length of a SHA-256 digest. That is twice the redaction threshold, so only
  // the prefix in front can keep it from being redacted.
  const std::string hex64 = repeat("0123456789abcdef", 4);
  // A run is made of ASCII letters, digits and + - / = _ and is replaced from 32 characters on.
  // The equals sign belongs to it, so "key=" disappears along with the forty letters behind it.
  // The slash does too: "/var/lib/" plus 30 letters is one run of 39. Dots, colons and non-ASCII
  // characters split runs, so two halves of 20 on either side of a colon both stay. The exemption
  // for hashes needs exactly "sha256:" directly before the digits.
  expect_scrubs({
      {"31 characters", repeat("a", 31), repeat("a", 31)},
      {"32 characters", repeat("a", 32), "[redacted]"},
      {"in a sentence", "key=" + repeat("Z", 40) + " end", "[redacted] end"},
      {"every token character", "x " + repeat("aZ09+-/=_", 4) + " y", "x [redacted] y"},
      {"artifact hash kept", "sha256:" + hex64, "sha256:" + hex64},
      {"hash in a sentence", "hash sha256:" + hex64 + ".", "hash sha256:" + hex64 + "."},
      {"hash prefix is case-sensitive", "SHA256:" + hex64, "SHA256:[redacted]"},
      {"prefix must be adjacent", "sha256: " + hex64, "sha256: [redacted]"},
      {"dotted web token", repeat("a", 36) + "." + repeat("b", 40) + "." + repeat("c", 43),
       "[redacted].[redacted].[redacted]"},
      {"non-ASCII splits a run", repeat("a", 20) + "é" + repeat("b", 20),
       repeat("a", 20) + "é" + repeat("b", 20)},
      {"run after Korean", "값" + repeat("k", 32) + "값", "값[redacted]값"},
      {"colon splits a run", repeat("a", 20) + ":" + repeat("b", 20),
       repeat("a", 20) + ":" + repeat("b", 20)},
      {"bearer and long token", "Bearer " + repeat("t", 40) + " " + repeat("u", 33),
       "Bearer [redacted] [redacted]"},
      {"long path", "/var/lib/" + repeat("d", 30), "[redacted]"},
  });
}

TEST(Scrub, LengthCapCountsScalarValuesAfterTheOtherSteps) {
  const std::string ga = "가";             // three bytes
  const std::string smile = "\U0001F600";  // four bytes
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The cap is 1500 characters whatever their width in bytes, and it is applied last. In the
  // straddling case, 745 copies of ". " make 1490 characters and "Bearer " brings them to 1497, so
  // just three characters of the marker fit and the text ends in "[re". Cutting first would leave
  // a piece of the token to be redacted and push the result over the cap.
  const std::vector<Case> cases = {
      {"5000 ASCII characters", repeat("ab ", 1667).substr(0, 5000), repeat("ab ", 500)},
      {"exactly 1500", repeat("x ", 750), repeat("x ", 750)},
      {"1501", repeat("x ", 750) + "y", repeat("x ", 750)},
      {"three-byte characters", repeat(ga, 2000), repeat(ga, 1500)},
      {"four-byte characters", repeat(smile, 1501), repeat(smile, 1500)},
      {"mixed widths", repeat("a" + ga + smile, 600), repeat("a" + ga + smile, 500)},
      // A 3000-character token shrinks to ten before the cut.
      {"cut after redaction", repeat("t", 3000) + " " + repeat(ga, 1000),
       "[redacted] " + repeat(ga, 1000)},
      {"bearer token straddling the cap", repeat(". ", 745) + "Bearer abcdefghijkl",
       repeat(". ", 745) + "Bearer [re"},
  };
  for (const auto& c : cases) {
    std::string got = scrub(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    // Checks the limit on its own as well, independently of the expected text in the table.
    EXPECT_LE(scalar_count(got), 1500u) << c.name;
  }
}

TEST(Scrub, BrokenUtf8BecomesReplacementCharacters) {
  // A broken sequence gives one replacement for each longest prefix that could still have become a
  // character. E2 82 is a valid start that was cut off and gives one; E0 80 can never continue,
  // because the byte after E0 must be at least A0, so both bytes give their own. Some literals are
  // split after \xff because a following b or c would be read as part of the hex escape. The NUL
  // case passes a length, as the string would otherwise end at the NUL.
  expect_scrubs({
      {"stray byte",
       "a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"lone continuation", "\x80", "\uFFFD"},
      {"overlong lead", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"truncated at the end", "x\xe2\x82", "x\uFFFD"},
      {"bad second byte", "\xe0\x80z", "\uFFFD\uFFFDz"},
      {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"broken byte inside a token",
       "Bearer ab\xff"
       "cd next",
       "Bearer [redacted] next"},
  });
  // The cap counts the replacements as characters.
  std::string got = scrub(repeat("\xff", 2000));
  // Each bad byte turns into one three-byte character before the cut, so 2000 bytes in give 1500
  // characters, or 4500 bytes, out.
  EXPECT_EQ(got, repeat("\uFFFD", 1500));
}

TEST(Scrub, LeavesOrdinaryTextAlone) {
  // Near misses as well as plain text: a Windows path without a Users folder, a source position
  // with slashes and colons, and Korean text. The empty string must come back empty.
  for (const char* s : {"", "주문 실패: 잔고 부족 (S2·D2)", "connection reset by peer",
                        "panicked at src/main.rs:10:5", "C:\\Program Files\\Kelvro"}) {
    EXPECT_EQ(scrub(s), s);
  }
}

// --- records -----------------------------------------------------------------------

const auto kAt = std::chrono::sys_days{std::chrono::year{2026} / 5 / 20} + 12h + 34min + 56s;

// Compares the constants that go into the records with what the kernel reports, so this test
// passes only on Linux. The system name differs in letter case between the two, whereas the
// architecture must be spelled exactly as uname spells it.
TEST(ReportRecords, BuildTargetIsTheRunningMachine) {
  utsname u{};
  // Stops here on failure, because the fields compared below would only hold their zero initial
  // values.
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(std::string(u.sysname), "Linux");
  EXPECT_EQ(kelvro_core::report::kTargetOs, "linux");
  EXPECT_EQ(std::string(kelvro_core::report::kTargetArch), std::string(u.machine));
}

TEST(ReportRecords, OccurredAtIsUtcWithOffsetAndShortestFraction) {
  using std::chrono::nanoseconds;
  // The fraction has 0, 3, 6 or 9 digits, the fewest of these that lose nothing: 100 ms is written
  // .100 and not .1, and 120 us needs six digits, .000120. The last three offsets move the time of
  // day: 12:34:56 plus 11:25:03 is 23:59:59, and one second more must carry into the next date.
  // The nanosecond entries compile only where the system clock counts in nanoseconds, since a
  // coarser duration does not accept them implicitly.
  const std::vector<std::pair<std::chrono::system_clock::duration, std::string>> cases = {
      {0ns, "2026-05-20T12:34:56+00:00"},
      {123ms, "2026-05-20T12:34:56.123+00:00"},
      {100ms, "2026-05-20T12:34:56.100+00:00"},
      {123456us, "2026-05-20T12:34:56.123456+00:00"},
      {120us, "2026-05-20T12:34:56.000120+00:00"},
      {1ns, "2026-05-20T12:34:56.000000001+00:00"},
      {999999999ns, "2026-05-20T12:34:56.999999999+00:00"},
      {-(12h + 34min + 56s), "2026-05-20T00:00:00+00:00"},
      {11h + 25min + 3s, "2026-05-20T23:59:59+00:00"},
      {11h + 25min + 4s, "2026-05-21T00:00:00+00:00"},
  };
  for (const auto& [offset, want] : cases) {
    EXPECT_EQ(kelvro_core::report::format_occurred_at(kAt + offset), want) << want;
  }
}

TEST(ReportRecords, ClientErrorJsonIsExact) {
  // A trace id takes four bytes, so these spell "deadbeef" in the expected JSON.
  FixedRandom rng({0xde, 0xad, 0xbe, 0xef});
  auto r = ClientErrorReport::make("0123456789abcdef0123456789abcdef", "0.3.7", "startup",
                                   "열기 실패: /home/bob/kelvro.db", rng, kAt + 5ms);
  // Spliced into the expected text because it depends on the machine the tests are built for.
  const std::string arch(kelvro_core::report::kTargetArch);
  // The whole string is compared, so the order of the keys and the absence of spaces are fixed
  // along with the values. The home path in the message is already scrubbed, and the 5 ms added to
  // the time show up as .005.
  EXPECT_EQ(r.to_json(),
            R"({"trace_id":"deadbeef","install_id":"0123456789abcdef0123456789abcdef",)"
            R"("app_version":"0.3.7","os":"linux","arch":")" +
                arch +
                R"(","source":"startup","message":"열기 실패: /home/~/kelvro.db",)"
                R"("occurred_at":"2026-05-20T12:34:56.005+00:00"})");
}

TEST(ReportRecords, ClientErrorScrubsSourceAndMessageAndEscapesJson) {
  FixedRandom rng({1, 2, 3, 4});
  // The source carries a home path and a forty-character run, the message a Windows path, a bearer
  // token, quotes, backslashes and control characters, so scrubbing and JSON escaping are
  // exercised on the same text.
  auto r = ClientErrorReport::make("id", "v", "ui /Users/amy/x " + repeat("s", 40),
                                   "say \"hi\"\\ C:\\Users\\amy\\f\n\t\x01 Bearer tok", rng, kAt);
  EXPECT_EQ(r.source, "ui /Users/~/x [redacted]");
  // The record itself keeps quotes, backslashes and control characters raw; escaping happens only
  // in to_json. Escaping at this stage as well would double it in the output.
  EXPECT_EQ(r.message, "say \"hi\"\\ C:\\Users\\~\\f\n\t\x01 Bearer [redacted]");
  EXPECT_EQ(r.trace_id, "01020304");
  const std::string json = r.to_json();
  EXPECT_NE(json.find(R"("source":"ui /Users/~/x [redacted]")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("message":"say \"hi\"\\ C:\\Users\\~\\f\n\t\u0001 Bearer [redacted]")"),
            std::string::npos)
      << json;
}

TEST(ReportRecords, FeedbackJsonIsExact) {
  FixedRandom rng({0x00, 0x11, 0x22, 0x33});
  // The contact is passed with white space around it and must appear trimmed in the JSON.
  auto r =
      FeedbackReport::make("ffffffffffffffffffffffffffffffff", "0.3.7", "bug", "버튼이 안 눌려요",
                           std::string_view("  me@example.com \n"), rng, kAt);
  const std::string arch(kelvro_core::report::kTargetArch);
  EXPECT_EQ(r.to_json(),
            R"({"trace_id":"00112233","install_id":"ffffffffffffffffffffffffffffffff",)"
            R"("app_version":"0.3.7","os":"linux","arch":")" +
                arch +
                R"(","category":"bug","message":"버튼이 안 눌려요",)"
                R"("contact":"me@example.com","occurred_at":"2026-05-20T12:34:56+00:00"})");
  // A missing contact is written as null and its key stays in place between message and time, so
  // the set of keys does not depend on the input.
  auto none = FeedbackReport::make("i", "v", "inquiry", "m", std::nullopt, rng, kAt);
  EXPECT_NE(none.to_json().find(R"("message":"m","contact":null,"occurred_at")"), std::string::npos)
      << none.to_json();
}

TEST(ReportRecords, FeedbackContactIsTrimmedAndCutButNotScrubbed) {
  const std::string ga = "가";
  struct Case {
    const char* name;
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Order matters here: broken bytes are replaced, Unicode white space is trimmed from both ends,
  // and what is left is cut to 200 characters. Nothing is trimmed after the cut: 199 letters plus
  // " e" are 201 characters, the cut drops the e, and the space stays as the last one. A contact
  // with nothing left after trimming counts as absent. Text that scrub would redact passes through
  // unchanged.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"only spaces", "     ", std::nullopt},
      {"only Unicode white space", "\u3000\t\u00A0\u2028", std::nullopt},
      {"trimmed", " \t a b \r\n", "a b"},
      {"trimmed of Unicode white space", "\u00A0\u3000x\u205F", "x"},
      {"zero-width space is kept", "\u200Bx", "\u200Bx"},
      {"300 characters", repeat("c", 300), repeat("c", 200)},
      {"cut in scalar values", "  " + repeat(ga, 250), repeat(ga, 200)},
      {"cut after trimming", repeat(" ", 50) + repeat("d", 199) + " e", repeat("d", 199) + " "},
      {"not scrubbed", "Bearer tok /Users/amy " + repeat("z", 40),
       "Bearer tok /Users/amy " + repeat("z", 40)},
      {"broken bytes replaced", "a\xff", "a\uFFFD"},
  };
  // One byte is enough, since the source starts over as often as needed; the trace ids do not
  // matter in this test.
  FixedRandom rng({7});
  for (const auto& c : cases) {
    std::optional<std::string_view> in;
    // Filled only when the case has a value, which keeps "absent" and "empty" distinct on the way
    // in. The view points into the table entry, which outlives the call.
    if (c.in) in = *c.in;
    auto r = FeedbackReport::make("i", "v", "bug", "m", in, rng, kAt);
    EXPECT_EQ(r.contact, c.out) << c.name;
  }
}

TEST(ReportRecords, FeedbackCategoryIsTakenAsGivenAndMessageScrubbed) {
  FixedRandom rng({7});
  // The category has a leading space, a home path and a forty-character run, so trimming or
  // scrubbing it would show up in the comparison.
  auto r = FeedbackReport::make("i", "v", " bug /home/x " + repeat("q", 40),
                                "token bearer abc at /home/x/y", std::nullopt, rng, kAt);
  EXPECT_EQ(r.category, " bug /home/x " + repeat("q", 40));
  EXPECT_EQ(r.message, "token bearer [redacted] at /home/~/y");
}

// These overloads get neither a random source nor a time, so make has to supply both.
TEST(ReportRecords, EveryRecordDrawsItsOwnTraceId) {
  auto a = ClientErrorReport::make("i", "v", "s", "m");
  auto b = ClientErrorReport::make("i", "v", "s", "m");
  auto f = FeedbackReport::make("i", "v", "bug", "m", std::nullopt);
  EXPECT_EQ(a.trace_id.size(), 8u);
  EXPECT_TRUE(lower_hex(a.trace_id));
  // Two independent four-byte ids can in principle be equal, with a chance of about one in four
  // thousand million.
  EXPECT_NE(a.trace_id, b.trace_id);
  EXPECT_NE(a.trace_id, f.trace_id);
  EXPECT_EQ(a.os, "linux");
  EXPECT_EQ(f.arch, kelvro_core::report::kTargetArch);
}

// --- gate --------------------------------------------------------------------------

// A test clock: instants are offsets from an arbitrary origin.
const ReportGate::Instant kT0 = ReportGate::Instant{} + 1000h;

// Gives each report a recognisable id, so a duplicate answer shows which earlier report it refers
// to.
std::string id_of(int i) { return "t" + std::to_string(i); }

TEST(ReportGateTest, DuplicateWindowRunsFromTheFirstAdmission) {
  // The instant given here begins the first rate window. The tests pass the time into every call,
  // so nothing waits on a real clock.
  ReportGate gate(kT0);
  // An error repeated every minute: sent once, a duplicate of the first id
  // for ten minutes, then sent again under its new id.
  EXPECT_EQ(gate.decide("ui", "boom", "first", kT0), GateDecision::send());
  // A duplicate does not renew the entry. If it did, an error repeated each minute would never be
  // sent a second time, and the check at 600 s below would fail.
  for (int minute = 1; minute <= 9; ++minute) {
    EXPECT_EQ(gate.decide("ui", "boom", id_of(minute), kT0 + minute * 1min),
              GateDecision::duplicate("first"))
        << minute;
  }
  // One millisecond short of ten minutes is still a duplicate; at exactly 600 s the entry has
  // expired.
  EXPECT_EQ(gate.decide("ui", "boom", "second", kT0 + 599s + 999ms),
            GateDecision::duplicate("first"));
  EXPECT_EQ(gate.decide("ui", "boom", "again", kT0 + 600s), GateDecision::send());
  // Answered with "again", so sending after the expiry stored the new id and a new start time: the
  // entry is now 50 s old, not 650 s.
  EXPECT_EQ(gate.decide("ui", "boom", "x", kT0 + 650s), GateDecision::duplicate("again"));
  EXPECT_EQ(gate.count(), 1u);  // the window was reset at 600 s
  // The expired entry was overwritten under its own key, not joined by a second one.
  EXPECT_EQ(gate.remembered(), 1u);
}

TEST(ReportGateTest, KeyIsSourceAndMessageTogether) {
  ReportGate gate(kT0);
  EXPECT_EQ(gate.decide("ui", "m", "a", kT0), GateDecision::send());
  EXPECT_EQ(gate.decide("panic", "m", "b", kT0), GateDecision::send());
  EXPECT_EQ(gate.decide("ui", "m2", "c", kT0), GateDecision::send());
  // A pair that only joins up to the same text is still different.
  EXPECT_EQ(gate.decide("u", "im", "d", kT0), GateDecision::send());
  // The answer names the id stored for this very pair, although "ui" sent the same message text
  // under the id "a".
  EXPECT_EQ(gate.decide("panic", "m", "e", kT0), GateDecision::duplicate("b"));
}

TEST(ReportGateTest, TwentyFirstDistinctErrorInAMinuteIsDropped) {
  ReportGate gate(kT0);
  // Two seconds apart, so the twentieth report falls at 38 s and all of them share the window that
  // began at kT0.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(gate.decide("ui", "e" + std::to_string(i), id_of(i), kT0 + i * 2s),
              GateDecision::send())
        << i;
  }
  // Still inside the window at 59 s, with its twenty places used up.
  EXPECT_EQ(gate.decide("ui", "e20", "x", kT0 + 59s), GateDecision::rate_limited());
  // Dropping changes nothing.
  EXPECT_EQ(gate.count(), 20u);
  EXPECT_EQ(gate.remembered(), 20u);
  EXPECT_EQ(gate.window_start(), kT0);
  // A repeat of one of the first twenty is still answered with its id.
  EXPECT_EQ(gate.decide("ui", "e3", "y", kT0 + 59s), GateDecision::duplicate(id_of(3)));
  // The window starts again 60 s after it began, not after the last report.
  EXPECT_EQ(gate.decide("ui", "e20", "z", kT0 + 60s), GateDecision::send());
  EXPECT_EQ(gate.window_start(), kT0 + 60s);
  EXPECT_EQ(gate.count(), 1u);
  // A dropped report was not remembered: it was sent now under its new id.
  EXPECT_EQ(gate.decide("ui", "e20", "w", kT0 + 61s), GateDecision::duplicate("z"));
}

TEST(ReportGateTest, DuplicatesDoNotCountAgainstTheRate) {
  ReportGate gate(kT0);
  EXPECT_EQ(gate.decide("ui", "same", "a", kT0), GateDecision::send());
  // Fifty repeats are far more than the limit of twenty, so counting them would block the distinct
  // errors that follow.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(gate.decide("ui", "same", "x", kT0 + 1s), GateDecision::duplicate("a"));
  }
  // Starts at 1 because "same" took the first place; these nineteen bring the count to twenty.
  for (int i = 1; i < 20; ++i) {
    EXPECT_EQ(gate.decide("ui", "e" + std::to_string(i), "y", kT0 + 2s), GateDecision::send()) << i;
  }
  EXPECT_EQ(gate.decide("ui", "one more", "z", kT0 + 3s), GateDecision::rate_limited());
}

TEST(ReportGateTest, FirstReportLongAfterCreationOpensANewWindow) {
  // Created long before the first report: the first report opens a new window.
  ReportGate gate(kT0);
  // The new window begins at the time of this first report, not at a multiple of 60 s after
  // creation. The twenty calls share one instant and fill it.
  for (int i = 0; i < 20; ++i) gate.decide("s", std::to_string(i), "t", kT0 + 10min);
  EXPECT_EQ(gate.window_start(), kT0 + 10min);
  // Distinct from the twenty before it and 59 s into the new window, so it is refused by the rate
  // and not as a duplicate.
  EXPECT_EQ(gate.decide("s", "late", "t", kT0 + 10min + 59s), GateDecision::rate_limited());
}

TEST(ReportGateTest, FullMemoryDropsOldEntriesFirst) {
  ReportGate gate(kT0);
  // 64 distinct errors, one every 100 seconds, over almost two hours.
  for (int i = 0; i < 64; ++i) {
    // At 100 s apart every report opens its own rate window, so the limit plays no part here.
    // Expired entries pile up meanwhile, since cleaning waits until 64 are stored.
    ASSERT_EQ(gate.decide("ui", "e" + std::to_string(i), id_of(i), kT0 + i * 100s),
              GateDecision::send());
  }
  EXPECT_EQ(gate.remembered(), 64u);
  // At 6400 s the entries from 5800 s and before are 600 s old or more and go
  // (5800 s exactly included); 5900..6300 stay.
  EXPECT_EQ(gate.decide("ui", "new", "n", kT0 + 6400s), GateDecision::send());
  // Entry 58 was stored at 5800 s and is exactly 600 s old, so it goes. Entries 59 to 63 stay, and
  // the new one makes six.
  EXPECT_EQ(gate.remembered(), 6u);
  // Stored at 5900 s, so it is 501 s old here and has to have survived the cleaning.
  EXPECT_EQ(gate.decide("ui", "e59", "x", kT0 + 6401s), GateDecision::duplicate(id_of(59)));
}

TEST(ReportGateTest, FullMemoryOfYoungEntriesIsClearedWhole) {
  ReportGate gate(kT0);
  // 64 distinct errors within four minutes, twenty per rate window.
  for (int i = 0; i < 64; ++i) {
    // Integer division puts reports 0 to 19 at 0 s, 20 to 39 at 60 s, 40 to 59 at 120 s and the
    // last four at 180 s, so no window takes more than twenty.
    ASSERT_EQ(gate.decide("ui", "e" + std::to_string(i), id_of(i), kT0 + (i / 20) * 60s),
              GateDecision::send())
        << i;
  }
  EXPECT_EQ(gate.remembered(), 64u);
  // The oldest entry is 240 s old, so dropping expired ones would free nothing. The whole memory
  // is emptied instead, and the new report is stored afterwards, which leaves one entry.
  EXPECT_EQ(gate.decide("ui", "new", "n", kT0 + 240s), GateDecision::send());
  EXPECT_EQ(gate.remembered(), 1u);
  // Forgotten: an old error is sent again at once.
  EXPECT_EQ(gate.decide("ui", "e0", "again", kT0 + 241s), GateDecision::send());
  EXPECT_EQ(gate.decide("ui", "new", "x", kT0 + 242s), GateDecision::duplicate("n"));
}

TEST(ReportGateTest, SixtyThreeEntriesAreNotCleaned) {
  ReportGate gate(kT0);
  // Three reports a minute stay below the rate limit, so all 63 are stored; the last one falls at
  // 1240 s.
  for (int i = 0; i < 63; ++i) gate.decide("ui", "e" + std::to_string(i), id_of(i), kT0 + i * 20s);
  ASSERT_EQ(gate.remembered(), 63u);
  // The 64th is stored although older entries are long expired.
  EXPECT_EQ(gate.decide("ui", "x", "x", kT0 + 2h), GateDecision::send());
  // Cleaning runs only when 64 entries are already there before a new one is added. With 63, all
  // of them expired by now, the new one simply joins them.
  EXPECT_EQ(gate.remembered(), 64u);
}

TEST(ReportGateTest, ExpiredEntryIsReplacedNotDuplicated) {
  ReportGate gate(kT0);
  gate.decide("ui", "m", "old", kT0);
  EXPECT_EQ(gate.decide("ui", "m", "new", kT0 + 11min), GateDecision::send());
  EXPECT_EQ(gate.remembered(), 1u);
  // Twelve minutes after the first report but only one after the second, so the answer shows that
  // the id and the time were both replaced.
  EXPECT_EQ(gate.decide("ui", "m", "x", kT0 + 12min), GateDecision::duplicate("new"));
}

TEST(ReportGateTest, InstantBeforeTheStoredOneCountsAsNoTimePassed) {
  ReportGate gate(kT0 + 1h);
  EXPECT_EQ(gate.decide("ui", "m", "a", kT0 + 1h), GateDecision::send());
  // The clock reads an hour earlier than the stored entry. The age counts as zero, so the entry is
  // neither expired nor ignored.
  EXPECT_EQ(gate.decide("ui", "m", "b", kT0), GateDecision::duplicate("a"));
}

// --- errors --------------------------------------------------------------------------

TEST(ReportErrorTest, DisplayTexts) {
  // Message texts are compared in full, with the detail of the first two kinds placed after the
  // colon and the status kind carrying only its number.
  const std::vector<std::pair<ReportError, std::string>> cases = {
      {ReportError::client_init("no TLS backend"), "HTTP 클라이언트 초기화 실패: no TLS backend"},
      {ReportError::transport("Timeout was reached"), "전송 실패: Timeout was reached"},
      {ReportError::status(404), "서버 응답 HTTP 404"},
      {ReportError::status(500), "서버 응답 HTTP 500"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
  EXPECT_EQ(ReportError::client_init("x").kind(), ReportError::Kind::ClientInit);
  EXPECT_EQ(ReportError::transport("x").kind(), ReportError::Kind::Transport);
  EXPECT_EQ(ReportError::status(1).kind(), ReportError::Kind::Status);
  // Must hold before the next line reads through the same kind of pointer.
  ASSERT_NE(ReportError::status(502).as<ReportError::Status>(), nullptr);
  EXPECT_EQ(ReportError::status(502).as<ReportError::Status>()->status, 502);
}

// --- sending: scripted answers ----------------------------------------------------------

ClientErrorReport sample_error() {
  // The source is created anew on each call, so every sample has the trace id "abcdef01" and the
  // same JSON, and the tests may call this as often as they like.
  FixedRandom rng({0xab, 0xcd, 0xef, 0x01});
  return ClientErrorReport::make("0123456789abcdef0123456789abcdef", "0.3.7", "ui", "실패", rng,
                                 kAt);
}

FeedbackReport sample_feedback() {
  // Gives the trace id "12345678", different from that of the sample error, so the two records
  // cannot be mistaken for each other.
  FixedRandom rng({0x12, 0x34, 0x56, 0x78});
  return FeedbackReport::make("0123456789abcdef0123456789abcdef", "0.3.7", "bug", "의견",
                              std::string_view("me@example.com"), rng, kAt);
}

TEST(ReportSend, PostsTheJsonWithOnlyItsContentType) {
  kelvro_testing::ScriptedHttp http;
  // Answers are used up in the order they were pushed, one for each request. The body is no JSON
  // on purpose: a send is judged by the status and does not parse the answer.
  http.push_status(200, "ignored, not JSON");
  http.push_status(204);
  const auto report = sample_error();
  const auto fb = sample_feedback();
  EXPECT_TRUE(kelvro_core::report::send_client_error(http, "https://signal.example/", report));
  // Three trailing slashes here and one above must both give a single slash before "v1".
  EXPECT_TRUE(kelvro_core::report::send_feedback(http, "https://signal.example///", fb));
  auto seen = http.seen();
  // Stops the test if a request is missing, since the lines below index both.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, "https://signal.example/v1/client-error");
  EXPECT_EQ(seen[0].body, report.to_json());
  EXPECT_EQ(seen[0].header_names, std::vector<std::string>{"Content-Type"});
  EXPECT_EQ(seen[0].authorization, "");
  // Neither call passes a timeout, so this is the default of five seconds.
  EXPECT_EQ(seen[0].timeout, 5000ms);
  EXPECT_EQ(seen[1].url, "https://signal.example/v1/feedback");
  EXPECT_EQ(seen[1].body, fb.to_json());
  EXPECT_EQ(seen[1].header_names, std::vector<std::string>{"Content-Type"});
  EXPECT_EQ(seen[1].timeout, 5000ms);
}

TEST(ReportSend, StatusesOutsideTwoHundredsFail) {
  // The edges are 199 and 300 on the failing side, 200 and 299 on the passing side. Redirects such
  // as 301 count as failures too.
  const std::vector<std::pair<std::uint16_t, bool>> cases = {
      {200, true},  {201, true},  {204, true},  {299, true},  {101, false},
      {199, false}, {300, false}, {301, false}, {400, false}, {404, false},
      {429, false}, {500, false}, {503, false}};
  for (const auto& [status, ok] : cases) {
    kelvro_testing::ScriptedHttp http;
    // Pushed twice because both senders below take one answer each.
    http.push_status(status);
    http.push_status(status);
    auto e = kelvro_core::report::send_client_error(http, "https://s.example", sample_error());
    auto f = kelvro_core::report::send_feedback(http, "https://s.example", sample_feedback());
    EXPECT_EQ(e.has_value(), ok) << status;
    EXPECT_EQ(f.has_value(), ok) << status;
    if (!ok) {
      // The status is carried unchanged in the error, including 101 and 199, which are not error
      // codes themselves.
      EXPECT_EQ(e.error(), ReportError::status(status));
      EXPECT_EQ(f.error(), ReportError::status(status));
    }
  }
}

TEST(ReportSend, FailuresWithoutAnAnswerAreTransport) {
  using kelvro_base::HttpError;
  using kelvro_base::HttpErrorKind;
  kelvro_testing::ScriptedHttp http;
  // The final 0 means that no status was received. Only the text survives into the report error: a
  // timeout and a failed connection both become the transport kind.
  http.push(kelvro_base::fail(HttpError{HttpErrorKind::Timeout, "Timeout was reached", 0}));
  http.push(kelvro_base::fail(HttpError{HttpErrorKind::Connect, "Couldn't connect to server", 0}));
  auto a = kelvro_core::report::send_client_error(http, "https://s.example", sample_error());
  auto b = kelvro_core::report::send_feedback(http, "https://s.example", sample_feedback());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), ReportError::transport("Timeout was reached"));
  EXPECT_EQ(a.error().display(), "전송 실패: Timeout was reached");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), ReportError::transport("Couldn't connect to server"));
}

TEST(ReportSend, BodyThatFailsToReadIsJudgedByItsStatus) {
  using kelvro_base::HttpError;
  using kelvro_base::HttpErrorKind;
  kelvro_testing::ScriptedHttp http;
  // The last field is the status, which had arrived before reading the body failed. With 200 the
  // report counts as delivered although the body was lost; with 503 the error is the status, not
  // "connection reset".
  http.push(kelvro_base::fail(HttpError{HttpErrorKind::TooLarge, "answer too large", 200}));
  http.push(kelvro_base::fail(HttpError{HttpErrorKind::Other, "connection reset", 503}));
  EXPECT_TRUE(kelvro_core::report::send_client_error(http, "https://s.example", sample_error()));
  auto b = kelvro_core::report::send_client_error(http, "https://s.example", sample_error());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), ReportError::status(503));
}

TEST(ReportSend, InsecureUrlIsRefusedBeforeSending) {
  // A plain scheme, a different scheme and text with no scheme at all; each must be turned down by
  // the check of the address.
  for (const char* url : {"http://signal.example", "ftp://signal.example", "not a url"}) {
    kelvro_testing::ScriptedHttp http;
    auto r = kelvro_core::report::send_client_error(http, url, sample_error());
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind(), ReportError::Kind::Transport) << url;
    // The scripted client has seen no request, so the refusal came before it was used and the
    // report never left the process.
    EXPECT_TRUE(http.seen().empty()) << url;
  }
  kelvro_testing::ScriptedHttp http;
  auto r = kelvro_core::report::send_feedback(http, "http://signal.example", sample_feedback());
  ASSERT_FALSE(r);
  // The error carries the shared text for insecure addresses, so this holds even if its wording
  // changes.
  EXPECT_EQ(r.error(), ReportError::transport(std::string(kelvro_base::kUrlInsecureText)));
  EXPECT_TRUE(http.seen().empty());
}

// --- sending: the signal service stand-in -------------------------------------------------

class ReportSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvro_signal_sim::SimOptions o;
    o.populate = false;
    auto s = SignalSim::start(o);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use sim without
    // checking it for null.
    ASSERT_TRUE(s) << s.error();
    sim = std::move(*s);
  }
  // The fixture is built anew for each test, so records and faults from one test do not reach the
  // next.
  std::unique_ptr<SignalSim> sim;
};

TEST_F(ReportSimTest, BothRecordsArriveAsSent) {
  const auto report = sample_error();
  const auto fb = sample_feedback();
  // The production client, made by the call itself.
  ASSERT_TRUE(kelvro_core::report::send_client_error(sim->url(), report));
  ASSERT_TRUE(kelvro_core::report::send_feedback(sim->url(), fb));
  auto errors = sim->client_errors();
  ASSERT_EQ(errors.size(), 1u);
  // Compared byte for byte with the JSON of the record, so nothing is reformatted on the way.
  EXPECT_EQ(errors[0].body, report.to_json());
  EXPECT_EQ(errors[0].content_type, "application/json");
  EXPECT_FALSE(errors[0].had_authorization);
  auto feedback = sim->feedback();
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].body, fb.to_json());
  EXPECT_EQ(feedback[0].content_type, "application/json");
  EXPECT_FALSE(feedback[0].had_authorization);
}

TEST_F(ReportSimTest, TrailingSlashesDoNotDoubleThePath) {
  kelvro_base::CurlHttpClient http;
  ASSERT_TRUE(kelvro_core::report::send_client_error(http, sim->url() + "/", sample_error()));
  ASSERT_TRUE(kelvro_core::report::send_feedback(http, sim->url() + "///", sample_feedback()));
  auto reqs = sim->requests();
  // Both requests must have reached the service before they are indexed, in the order they were
  // sent.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/client-error");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].path, "/v1/feedback");
  // The reports were also stored, so the path was not only received but recognised as the right
  // endpoint.
  EXPECT_EQ(sim->client_errors().size(), 1u);
  EXPECT_EQ(sim->feedback().size(), 1u);
}

TEST_F(ReportSimTest, ErrorStatusesComeBackAsStatus) {
  kelvro_base::CurlHttpClient http;
  for (int status : {404, 500}) {
    // Faults are set per path, so both endpoints need one; the second pass replaces 404 with 500.
    sim->set_fault("/v1/client-error", Fault::with_status(status));
    sim->set_fault("/v1/feedback", Fault::with_status(status));
    auto e = kelvro_core::report::send_client_error(http, sim->url(), sample_error());
    auto f = kelvro_core::report::send_feedback(http, sim->url(), sample_feedback());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), ReportError::status(static_cast<std::uint16_t>(status)));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), "서버 응답 HTTP " + std::to_string(status));
  }
  sim->clear_faults();
  // The same client is used after four failed sends, so an earlier error must not affect a later
  // call.
  EXPECT_TRUE(kelvro_core::report::send_client_error(http, sim->url(), sample_error()));
}

TEST_F(ReportSimTest, SlowServiceTimesOutAsTransport) {
  // The three numbers work together: the service waits 3 s, the call gives up after 300 ms, and
  // the limit of 2 s lies between them. Finishing below it shows that the timeout ended the call
  // and not the late answer, with room left for a slow machine.
  sim->set_fault("/v1/client-error", Fault::with_delay(3s));
  kelvro_base::CurlHttpClient http;
  const auto started = std::chrono::steady_clock::now();
  auto r = kelvro_core::report::send_client_error(http, sim->url(), sample_error(), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ReportError::Kind::Transport);
  // The delayed request has not been recorded as a report by the time the call has given up.
  EXPECT_TRUE(sim->client_errors().empty());
}

TEST_F(ReportSimTest, NothingListeningIsTransport) {
  // Taken while the service is still running, so that the send goes to an address that was in use
  // a moment ago.
  const std::string url = sim->url();
  sim->stop();
  auto r = kelvro_core::report::send_feedback(url, sample_feedback());
  ASSERT_FALSE(r);
  // Without a connection there is no status to report, so the failure has to be of the transport
  // kind.
  EXPECT_EQ(r.error().kind(), ReportError::Kind::Transport);
}

}  // namespace
