// The shell error's texts are what the user sees and what the page matches
// on, so they are checked byte for byte.
#include "app/shell/src/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvro_shell::ShellError;
using Kind = ShellError::Kind;

// One error with everything it has to answer: its kind, the text shown to the user and its debug
// form. The debug text also labels the row in a failure trace.
struct Row {
  ShellError error;
  Kind kind;
  std::string display;
  std::string debug;
};

TEST(ShellErrorTexts, EveryKindDisplaysItsPrefixThenTheDetailAsItIs) {
  const std::vector<Row> rows = {
      {ShellError::core("x"), Kind::Core, "코어 오류: x", R"(Core("x"))"},
      {ShellError::broker("x"), Kind::Broker, "브로커 오류: x", R"(Broker("x"))"},
      {ShellError::store("x"), Kind::Store, "저장소 오류: x", R"(Store("x"))"},
      {ShellError::lock_poisoned(), Kind::LockPoisoned, "코어 잠금 실패(상태 경합)",
       "LockPoisoned"},
      {ShellError::notification("x"), Kind::Notification, "알림 전송 실패: x",
       R"(Notification("x"))"},
      {ShellError::autostart("x"), Kind::Autostart, "자동실행 설정 실패: x", R"(Autostart("x"))"},
      {ShellError::init("x"), Kind::Init, "셸 초기화 실패: x", R"(Init("x"))"},
      {ShellError::settings("x"), Kind::Settings, "셸 설정 저장/조회 오류: x", R"(Settings("x"))"},
      {ShellError::key("x"), Kind::Key, "키 등록/폐기 오류: x", R"(Key("x"))"},
      {ShellError::public_ip("x"), Kind::PublicIp, "공인 IP 확인 실패: x", R"(PublicIp("x"))"},
      {ShellError::feedback("x"), Kind::Feedback, "문의/버그 신고 전송 실패: x",
       R"(Feedback("x"))"},
      {ShellError::unconfigured("서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다"),
       Kind::Unconfigured,
       "설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다",
       R"(Unconfigured("서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다"))"},
  };
  // Ties the table to the error type: a kind added to the Cause variant without a row here fails
  // at once, before any row is compared. Only the count is checked, so a repeated row could hide a
  // missing one.
  ASSERT_EQ(rows.size(), std::variant_size_v<ShellError::Cause>);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.debug);
    EXPECT_EQ(r.error.kind(), r.kind);
    EXPECT_EQ(r.error.display(), r.display);
    EXPECT_EQ(r.error.debug(), r.debug);
  }
}

TEST(ShellErrorTexts, DetailIsNeitherEscapedNorShortened) {
  // The detail mixes sheer length with quotes, a backslash, markup and a newline, the characters
  // that the debug and JSON forms would escape. The display form has to carry them through
  // unchanged.
  const std::string detail = std::string(5000, 'a') + " \"따옴표\" \\ <b>&amp;\n끝";
  EXPECT_EQ(ShellError::settings(detail).display(), "셸 설정 저장/조회 오류: " + detail);
  EXPECT_EQ(ShellError::settings(detail).detail(), detail);
  // An empty detail still leaves the prefix with its colon and trailing space.
  EXPECT_EQ(ShellError::settings("").display(), "셸 설정 저장/조회 오류: ");
}

TEST(ShellErrorTexts, DebugFormQuotesTheDetail) {
  struct Case {
    std::string detail;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"한글 그대로", R"("한글 그대로")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\tt\rr", R"("l1\nl2\tt\rr")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"esc\x1b!", R"("esc\u{1b}!")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelvro_shell::debug_quote(c.detail), c.quoted);
    EXPECT_EQ(ShellError::init(c.detail).debug(), "Init(" + c.quoted + ")");
  }
}

TEST(ShellErrorConversions, KeepTheLowerErrorsDisplayTextAfterTheShellPrefix) {
  const auto key =
      kelvro_brokers::KeyError::of(kelvro_brokers::KeyError::Kind::ReadOnly, "read_only");
  const ShellError from_key = ShellError::from(key);
  EXPECT_EQ(from_key.kind(), Kind::Key);
  EXPECT_EQ(
      from_key.display(),
      "키 등록/폐기 오류: trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only)");

  const auto core = kelvro_core::CoreError::pending_intents();
  // Equality covers kind and detail, so this shows that the conversion keeps nothing of the engine
  // error but its display text.
  EXPECT_EQ(ShellError::from(core), ShellError::core(core.display()));
  EXPECT_EQ(ShellError::from(core).display(),
            "코어 오류: 미복구 실행 의도 존재 — 대조 복구 전까지 신규 주문 금지 (S2·D2)");

  // An engine error that already names its own layer keeps it, after the
  // shell's prefix.
  const auto journal_failure = kelvro_core::CoreError::of_store(kelvro_core::StoreError{});
  EXPECT_EQ(ShellError::from(journal_failure).display(), "코어 오류: " + journal_failure.display());

  // The same default store error as the one wrapped above, but passed directly: it now gets the
  // store prefix instead of the core one.
  const kelvro_core::StoreError store{};
  EXPECT_EQ(ShellError::from(store).display(), "저장소 오류: " + store.display());
}

TEST(ShellErrorIpc, IsTheDisplayTextAsAJsonString) {
  EXPECT_EQ(ShellError::lock_poisoned().ipc_json(), "\"코어 잠금 실패(상태 경합)\"");
  // The answer is a bare JSON string, not an object. The quote, backslash and newline are each
  // escaped once; the further backslashes belong to the C++ literal.
  EXPECT_EQ(ShellError::settings("a\"b\\c\n").ipc_json(),
            "\"셸 설정 저장/조회 오류: a\\\"b\\\\c\\n\"");
}

TEST(ShellErrorIpc, TextThatCannotBeSerialisedSendsTheSerialisersErrorInstead) {
  // The byte 0xff never occurs in valid UTF-8, so the serialiser has to refuse this text.
  const std::string json = ShellError::init("bad \xff byte").ipc_json();
  // Guards front() and back(): both are undefined on an empty string, and a lone quote would
  // satisfy both.
  ASSERT_GE(json.size(), 2u);
  EXPECT_EQ(json.front(), '"');
  EXPECT_EQ(json.back(), '"');
  // The shell's prefix is gone too, so the message is replaced whole rather than repaired around
  // the bad byte.
  EXPECT_EQ(json.find("셸 초기화 실패"), std::string::npos);
  EXPECT_NE(json.find("UTF-8"), std::string::npos) << json;
}

TEST(ShellErrorEquality, ComparesKindAndDetail) {
  EXPECT_EQ(ShellError::key("a"), ShellError::key("a"));
  EXPECT_NE(ShellError::key("a"), ShellError::key("b"));
  EXPECT_NE(ShellError::key("a"), ShellError::settings("a"));
  EXPECT_EQ(ShellError::lock_poisoned(), ShellError::lock_poisoned());
}

}  // namespace
