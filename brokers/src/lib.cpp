#include "brokers/src/lib.hpp"

#include "base/src/json.hpp"

namespace kelvro_brokers {

std::string TransportError::display() const {
  switch (kind) {
    case Kind::Send:
      return "HTTP 전송 실패: " + error;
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

std::string intents_to_json(const std::vector<OrderIntent>& intents) {
  kelvro_base::OrderedJson arr = kelvro_base::OrderedJson::array();
  for (const auto& i : intents) {
    kelvro_base::OrderedJson o;
    o["symbol"] = i.symbol;
    o["target_weight"] = i.target_weight.to_string();
    arr.push_back(std::move(o));
  }
  return kelvro_base::dump_compact(arr);
}

Result<std::vector<OrderIntent>, std::string> intents_from_json(std::string_view text) {
  auto parsed = kelvro_base::parse_json(text);
  if (!parsed) return kelvro_base::fail(parsed.error());
  const auto& v = *parsed;
  auto type_error = [](const kelvro_base::Json& j, std::string_view expected) {
    std::string found(kelvro_base::json_type_name(j));
    if (j.is_primitive() && !j.is_null()) found += " `" + kelvro_base::dump_compact(j) + "`";
    return "invalid type: " + found + ", expected " + std::string(expected);
  };
  if (!v.is_array()) return kelvro_base::fail(type_error(v, "a sequence"));
  std::vector<OrderIntent> out;
  for (const auto& item : v) {
    if (!item.is_object()) return kelvro_base::fail(type_error(item, "struct OrderIntent"));
    auto sym = item.find("symbol");
    if (sym == item.end()) return kelvro_base::fail(std::string("missing field `symbol`"));
    auto w = item.find("target_weight");
    if (w == item.end()) return kelvro_base::fail(std::string("missing field `target_weight`"));
    if (!sym->is_string()) return kelvro_base::fail(type_error(*sym, "a string"));
    if (!w->is_string()) return kelvro_base::fail(type_error(*w, "a string"));
    auto d = Decimal::parse(w->get<std::string>());
    if (!d)
      return kelvro_base::fail("invalid decimal `" + w->get<std::string>() +
                               "` in `target_weight`");
    out.push_back(OrderIntent{sym->get<std::string>(), *d});
  }
  return out;
}

}  // namespace kelvro_brokers
