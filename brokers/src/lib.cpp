#include "brokers/src/lib.hpp"

namespace kelvro_brokers {

std::string TransportError::display() const {
  switch (kind) {
    case Kind::Send:
      return "HTTP 전송 실패: " + error;
    case Kind::ScriptExhausted:
      return "모의 전송 스크립트 소진 — 테스트 응답 큐를 채우지 않았다";
  }
  return "HTTP 전송 실패";
}

std::string BrokerError::display() const {
  switch (kind) {
    case Kind::SubmitRefused:
      return "브로커 주문 접수 거부: " + message;
    case Kind::FillReadFailed:
      return "브로커 체결 되읽기 실패: " + message;
    case Kind::PositionsFailed:
      return "브로커 포지션 조회 실패: " + message;
    case Kind::BalanceFailed:
      return "브로커 잔액 조회 실패: " + message;
    case Kind::Transport:
      return "브로커 전송 오류: " + transport.display();
    case Kind::Http:
      return "브로커 HTTP 오류 " + std::to_string(status) + ": " + body;
    case Kind::Api:
      return "브로커 API 오류 code=" + code + ": " + message;
    case Kind::BadResponse:
      return "브로커 응답 형식 오류: " + message;
    case Kind::NotSubmitted:
      return "주문 준비 실패(주문 미접수): " + message;
    case Kind::AllRejected:
      return "주문 전부 거부(접수 0건): " + message;
    case Kind::OutcomeUnknown:
      return "주문 접수 여부 불확실(거래소 확인 필요): " + message;
  }
  return "브로커 오류";
}

}  // namespace kelvro_brokers
