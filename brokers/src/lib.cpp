/*
 * Gives transport, exchange and broker errors their kinds and their Korean texts. An
 * ExchangeFailure holds one of four causes: a failed send, an HTTP error, an API error or a
 * malformed answer. A BrokerError holds either such a failure or one of the broker's own causes,
 * and passes questions about the failure on to it. The accessors may be called whatever the cause
 * is: one that does not apply answers 0 or an empty string instead of failing.
 */
#include "brokers/src/lib.hpp"

#include <string>
#include <variant>

namespace kelvro_brokers {

std::string TransportError::display() const {
  switch (kind) {
    case Kind::Send:
      return "HTTP 전송 실패: " + error;
  }
  // Reached only with a kind outside the enum; it also keeps a return on every path.
  return "HTTP 전송 실패";
}

namespace {

using kelvro_base::Overloaded;

// The accessors below return references, so their empty answer must be an object that lives on
// after the call, not a temporary.
const std::string& no_text() {
  static const std::string empty;
  return empty;
}

}  // namespace

// ---- ExchangeFailure --------------------------------------------------------------

std::uint16_t ExchangeFailure::status() const {
  // A result of 0 does not prove that the cause is something else: BrokerError::of builds an Http
  // failure with status 0, since it has only a text. Test the cause with as<Http>() instead.
  const Http* h = as<Http>();
  return h ? h->status : 0;
}
const std::string& ExchangeFailure::body() const {
  const Http* h = as<Http>();
  return h ? h->body : no_text();
}
const std::string& ExchangeFailure::code() const {
  const Api* a = as<Api>();
  return a ? a->code : no_text();
}
// Only Api and BadAnswer have a message. An HTTP failure keeps its text in body(), and a failed
// send shows its own through display(), so empty text here does not mean there was no error.
const std::string& ExchangeFailure::message() const {
  if (const Api* a = as<Api>()) return a->message;
  if (const BadAnswer* b = as<BadAnswer>()) return b->message;
  return no_text();
}

// An Http cause with status 502 and body "busy" reads "거래소 응답 HTTP 502: busy". The body goes in
// whole, so the text can be as long as the exchange's answer.
std::string ExchangeFailure::display() const {
  return std::visit(
      Overloaded{
          [](const TransportError& t) { return "HTTP 전송 오류: " + t.display(); },
          [](const Http& h) {
            return "거래소 응답 HTTP " + std::to_string(h.status) + ": " + h.body;
          },
          [](const Api& a) { return "거래소 API 오류 code=" + a.code + ": " + a.message; },
          [](const BadAnswer& b) { return "거래소 응답 형식 오류: " + b.message; },
      },
      cause_);
}

// ---- BrokerError ------------------------------------------------------------------

BrokerError BrokerError::of(Kind k, std::string msg) {
  // The kinds that need more than a text get a neutral value for the rest: status 0 for Http, an
  // empty code for Api. BadResponse breaks out to the final return, as does a value outside the
  // enum.
  switch (k) {
    case Kind::SubmitRefused:
      return BrokerError(SubmitRefused{std::move(msg)});
    case Kind::FillReadFailed:
      return BrokerError(FillReadFailed{std::move(msg)});
    case Kind::PositionsFailed:
      return BrokerError(PositionsFailed{std::move(msg)});
    case Kind::BalanceFailed:
      return BrokerError(BalanceFailed{std::move(msg)});
    case Kind::Transport:
      return of_transport(TransportError::send(std::move(msg)));
    case Kind::Http:
      return of_http(0, std::move(msg));
    case Kind::Api:
      return of_api({}, std::move(msg));
    case Kind::BadResponse:
      break;
    case Kind::NotSubmitted:
      return BrokerError(NotSubmitted{std::move(msg)});
    case Kind::AllRejected:
      return BrokerError(AllRejected{std::move(msg)});
    case Kind::OutcomeUnknown:
      return BrokerError(OutcomeUnknown{std::move(msg)});
  }
  return BrokerError(ExchangeFailure::bad(std::move(msg)));
}

// Names each alternative without a catch-all, so a cause added to the variant does not compile
// until it is given a kind here.
BrokerError::Kind BrokerError::kind() const {
  return std::visit(Overloaded{
                        [](const SubmitRefused&) { return Kind::SubmitRefused; },
                        [](const FillReadFailed&) { return Kind::FillReadFailed; },
                        [](const PositionsFailed&) { return Kind::PositionsFailed; },
                        [](const BalanceFailed&) { return Kind::BalanceFailed; },
                        [](const ExchangeFailure& f) { return exchange_kind_as<Kind>(f); },
                        [](const NotSubmitted&) { return Kind::NotSubmitted; },
                        [](const AllRejected&) { return Kind::AllRejected; },
                        [](const OutcomeUnknown&) { return Kind::OutcomeUnknown; },
                    },
                    cause_);
}

// For an ExchangeFailure the exact overload is preferred to the generic one. Each other cause goes
// to the generic one and so must have a member called message. The explicit return types keep
// these as references into the stored cause, valid while this error is alive and unchanged.
const std::string& BrokerError::message() const {
  return std::visit(Overloaded{
                        [](const ExchangeFailure& f) -> const std::string& { return f.message(); },
                        [](const auto& own) -> const std::string& { return own.message; },
                    },
                    cause_);
}

std::string BrokerError::display() const {
  using Failure = ExchangeFailure;
  return std::visit(
      Overloaded{
          [](const SubmitRefused& e) { return "브로커 주문 접수 거부: " + e.message; },
          [](const FillReadFailed& e) { return "브로커 체결 되읽기 실패: " + e.message; },
          [](const PositionsFailed& e) { return "브로커 포지션 조회 실패: " + e.message; },
          [](const BalanceFailed& e) { return "브로커 잔액 조회 실패: " + e.message; },
          [](const Failure& f) {
            // Visits the failure's own cause instead of calling f.display(), so that the text
            // names the broker: an API error starts with "브로커 API 오류" here and with "거래소 API 오류"
            // there. A new exchange cause needs its wording in both places.
            return std::visit(
                Overloaded{
                    [](const TransportError& t) { return "브로커 전송 오류: " + t.display(); },
                    [](const Failure::Http& h) {
                      return "브로커 HTTP 오류 " + std::to_string(h.status) + ": " + h.body;
                    },
                    [](const Failure::Api& a) {
                      return "브로커 API 오류 code=" + a.code + ": " + a.message;
                    },
                    [](const Failure::BadAnswer& b) {
                      return "브로커 응답 형식 오류: " + b.message;
                    },
                },
                f.cause());
          },
          [](const NotSubmitted& e) { return "주문 준비 실패(주문 미접수): " + e.message; },
          [](const AllRejected& e) { return "주문 전부 거부(접수 0건): " + e.message; },
          [](const OutcomeUnknown& e) {
            // The two texts above state that no order was accepted. This one must not claim that,
            // because the orders may be live at the exchange, and sending them again could trade
            // twice.
            return "주문 접수 여부 불확실(거래소 확인 필요): " + e.message;
          },
      },
      cause_);
}

}  // namespace kelvro_brokers
