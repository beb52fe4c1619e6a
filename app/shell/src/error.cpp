/*
 * Turns a shell error into its three texts: the one for the user, the one for logs and the JSON
 * string for the page. The kind selects a row of a fixed table, and the detail held in the variant
 * is added to that row's prefix or name. The JSON form wraps the display text, while the log form
 * passes the detail through the quoting function at the end.
 */
#include "app/shell/src/error.hpp"

#include <cstdio>

#include "base/src/json.hpp"
#include "base/src/utf8.hpp"

namespace kelvro_shell {

namespace {

struct KindText {
  std::string_view name;    // debug form
  std::string_view prefix;  // display form, before the detail
};

// One row per kind, in the order of ShellError::Kind.
constexpr KindText kKinds[] = {
    {"Core", "코어 오류: "},
    {"Broker", "브로커 오류: "},
    {"Store", "저장소 오류: "},
    {"LockPoisoned", "코어 잠금 실패(상태 경합)"},
    {"Notification", "알림 전송 실패: "},
    {"Autostart", "자동실행 설정 실패: "},
    {"Init", "셸 초기화 실패: "},
    {"Settings", "셸 설정 저장/조회 오류: "},
    {"Key", "키 등록/폐기 오류: "},
    {"PublicIp", "공인 IP 확인 실패: "},
    {"Feedback", "문의/버그 신고 전송 실패: "},
    {"Unconfigured", "설정이 완료되지 않음 — "},
};
// Compares the counts only. The table is indexed by the kind's number, so two swapped rows would
// still compile and show the wrong prefix.
static_assert(std::size(kKinds) == std::variant_size_v<ShellError::Cause>);

const KindText& row(ShellError::Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

}  // namespace

// The view points into this error's own string for most kinds, so it must not outlive the error.
std::string_view ShellError::detail() const {
  return std::visit(
      [](const auto& c) -> std::string_view {
        using C = std::decay_t<decltype(c)>;
        // LockPoisoned has no text member; without the compile-time branch the visitor would not
        // compile for it.
        if constexpr (std::is_same_v<C, LockPoisoned>) {
          return {};
        } else {
          return c.text;
        }
      },
      cause_);
}

std::string ShellError::display() const {
  std::string out(row(kind()).prefix);
  out += detail();
  return out;
}

std::string ShellError::debug() const {
  std::string out(row(kind()).name);
  if (kind() == Kind::LockPoisoned) return out;
  out += '(';
  out += debug_quote(detail());
  out += ')';
  return out;
}

std::string ShellError::ipc_json() const {
  try {
    // dump() throws on text that is not valid UTF-8, which a detail taken from outside may hold.
    return kelvro_base::Json(display()).dump();
  } catch (const std::exception& e) {
    // The serialiser's message is ASCII; replacing keeps even that path safe.
    return kelvro_base::Json(std::string(e.what()))
        .dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      ++i;
      continue;
    }
    const std::size_t n = kelvro_base::utf8_sequence_length(text, i);
    // Only the one bad byte is escaped and skipped, so the scan picks up again at the next valid
    // character: a lone 0xFF becomes \xff and the text after it stays readable.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace kelvro_shell
