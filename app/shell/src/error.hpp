// The one error type of the desktop shell. Every command fails with it and its
// display text is exactly what the user sees, so each kind has a fixed Korean
// prefix followed by the detail as it is (nothing escaped or shortened).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/src/engine.hpp"
#include "app/core/src/store.hpp"
#include "brokers/src/keys.hpp"

namespace kelvro_shell {

// A text fixed in the program: only a string literal (or another constant
// expression) converts to it, so a run-time string cannot reach the one kind
// whose detail must not be built at run time.
class FixedText {
 public:
  consteval FixedText(const char* text) : text_(text) {}  // NOLINT: literals convert implicitly
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

class ShellError {
 public:
  // In the order of the alternatives of `Cause`.
  enum class Kind {
    Core,          // "코어 오류: {detail}"
    Broker,        // "브로커 오류: {detail}"
    Store,         // "저장소 오류: {detail}"
    LockPoisoned,  // "코어 잠금 실패(상태 경합)"
    Notification,  // "알림 전송 실패: {detail}"
    Autostart,     // "자동실행 설정 실패: {detail}"
    Init,          // "셸 초기화 실패: {detail}"
    Settings,      // "셸 설정 저장/조회 오류: {detail}"
    Key,           // "키 등록/폐기 오류: {detail}"
    PublicIp,      // "공인 IP 확인 실패: {detail}"
    Feedback,      // "문의/버그 신고 전송 실패: {detail}"
    Unconfigured,  // "설정이 완료되지 않음 — {detail}"
  };

  // The payload of every kind that carries a detail text; the kind in the
  // type keeps the alternatives apart.
  template <Kind K>
  struct Detail {
    std::string text;
    friend bool operator==(const Detail&, const Detail&) = default;
  };
  struct LockPoisoned {
    friend bool operator==(LockPoisoned, LockPoisoned) { return true; }
  };
  struct Unconfigured {
    std::string_view text;  // always a text fixed in the program
    friend bool operator==(Unconfigured a, Unconfigured b) { return a.text == b.text; }
  };
  using Cause = std::variant<Detail<Kind::Core>, Detail<Kind::Broker>, Detail<Kind::Store>,
                             LockPoisoned, Detail<Kind::Notification>, Detail<Kind::Autostart>,
                             Detail<Kind::Init>, Detail<Kind::Settings>, Detail<Kind::Key>,
                             Detail<Kind::PublicIp>, Detail<Kind::Feedback>, Unconfigured>;

  static ShellError core(std::string detail) { return of<Kind::Core>(std::move(detail)); }
  static ShellError broker(std::string detail) { return of<Kind::Broker>(std::move(detail)); }
  static ShellError store(std::string detail) { return of<Kind::Store>(std::move(detail)); }
  static ShellError lock_poisoned() { return ShellError(LockPoisoned{}); }
  static ShellError notification(std::string detail) {
    return of<Kind::Notification>(std::move(detail));
  }
  static ShellError autostart(std::string detail) { return of<Kind::Autostart>(std::move(detail)); }
  static ShellError init(std::string detail) { return of<Kind::Init>(std::move(detail)); }
  static ShellError settings(std::string detail) { return of<Kind::Settings>(std::move(detail)); }
  static ShellError key(std::string detail) { return of<Kind::Key>(std::move(detail)); }
  static ShellError public_ip(std::string detail) { return of<Kind::PublicIp>(std::move(detail)); }
  static ShellError feedback(std::string detail) { return of<Kind::Feedback>(std::move(detail)); }
  static ShellError unconfigured(FixedText why) { return ShellError(Unconfigured{why.view()}); }

  // The lower layers' errors arrive as their display text; the error itself
  // is not kept (its text already names the cause).
  static ShellError from(const kelvro_core::StoreError& e) { return store(e.display()); }
  static ShellError from(const kelvro_brokers::KeyError& e) { return key(e.display()); }
  static ShellError from(const kelvro_core::CoreError& e) { return core(e.display()); }

  Kind kind() const { return static_cast<Kind>(cause_.index()); }
  const Cause& cause() const { return cause_; }
  // The detail after the prefix; empty for LockPoisoned.
  std::string_view detail() const;

  // What the user sees.
  std::string display() const;
  // For logs only: the kind's name and its detail in quotes with escapes,
  // e.g. Settings("...") ; LockPoisoned alone.
  std::string debug() const;
  // The value a failed command hands to the page: its display text as a JSON
  // string. Should the display text not be valid UTF-8, the serialiser's own
  // error text is sent instead, as a JSON string.
  std::string ipc_json() const;

  friend bool operator==(const ShellError&, const ShellError&) = default;
  // Debug form, so that a failed assertion prints something readable.
  friend std::ostream& operator<<(std::ostream& out, const ShellError& e) {
    return out << e.debug();
  }

 private:
  template <Kind K>
  static ShellError of(std::string detail) {
    return ShellError(Cause(std::in_place_type<Detail<K>>, Detail<K>{std::move(detail)}));
  }
  explicit ShellError(Cause cause) : cause_(std::move(cause)) {}
  Cause cause_;
};

// Quotes text for a debug line: surrounding double quotes; backslash, double
// quote, tab, carriage return, line feed and NUL as two-character escapes;
// other control characters and bytes that are not UTF-8 as \u{..}/\x..;
// everything else as it is.
std::string debug_quote(std::string_view text);

}  // namespace kelvro_shell
