// The translation of a rebalance cycle's result into what the user sees: a
// short outcome kind, a Korean explanation, the engine's alarm and the
// system notification to show. The page, the notifications and the command
// line all name an outcome through describe_outcome, so no two of them can
// describe the same result differently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/src/engine.hpp"
#include "app/core/src/source.hpp"
#include "app/shell/src/dto.hpp"

namespace kelvro_shell {

// The notification a run asks for; the notifier turns it into a title.
enum class NoticeKind { Alarm, ReauthRequired, RebalanceDone };

struct Notice {
  NoticeKind kind = NoticeKind::Alarm;
  std::string body;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// A cycle as the shell reports it.
struct CycleView {
  std::string outcome;
  std::optional<std::string> artifact_hash;
  std::optional<std::string> detail;
  std::optional<kelvro_core::Alarm> alarm;  // taken out of the engine by this run
  std::optional<Notice> notice;
  friend bool operator==(const CycleView&, const CycleView&) = default;
};

struct OutcomeDescription {
  std::string outcome;
  std::optional<std::string> artifact_hash;
  std::optional<std::string> detail;
  std::optional<NoticeKind> notice;
  friend bool operator==(const OutcomeDescription&, const OutcomeDescription&) = default;
};

struct SourceProblem {
  std::string outcome;
  std::optional<std::string> detail;
  std::optional<NoticeKind> notice;
  friend bool operator==(const SourceProblem&, const SourceProblem&) = default;
};

inline constexpr std::string_view kExecutedText = "리밸런싱 주문이 체결 확인까지 완료되었습니다.";
inline constexpr std::string_view kReauthText =
    "로그인 세션이 끝났습니다 — 「브라우저로 구독 인증」을 다시 눌러 주세요.";
inline constexpr std::string_view kWhitelistHint =
    " — OKX가 이 컴퓨터의 IP를 허용하지 않습니다. 「OKX 계좌 인증」 카드의 공인 IP를 OKX API "
    "키의 IP 화이트리스트에 추가하세요.";
inline constexpr std::string_view kOrdersNotSubmittedPrefix =
    "주문이 모두 거부되어 접수되지 않았습니다(다음 확인 때 다시 시도합니다): ";
inline constexpr std::string_view kRecoveryText =
    "이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다. OKX에서 체결 내역을 확인한 뒤 "
    "「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 산 만큼은 다시 사지 않고 부족분만 "
    "삽니다).";

// The two views of a failing signal source. An unreachable or badly
// answering server is "source_unavailable" with the underlying reason and no
// notification (the next tick simply tries again). A refused refresh token,
// and an access token the server still refuses after a renewal, both need the
// user to sign in again: nothing the next tick does can mend either, so both
// are "reauth_required" with its notification.
SourceProblem source_problem_view(const kelvro_core::SourceError& error);

// Maps an engine outcome to its kind, artifact hash, text and notice.
OutcomeDescription describe_outcome(const kelvro_core::PollOutcome& outcome);

// The engine's own words for an outcome, none for the three that need none
// (idle, executed, already executed). The command line prints these for the
// scripts that read it; the page and the notifications show describe_outcome's.
std::optional<std::string> engine_detail(const kelvro_core::PollOutcome& outcome);

// The engine's alarm as the page receives it.
AlarmDto alarm_dto(const kelvro_core::Alarm& alarm);

}  // namespace kelvro_shell
