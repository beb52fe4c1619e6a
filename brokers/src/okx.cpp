/*
 * Drives stock-token trading on the OKX spot market: free functions parse answers and size orders,
 * OkxClient signs and sends requests and runs the sells and buys, and OkxBroker adds the
 * credentials behind the Broker interface. Preflight fills spot_meta_, which place_orders reuses
 * or rebuilds; the sell pass then records its outcomes in legs_, and the buy pass reads those
 * before it buys from a fresh account snapshot. read_fills answers from legs_ for the run id held
 * in last_run_. Failures start as OkxError and become BrokerError on the way out, except around
 * order placement, where the OkxError first decides whether the order may have been taken.
 */
#include "brokers/src/okx.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/src/crypto.hpp"
#include "base/src/log.hpp"
#include "base/src/time.hpp"

namespace kelvro_brokers {

using kelvro_base::Decimal;
using kelvro_base::fail;
using kelvro_base::Json;
using kelvro_base::Result;
using kelvro_base::Status;
namespace log = kelvro_base::log;

namespace {

constexpr std::string_view kTarget = kOkxLogTarget;

// Applies an exact-decimal operation; an overflow (impossible with sane
// exchange data) is an answer the client cannot work with.
Result<Decimal, BrokerError> calc(Result<Decimal, kelvro_base::DecimalError> r) {
  if (!r)
    return fail(BrokerError::of(BrokerError::Kind::BadResponse,
                                "수량 계산 불가: " + std::string(kelvro_base::display(r.error()))));
  return *r;
}

// 0.998: the share of the USDT on hand a buy may spend.
Decimal spend_factor() { return *Decimal::from_parts(false, 998, 3); }

// Every way of being unreadable gives none here, unlike balance_number. It reads totalEq, whose
// absence only makes OkxBroker::balance fall back to the USDT wallet.
std::optional<Decimal> lenient_dec(const Json& obj, const char* name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  auto d = Decimal::parse(s);
  if (!d) return std::nullopt;
  return *d;
}

// A balance number of a detail entry: absent, null or "" (OKX's text for an
// unused field) is none; any other value must be a decimal string, and a
// quantity must not be negative. Reading a garbled number as zero would make
// a holding look empty and buy it all again.
Result<std::optional<Decimal>, OkxError> balance_number(const Json& entry, const char* name,
                                                        bool quantity) {
  // parse_snapshot reads ccy through str_field first, so entry is known to be an object by now.
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return std::optional<Decimal>{};
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return std::optional<Decimal>{};
  std::optional<Decimal> value;
  // A JSON number is not accepted in place of a string: value stays empty and the next check
  // reports the field as unreadable.
  if (it->is_string()) {
    auto d = Decimal::parse(it->get_ref<const std::string&>(), true);
    if (d) value = *d;
  }
  if (!value) return fail(OkxError::bad(std::string(name) + " 파싱 불가"));
  // Only quantities are held to this; eqUsd is read with quantity false, so a negative USD value
  // passes.
  if (quantity && value->is_negative()) return fail(OkxError::bad(std::string(name) + " 음수"));
  return value;
}

// Missing, non-string and empty all come back as "", so callers that must tell a code from no code
// test for emptiness.
std::string json_string_or_empty(const Json& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool flag_is(const Json& obj, const char* name, std::string_view want) {
  if (!obj.is_object()) return false;
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// ---- field readers --------------------------------------------------------------

Result<std::string, OkxError> str_field(const Json& object, std::string_view name) {
  // An empty string counts as missing, so a successful result is never empty and callers need no
  // check of their own.
  if (object.is_object()) {
    auto it = object.find(std::string(name));
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return fail(OkxError::bad(std::string(name) + " 필드 없음"));
}

// Strict twin of lenient_dec: a missing field and an unparsable one are both errors, with the
// field name at the front of the message.
Result<Decimal, OkxError> dec_field(const Json& object, std::string_view name) {
  auto s = str_field(object, name);
  if (!s) return fail(s.error());
  auto d = Decimal::parse(*s);
  if (!d) return fail(OkxError::bad(std::string(name) + " 파싱 불가"));
  return *d;
}

// Order bodies carry sizes in this form, and submit_order parses the same text back so the
// observer is told the size that was written.
std::string fmt_decimal(const Decimal& value) { return value.normalized().to_string(); }

// Cuts UTF-8 text without splitting a character. With max_chars 2, "가나다" gives its first six
// bytes, since each of these letters takes three; a plain byte cut at 2 would leave half a letter
// in an error message.
std::string excerpt_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {  // the first byte of a code point
      // The cut falls just before the first character over the limit, so the continuation bytes of
      // the last kept one are still included.
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// Splits an answer three ways: code "0" yields the data array, which may be empty; any other code
// string becomes an Api error with that code and msg; anything without a string code is a
// BadResponse. What an empty array means is left to the parser that receives it.
Result<Json, OkxError> parse_envelope(std::string_view body) {
  auto parsed = kelvro_base::parse_json(body);
  if (!parsed) return fail(OkxError::bad("JSON 파싱: " + parsed.error()));
  const Json& v = *parsed;
  if (!v.is_object()) return fail(OkxError::bad("code 필드 없음"));
  auto code = v.find("code");
  if (code == v.end() || !code->is_string()) return fail(OkxError::bad("code 필드 없음"));
  std::string msg = json_string_or_empty(v, "msg");
  if (code->get_ref<const std::string&>() == "0") {
    auto data = v.find("data");
    // Demanding an array here lets later parsers treat "empty" as the one special case.
    if (data == v.end() || !data->is_array()) return fail(OkxError::bad("data 배열 없음"));
    return *data;
  }
  return fail(OkxError::of_api(code->get<std::string>(), std::move(msg)));
}

// ---- symbols ------------------------------------------------------------------

bool valid_ticker(std::string_view symbol) {
  // Symbols become part of instrument ids and currency codes, so only 1 to 16 capitals and digits
  // pass. positions uses the same test on a currency code after dropping its leading X.
  if (symbol.empty() || symbol.size() > 16) return false;
  return std::all_of(symbol.begin(), symbol.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// The two names must keep the same X prefix: "ABC" trades as "XABC-USDT" and is held as "XABC".
// positions undoes this by cutting off the first character.
std::string inst_id_for(std::string_view symbol) { return "X" + std::string(symbol) + "-USDT"; }
std::string base_ccy_for(std::string_view symbol) { return "X" + std::string(symbol); }

// ---- account ------------------------------------------------------------------

Decimal AccountSnapshot::avail_of(const std::string& code) const {
  // A currency the account does not list reads as zero, which sizing treats as not held.
  auto it = avail.find(code);
  return it == avail.end() ? Decimal() : it->second;
}
// Includes the frozen part, so this can exceed avail_of while an order is open; sizing compares
// the two to detect locked quantity.
Decimal AccountSnapshot::wallet_of(const std::string& code) const {
  auto it = wallet.find(code);
  return it == wallet.end() ? Decimal() : it->second;
}
// None covers both a currency that is not listed and one listed without a USD value.
std::optional<Decimal> AccountSnapshot::equity_of(const std::string& code) const {
  auto it = eq_usd.find(code);
  return it == eq_usd.end() ? std::nullopt : it->second;
}

// Turns the balance answer into three maps keyed by currency code. One unreadable number in any
// detail entry fails the whole snapshot, so that no order is sized from half-read holdings; only
// totalEq may be missing.
Result<AccountSnapshot, OkxError> parse_snapshot(const Json& data) {
  if (!data.is_array() || data.empty()) return fail(OkxError::bad("balance data 비어 있음"));
  const Json& first = data.front();
  AccountSnapshot s;
  s.total_eq = lenient_dec(first, "totalEq");
  if (!first.is_object()) return s;
  auto details = first.find("details");
  if (details == first.end() || !details->is_array()) return s;
  for (const Json& entry : *details) {
    auto ccy = str_field(entry, "ccy");
    if (!ccy) return fail(ccy.error());
    auto avail_eq = balance_number(entry, "availEq", true);
    if (!avail_eq) return fail(avail_eq.error());
    auto avail_bal = balance_number(entry, "availBal", true);
    if (!avail_bal) return fail(avail_bal.error());
    auto frozen_bal = balance_number(entry, "frozenBal", true);
    if (!frozen_bal) return fail(frozen_bal.error());
    auto eq_usd = balance_number(entry, "eqUsd", false);
    if (!eq_usd) return fail(eq_usd.error());
    // availEq wins when present, then availBal, then zero. With availEq "", availBal "1.5" and
    // frozenBal "0.5", avail becomes 1.5 and wallet 2.
    Decimal avail = avail_eq->value_or(avail_bal->value_or(Decimal()));
    Decimal frozen = frozen_bal->value_or(Decimal());
    auto wallet = avail.add(frozen);
    if (!wallet) return fail(OkxError::bad("frozenBal 파싱 불가"));
    s.avail[*ccy] = avail;
    s.wallet[*ccy] = *wallet;
    s.eq_usd[*ccy] = *eq_usd;
  }
  return s;
}

// An empty list is a successful "no such instrument", while a listed entry without a readable id,
// size step or minimum is an error, because sizing cannot work without them.
Result<std::optional<SpotInstrument>, OkxError> parse_instrument(const Json& data) {
  if (!data.is_array() || data.empty()) return std::optional<SpotInstrument>{};
  const Json& first = data.front();
  auto inst = str_field(first, "instId");
  if (!inst) return fail(inst.error());
  auto lot = dec_field(first, "lotSz");
  if (!lot) return fail(lot.error());
  auto min = dec_field(first, "minSz");
  if (!min) return fail(min.error());
  SpotInstrument out;
  out.meta = SpotMeta{*inst, *lot, *min};
  // The flags are plain comparisons, so a missing or non-string field gives false and the
  // instrument then fails the matching check in prepare.
  out.flags.stock = flag_is(first, "instCategory", "3");
  out.flags.usdt_quote = flag_is(first, "quoteCcy", "USDT");
  out.flags.live = flag_is(first, "state", "live");
  return std::optional<SpotInstrument>(std::move(out));
}

// Takes the price of the first level on each side and ignores its depth. Both sides must be there,
// even for a caller that uses one of them.
Result<BidAsk, OkxError> parse_books(std::string_view inst_id, const Json& data) {
  if (!data.is_array() || data.empty()) return fail(OkxError::bad("books data 비어 있음"));
  const Json& first = data.front();
  auto side_price = [&](const char* side) -> Result<Decimal, OkxError> {
    auto missing = [&] { return OkxError::bad(std::string(inst_id) + " " + side + " 호가 없음"); };
    if (!first.is_object()) return fail(missing());
    auto it = first.find(side);
    if (it == first.end() || !it->is_array() || it->empty()) return fail(missing());
    const Json& level = it->front();
    if (!level.is_array() || level.empty() || !level.front().is_string()) return fail(missing());
    auto px = Decimal::parse(level.front().get_ref<const std::string&>(), true);
    // Prices are later used as divisors in size_sell, wanted_quantity and size_buy, so zero is
    // refused here like a missing quote.
    if (!px || !px->is_positive()) return fail(missing());
    return *px;
  };
  auto bid = side_price("bids");
  if (!bid) return fail(bid.error());
  auto ask = side_price("asks");
  if (!ask) return fail(ask.error());
  return BidAsk{*bid, *ask};
}

// ---- orders -------------------------------------------------------------------

Result<OrderState, BrokerError> parse_order_state(const Json& data) {
  // An empty list here is an error, not "not found": the order id asked for came from the
  // exchange's own acceptance.
  if (!data.is_array() || data.empty())
    return fail(BrokerError::of(BrokerError::Kind::FillReadFailed, "order data 비어 있음"));
  auto state = str_field(data.front(), "state");
  if (!state) return fail(state.error().to_broker());
  const std::string& s = *state;
  if (s == "filled") return OrderState::Filled;
  // A partly filled order is still pending, so await_fill goes on polling until it is filled,
  // cancelled or out of polls.
  if (s == "live" || s == "partially_filled") return OrderState::Pending;
  if (s == "canceled" || s == "mmp_canceled") return OrderState::Canceled;
  // An unfamiliar state is an error rather than a guess; await_fill spends one poll on it, and
  // read_fills fails.
  return fail(BrokerError::of(BrokerError::Kind::FillReadFailed, "알 수 없는 주문 상태: " + s));
}

Result<OrderReport, BrokerError> parse_order_report(const Json& data) {
  if (!data.is_array() || data.empty())
    return fail(BrokerError::of(BrokerError::Kind::FillReadFailed, "order data 비어 있음"));
  const Json& o = data.front();
  auto state = str_field(o, "state");
  if (!state) return fail(state.error().to_broker());
  // Figures are for information, so one that is empty or unreadable is left out instead of failing
  // the report. Only the state is required.
  auto figure = [&](const char* name) -> std::optional<Decimal> {
    std::string text = json_string_or_empty(o, name);
    if (text.empty()) return std::nullopt;
    auto d = Decimal::parse(text);
    if (!d) return std::nullopt;
    return *d;
  };
  OrderReport r;
  r.client_order_id = json_string_or_empty(o, "clOrdId");
  r.state = *state;
  r.filled_quantity = figure("accFillSz");
  r.average_price = figure("avgPx");
  r.fee = figure("fee");
  std::string fee_ccy = json_string_or_empty(o, "feeCcy");
  if (!fee_ccy.empty()) r.fee_currency = std::move(fee_ccy);
  return r;
}

// Returns the exchange's order id only when acceptance is certain. The error kind matters to
// submit_order: Api may be a clean refusal, whereas BadResponse is read as "the order may exist".
Result<std::string, OkxError> parse_order_answer(std::string_view body) {
  auto parsed = kelvro_base::parse_json(body);
  if (!parsed) return fail(OkxError::bad("JSON 파싱: " + parsed.error()));
  const Json& v = *parsed;
  // Only a well-formed envelope can carry a refusal. Anything else ({}, [],
  // null, a missing or numeric code) says nothing about the order, which the
  // exchange may have accepted: treating it as refused would buy twice.
  std::string code = json_string_or_empty(v, "code");
  if (code.empty()) return fail(OkxError::bad("code 필드 없음"));
  const Json* first = nullptr;
  auto data = v.find("data");
  if (data != v.end() && data->is_array() && !data->empty()) first = &data->front();
  if (first) {
    std::string s_code = json_string_or_empty(*first, "sCode");
    // The order's own sCode goes before the envelope's code because it says more. With code "1"
    // and sCode "51149", returning "1" would look like a refusal, while "51149" is known to leave
    // the outcome open.
    if (!s_code.empty() && s_code != "0")
      return fail(OkxError::of_api(std::move(s_code), json_string_or_empty(*first, "sMsg")));
  }
  if (code != "0") return fail(OkxError::of_api(std::move(code), json_string_or_empty(v, "msg")));
  // Code "0" without an order entry proves neither acceptance nor refusal, so it becomes a
  // BadResponse, which outcome_unknown counts as unknown.
  if (!first) return fail(OkxError::bad("주문 응답 data 없음"));
  return str_field(*first, "ordId");
}

// Used for order answers whose status is not 200. Only codes that leave the outcome open are
// lifted out as Api errors; everything else keeps its HTTP status, by which outcome_unknown then
// judges it.
OkxError order_answer_error(std::uint16_t status, std::string_view body) {
  // OKX sends some "outcome unknown" codes with an error status (50004 comes
  // with HTTP 400), so the code has to be read before the status is judged.
  auto parsed = kelvro_base::parse_json(body);
  if (parsed && parsed->is_object()) {
    const Json& v = *parsed;
    auto data = v.find("data");
    if (data != v.end() && data->is_array() && !data->empty()) {
      std::string s_code = json_string_or_empty(data->front(), "sCode");
      if (outcome_unknown_code(s_code))
        return OkxError::of_api(std::move(s_code), json_string_or_empty(data->front(), "sMsg"));
    }
    std::string code = json_string_or_empty(v, "code");
    if (outcome_unknown_code(code))
      return OkxError::of_api(std::move(code), json_string_or_empty(v, "msg"));
  }
  return OkxError::of_http(status, excerpt_chars(body));
}

// Builds the body as text once, so the bytes that are signed are the bytes that are sent, also
// when send_signed repeats the request.
std::string market_order_body(std::string_view inst_id, std::string_view side, const Decimal& size,
                              std::string_view client_order_id) {
  kelvro_base::OrderedJson o = kelvro_base::OrderedJson::object();
  o["clOrdId"] = std::string(client_order_id);
  o["instId"] = std::string(inst_id);
  o["ordType"] = "market";
  o["side"] = std::string(side);
  o["sz"] = fmt_decimal(size);
  o["tdMode"] = "cash";
  // Buys are sized in tokens, like sells. Without this field OKX takes the size of a spot market
  // buy as an amount of USDT.
  if (side == "buy") o["tgtCcy"] = "base_ccy";
  return kelvro_base::dump_compact(o);
}

// Makes the run's part of a client order id: letters and digits only, at most 12 of them after
// "qz". For example "sha256:ab-12cd" gives "qzab12cd". Two run ids that agree in their first 12
// kept characters share a tag, and then the stamp tells their orders apart.
std::string order_tag(std::string_view run_id) {
  constexpr std::string_view prefix = "sha256:";
  while (run_id.substr(0, prefix.size()) == prefix) run_id.remove_prefix(prefix.size());
  std::string tag = "qz";
  std::size_t kept = 0;
  for (char c : run_id) {
    if (kept == 12) break;
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) continue;
    tag.push_back(c);
    ++kept;
  }
  return tag;
}

// Pads counter and stamp to at least 2 and 6 digits: tag "qzab12cd", counter 3 and stamp 4711 give
// "qzab12cd03004711". Wider numbers are not cut, so a counter of 100 makes the id one character
// longer.
std::string client_order_id(std::string_view tag, std::uint32_t counter, std::uint64_t stamp) {
  std::string c = std::to_string(counter);
  if (c.size() < 2) c.insert(0, 2 - c.size(), '0');
  std::string t = std::to_string(stamp);
  if (t.size() < 6) t.insert(0, 6 - t.size(), '0');
  return std::string(tag) + c + t;
}

// Shared by order_answer_error and outcome_unknown, so a code added here is both lifted out of an
// error answer and counted as an open outcome.
bool outcome_unknown_code(std::string_view code) {
  return code == "50004" || code == "51054" || code == "51149";
}

// Decides whether a failed order request may still have left an order behind. True is the cautious
// answer: it ends in OutcomeUnknown instead of AllRejected when nothing was accepted.
bool outcome_unknown(const OkxError& error) {
  switch (error.kind()) {
    case OkxError::Kind::Transport:
      return true;
    case OkxError::Kind::Http:
      // Only 4xx proves a refusal. A 503, or any other status outside that range, may come from a
      // layer that had already passed the order on.
      return !(error.status() >= 400 && error.status() <= 499);
    case OkxError::Kind::Api:
      // An empty code is no refusal: only a garbled answer lacks one.
      return error.code().empty() || outcome_unknown_code(error.code());
    case OkxError::Kind::BadResponse:
      return true;
  }
  return true;
}

// ---- the exchange's clock ----------------------------------------------------------

Result<std::int64_t, OkxError> parse_server_time(const Json& data) {
  // The result feeds clock_offset_from, so an unusable answer must fail here instead of turning
  // into a wrong offset for every later signature.
  if (!data.is_array() || data.empty()) return fail(OkxError::bad("time data 비어 있음"));
  auto ts = str_field(data.front(), "ts");
  if (!ts) return fail(ts.error());
  // Milliseconds since 1970 in at most 15 digits: far beyond any real date,
  // far below what could overflow.
  const std::string& t = *ts;
  if (t.size() > 15 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail(OkxError::bad("ts 파싱 불가"));
  std::int64_t ms = 0;
  for (char c : t) ms = ms * 10 + (c - '0');
  return ms;
}

// Assumes the exchange read its clock halfway through the round trip. Sent at 1000 ms, received at
// 1200 ms and an exchange time of 6100 ms give a middle of 1100 and an offset of +5000 ms; a
// positive offset means the local clock is behind.
std::chrono::milliseconds clock_offset_from(std::chrono::system_clock::time_point sent,
                                            std::chrono::system_clock::time_point received,
                                            std::int64_t exchange_ms) {
  using std::chrono::milliseconds;
  // A clock that stepped back during the read gives no round trip to halve.
  const auto trip = received > sent ? received - sent : std::chrono::system_clock::duration{0};
  const auto middle = sent + trip / 2;
  const auto local_ms = std::chrono::duration_cast<milliseconds>(middle.time_since_epoch());
  return milliseconds(exchange_ms) - local_ms;
}

// The text search is a cheap filter; the parsed top-level code decides. An order id or price that
// happens to contain 50102 therefore cannot set off a second send.
bool timestamp_expired(const TransportResponse& response) {
  // Most answers are read again by the caller; only a possible refusal is parsed here.
  if (response.body.find("50102") == std::string::npos) return false;
  auto parsed = kelvro_base::parse_json(response.body);
  return parsed && json_string_or_empty(*parsed, "code") == "50102";
}

// The return after the switch serves a value outside the enum; without a default label the
// compiler can still warn about a kind that was not handled.
std::string_view leg_status_name(LegStatus::Kind k) {
  switch (k) {
    case LegStatus::Kind::NoOrder:
      return "NoOrder";
    case LegStatus::Kind::Underfunded:
      return "Underfunded";
    case LegStatus::Kind::Dust:
      return "Dust";
    case LegStatus::Kind::Filled:
      return "Filled";
    case LegStatus::Kind::Unconfirmed:
      return "Unconfirmed";
    case LegStatus::Kind::Failed:
      return "Failed";
  }
  return "Failed";
}

// A step of zero or less means there is no grid to round to, so the quantity is returned
// unchanged. Otherwise 1.37 with step 0.1 becomes 1.3.
Result<Decimal, BrokerError> floor_to_step(const Decimal& quantity, const Decimal& step) {
  if (!step.is_positive()) return quantity;
  return calc(quantity.floor_to_step(step));
}

// Rounds down before comparing, since only whole steps can be ordered. With step 0.1 and minimum
// 1, 1.37 can be sold as 1.3, while 0.07 rounds to zero and cannot.
Result<bool, BrokerError> order_can_sell(const Decimal& quantity, const SpotMeta& meta) {
  auto sellable = floor_to_step(quantity, meta.lot_sz);
  if (!sellable) return fail(sellable.error());
  // The test for a positive quantity still matters when min_sz is zero: zero would then meet the
  // minimum.
  return sellable->is_positive() && *sellable >= meta.min_sz;
}

// ---- client: request layer --------------------------------------------------------

OkxClient::OkxClient(std::unique_ptr<HttpTransport> transport, OkxTimings timings, WallClock clock)
    : transport_(std::move(transport)), timings_(timings), clock_(std::move(clock)) {}

// An injected clock replaces the system clock for signing, offset measurement and the run stamp
// alike.
std::chrono::system_clock::time_point OkxClient::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// For signed reads, where any status but 200 is simply a failure. Orders go through send_signed
// directly, because their error answers have to be read for open outcomes first.
Result<std::string, OkxError> OkxClient::send_signed_raw(HttpMethod method, std::string_view path,
                                                         std::optional<std::string_view> query,
                                                         std::optional<std::string_view> body,
                                                         const ApiCredentials& credentials) {
  auto resp = send_signed(method, path, query, body, credentials);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(OkxError::of_http(resp->status, excerpt_chars(resp->body)));
  return std::move(resp->body);
}

// Local time corrected by the last measured offset, or plain local time before the first
// measurement. Request signing uses it; the run stamp in place_orders does not.
std::chrono::system_clock::time_point OkxClient::exchange_now() const {
  return now() + clock_offset_.value_or(std::chrono::milliseconds{0});
}

// Goes through the public endpoint, which carries no time stamp, so it works even when the
// exchange rejects signed requests for their time.
Result<std::chrono::milliseconds, OkxError> OkxClient::sync_clock() {
  const auto sent = now();
  auto data = send_public("/api/v5/public/time");
  // Taken right after the answer and before it is parsed, since parsing time would stretch the
  // round trip and shift its middle.
  const auto received = now();
  auto exchange_ms = [&]() -> Result<std::int64_t, OkxError> {
    if (!data) return fail(data.error());
    // A failed request and an unreadable time end in the same place: clock_offset_ keeps its
    // earlier value and the caller gets the error.
    return parse_server_time(*data);
  }();
  if (!exchange_ms) {
    log::warn(kTarget, "거래소 시각을 읽지 못함 — 이전에 잰 차이로 계속",
              {{"error", exchange_ms.error().display()}});
    return fail(exchange_ms.error());
  }
  const auto offset = clock_offset_from(sent, received, *exchange_ms);
  // Stored whatever its size; the threshold below only decides whether a warning is logged.
  clock_offset_ = offset;
  // Rounds to whole seconds before comparing, and both signs are tested because the local clock
  // may be ahead or behind.
  const auto seconds = std::chrono::round<std::chrono::seconds>(offset);
  if (seconds > kClockOffsetLogged || -seconds > kClockOffsetLogged) {
    log::warn(kTarget, "컴퓨터 시계가 거래소 시각과 다름 — 거래소 시각으로 보정해 계속",
              {{"offset_seconds", std::to_string(seconds.count())}});
  }
  return offset;
}

Result<TransportResponse, OkxError> OkxClient::send_signed(HttpMethod method, std::string_view path,
                                                           std::optional<std::string_view> query,
                                                           std::optional<std::string_view> body,
                                                           const ApiCredentials& credentials) {
  // A transport error returns at once and is never repeated here, since nothing then shows whether
  // the request arrived.
  auto resp = send_signed_once(method, path, query, body, credentials);
  if (!resp || !timestamp_expired(*resp)) return resp;
  // The exchange checks a request's time stamp before it looks at what the
  // request asks for, so a 50102 answer proves that nothing was done: not
  // even an order was taken. That proof, and nothing else, is why an order
  // may go out once more here; it goes with the same body, and so with the
  // same client order id. Any other refusal, or a second 50102, is final.
  log::warn(kTarget, "거래소가 요청 시각을 거부함 — 거래소 시각을 읽고 한 번 더 보냄",
            {{"method", std::string(method_text(method))}, {"path", std::string(path)}});
  // Without a new offset the second try would carry the same wrong time, so the first answer is
  // handed back and the caller sees the 50102 refusal.
  if (!sync_clock()) return resp;
  return send_signed_once(method, path, query, body, credentials);
}

Result<TransportResponse, OkxError> OkxClient::send_signed_once(
    HttpMethod method, std::string_view path, std::optional<std::string_view> query,
    std::optional<std::string_view> body, const ApiCredentials& credentials) {
  // The query becomes part of the path before signing, because the signature has to cover the same
  // path and query that are sent.
  std::string request_path(path);
  if (query) {
    request_path += '?';
    request_path += *query;
  }
  std::string body_text = body ? std::string(*body) : std::string();
  // Floored to whole milliseconds to match the three decimals printed. The one resulting string
  // goes into both the signed text and the header; formatting it twice could give two times and a
  // signature that does not match.
  kelvro_base::Timestamp ts = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::milliseconds>(exchange_now()));
  std::string timestamp = kelvro_base::format_rfc3339_utc(ts, 3);
  std::string_view method_str = method_text(method);
  // The exchange rebuilds this text on its side: time, method, path with query, then body, with
  // nothing in between. A change to the order or to any part makes the signature invalid.
  std::string prehash = timestamp;
  prehash += method_str;
  prehash += request_path;
  prehash += body_text;
  auto mac = kelvro_base::hmac_sha256(credentials.secret.expose(), prehash);
  std::string signature = kelvro_base::base64_encode(kelvro_base::as_text(mac));
  // The raw MAC and, further down, the plain signature string are wiped once their content has
  // been copied on, so that no readable copies stay in memory.
  kelvro_base::secure_zero(mac.data(), mac.size());

  SignedRequest req;
  req.method = method;
  req.path = request_path;
  req.body = std::move(body_text);
  req.headers.push_back({"Content-Type", kelvro_base::SecretString("application/json")});
  req.headers.push_back({"OK-ACCESS-KEY", credentials.api_key});
  req.headers.push_back({"OK-ACCESS-SIGN", kelvro_base::SecretString(signature)});
  req.headers.push_back({"OK-ACCESS-TIMESTAMP", kelvro_base::SecretString(timestamp)});
  req.headers.push_back({"OK-ACCESS-PASSPHRASE", credentials.passphrase});
  kelvro_base::secure_zero(signature.data(), signature.size());

  // Logs the method and path with its query, but not the headers or the body, so keys and
  // signatures stay out of the log.
  log::debug(kTarget, "okx 요청 전송",
             {{"method", std::string(method_str)}, {"path", request_path}});
  auto resp = transport_->send(req);
  if (!resp) return fail(OkxError::of_transport(resp.error()));
  return std::move(*resp);
}

// Sends without credentials or headers and unwraps the envelope in the same step, so callers get
// the data array or an error.
Result<Json, OkxError> OkxClient::send_public(std::string_view path) {
  log::debug(kTarget, "okx 공개 요청 전송", {{"method", "GET"}, {"path", std::string(path)}});
  SignedRequest req;
  req.method = HttpMethod::Get;
  req.path = std::string(path);
  auto resp = transport_->send(req);
  if (!resp) return fail(OkxError::of_transport(resp.error()));
  if (resp->status != 200) return fail(OkxError::of_http(resp->status, excerpt_chars(resp->body)));
  return parse_envelope(resp->body);
}

// ---- client: reads --------------------------------------------------------------

Result<AccountSnapshot, BrokerError> OkxClient::account_snapshot(const ApiCredentials& c) {
  // Each call is a new request and nothing is cached. The order run relies on this to see what its
  // sells freed and what its earlier buys spent.
  auto body =
      send_signed_raw(HttpMethod::Get, "/api/v5/account/balance", std::nullopt, std::nullopt, c);
  if (!body) return fail(body.error().to_broker());
  auto data = parse_envelope(*body);
  if (!data) return fail(data.error().to_broker());
  auto snap = parse_snapshot(*data);
  if (!snap) return fail(snap.error().to_broker());
  return std::move(*snap);
}

// "Not listed" reaches this point in two forms, an Api error 51001 or an empty list, and both
// become an empty optional. Callers can then tell it from a failed lookup, which stays an error.
Result<std::optional<SpotInstrument>, BrokerError> OkxClient::spot_instrument(
    std::string_view inst_id) {
  auto data = send_public("/api/v5/public/instruments?instType=SPOT&instId=" +
                          kelvro_base::url_encode(inst_id));
  if (!data) {
    if (data.error().kind() == OkxError::Kind::Api && data.error().code() == "51001")
      return std::optional<SpotInstrument>{};
    return fail(data.error().to_broker());
  }
  auto inst = parse_instrument(*data);
  if (!inst) return fail(inst.error().to_broker());
  return std::move(*inst);
}

// One level per side is enough, because sizing uses the best price only.
Result<BidAsk, BrokerError> OkxClient::best_bid_ask(std::string_view inst_id) {
  auto data =
      send_public("/api/v5/market/books?instId=" + kelvro_base::url_encode(inst_id) + "&sz=1");
  if (!data) return fail(data.error().to_broker());
  auto q = parse_books(inst_id, *data);
  if (!q) return fail(q.error().to_broker());
  return *q;
}

// ---- client: planning -----------------------------------------------------------

void OkxClient::set_budget_cap(std::optional<Decimal> cap) {
  // Zero and negative caps are stored as no cap, so equity_basis can apply a stored cap without
  // testing its sign.
  if (cap && cap->is_positive())
    budget_cap_ = cap;
  else
    budget_cap_.reset();
}

Status<BrokerError> OkxClient::prepare(const ApiCredentials& c,
                                       const std::vector<OrderIntent>& intents) {
  // Dropped first, so that a preflight that fails early cannot leave sizes from an older target
  // list behind.
  spot_meta_.clear();
  auto snap = account_snapshot(c);
  if (!snap) return fail(snap.error());
  // Untradable symbols are collected so that one message names them all, whereas a malformed
  // symbol or a failed read ends the preflight at once.
  std::vector<std::string> problems;
  Decimal sum;
  for (const auto& intent : intents) {
    const std::string& symbol = intent.symbol;
    if (!valid_ticker(symbol))
      return fail(BrokerError::of(BrokerError::Kind::NotSubmitted,
                                  "지원하지 않는 종목 코드 형식: " + symbol));
    std::string base = base_ccy_for(symbol);
    Decimal held = snap->wallet_of(base);
    auto inst = spot_instrument(inst_id_for(symbol));
    if (!inst) return fail(inst.error());
    if (!inst->has_value()) {
      // An unlisted symbol blocks the run only if it is to be bought. At weight zero it is passed
      // over without metadata, and sell_pass then records it as needing no order.
      if (intent.target_weight.is_positive()) problems.push_back(symbol + " (OKX 미상장)");
      continue;
    }
    const SpotInstrument& si = **inst;
    if (!si.flags.stock || !si.flags.usdt_quote) {
      problems.push_back(symbol + " (주식 토큰이 아님)");
      continue;
    }
    if (!si.flags.live) {
      // A halted symbol is tolerated only when no order would be needed for it: weight zero and a
      // holding below the minimum order.
      if (intent.target_weight.is_positive() || held >= si.meta.min_sz) {
        problems.push_back(symbol + " (거래 정지 중)");
        continue;
      }
    }
    if (held.is_positive()) {
      auto q = best_bid_ask(si.meta.inst_id);
      if (!q) return fail(q.error());
      Decimal value;
      // Adds up what the run could work with. A kept target counts its whole wallet at the ask; an
      // exit counts just the part that can be sold now, at the bid. With no USDT and an exit
      // holding of 0.4 against a minimum of 1, the sum stays zero and the run is refused below.
      if (!intent.target_weight.is_zero()) {
        auto v = calc(held.mul(q->ask));
        if (!v) return fail(v.error());
        value = *v;
      } else {
        auto sellable = floor_to_step(snap->avail_of(base), si.meta.lot_sz);
        if (!sellable) return fail(sellable.error());
        if (*sellable >= si.meta.min_sz) {
          auto v = calc(sellable->mul(q->bid));
          if (!v) return fail(v.error());
          value = *v;
        }
      }
      auto s = calc(sum.add(value));
      if (!s) return fail(s.error());
      sum = *s;
    }
    // Stored also for symbols not held yet, since buy_pass refuses a target without metadata.
    spot_meta_[symbol] = si.meta;
  }
  if (!problems.empty()) {
    // Clearing the cache makes the next place_orders run this preflight again instead of trading
    // on a refused one.
    spot_meta_.clear();
    return fail(BrokerError::of(
        BrokerError::Kind::NotSubmitted,
        "거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: " + join(problems, ", ")));
  }
  auto basis = calc(snap->avail_of("USDT").add(sum));
  if (!basis) return fail(basis.error());
  if (!basis->is_positive()) {
    spot_meta_.clear();
    return fail(BrokerError::of(
        BrokerError::Kind::NotSubmitted,
        "운용할 USDT 잔고가 없습니다 — OKX 현물 계좌에 USDT를 입금한 뒤 다시 실행됩니다"));
  }
  return {};
}

// The amount that target weights are multiplied by: free USDT plus the listed symbols held, then
// the cap. With 100 USDT and 2 tokens at an ask of 50 it is 200, and a cap of 150 makes it 150.
// Holdings outside the target list do not count.
Result<Decimal, BrokerError> OkxClient::equity_basis(const AccountSnapshot& s,
                                                     const std::vector<OrderIntent>& intents) {
  Decimal e = s.avail_of("USDT");
  for (const auto& intent : intents) {
    Decimal held = s.wallet_of(base_ccy_for(intent.symbol));
    auto meta = spot_meta_.find(intent.symbol);
    if (!held.is_positive() || meta == spot_meta_.end()) continue;
    auto q = best_bid_ask(meta->second.inst_id);
    if (!q) return fail(q.error());
    // Kept targets are valued at the ask, the same side size_sell and buy_pass use, so that
    // holding and target are measured alike. An exit counts at the bid, the side a sell meets.
    auto v = calc(held.mul(intent.target_weight.is_zero() ? q->bid : q->ask));
    if (!v) return fail(v.error());
    auto sum = calc(e.add(*v));
    if (!sum) return fail(sum.error());
    e = *sum;
  }
  if (budget_cap_ && *budget_cap_ < e) e = *budget_cap_;
  return e;
}

// ---- client: orders -------------------------------------------------------------

Result<std::string, OkxError> OkxClient::post_market_order(const ApiCredentials& c,
                                                           std::string_view inst_id,
                                                           std::string_view side,
                                                           const Decimal& size,
                                                           std::string_view cl_ord_id) {
  // Takes the whole response so that an error status still passes through order_answer_error. A
  // bare HTTP 400 would count as a refusal even when its body says the outcome is open.
  std::string body = market_order_body(inst_id, side, size, cl_ord_id);
  auto resp = send_signed(HttpMethod::Post, "/api/v5/trade/order", std::nullopt, body, c);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(order_answer_error(resp->status, resp->body));
  return parse_order_answer(resp->body);
}

// Reads the order by the exchange's id and, as a side effect, passes the same answer to the
// observer, so each successful poll is also a report.
Result<OrderState, BrokerError> OkxClient::order_state(const ApiCredentials& c,
                                                       std::string_view inst_id,
                                                       std::string_view ord_id) {
  std::string query =
      "instId=" + kelvro_base::url_encode(inst_id) + "&ordId=" + kelvro_base::url_encode(ord_id);
  auto body = send_signed_raw(HttpMethod::Get, "/api/v5/trade/order", query, std::nullopt, c);
  if (!body) return fail(body.error().to_broker());
  auto data = parse_envelope(*body);
  if (!data) return fail(data.error().to_broker());
  auto state = parse_order_state(*data);
  if (state && observer_ != nullptr) {
    // A report that cannot be built is dropped: the observer is only informed, and the state is
    // what the run depends on.
    if (auto report = parse_order_report(*data)) observer_->order_reported(*report);
  }
  return state;
}

// Finds an order by the id chosen before sending, which works even when no answer to the placement
// came and the exchange's own id was never learned.
Result<OrderReport, BrokerError> OkxClient::order_report_by_client_id(
    const ApiCredentials& c, std::string_view inst_id, std::string_view client_order_id) {
  std::string query = "instId=" + kelvro_base::url_encode(inst_id) +
                      "&clOrdId=" + kelvro_base::url_encode(client_order_id);
  auto body = send_signed_raw(HttpMethod::Get, "/api/v5/trade/order", query, std::nullopt, c);
  if (!body) return fail(body.error().to_broker());
  auto data = parse_envelope(*body);
  if (!data) {
    // An order the exchange does not know is a valid result with state "not_found", so the caller
    // can tell it from a read that failed.
    if (data.error().kind() == OkxError::Kind::Api && data.error().code() == kOrderNotFoundCode) {
      OrderReport gone;
      gone.client_order_id = std::string(client_order_id);
      gone.state = "not_found";
      return gone;
    }
    return fail(data.error().to_broker());
  }
  auto report = parse_order_report(*data);
  if (!report) return fail(report.error());
  // The answer names the order; the one asked for is the one meant.
  report->client_order_id = std::string(client_order_id);
  return report;
}

// A zero or negative duration skips the sleep, so timings of zero run without waiting.
void OkxClient::pause(std::chrono::milliseconds d) const {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

LegStatus OkxClient::await_fill(const ApiCredentials& c, std::string_view inst_id,
                                std::string_view ord_id) {
  // The first poll goes out at once, with a pause before each later one: five polls at one second
  // wait at most four seconds, besides the requests themselves. With max_polls at zero the order
  // is left unconfirmed without being read.
  for (std::uint32_t i = 0; i < timings_.max_polls; ++i) {
    if (i > 0) pause(timings_.poll_interval);
    auto st = order_state(c, inst_id, ord_id);
    if (!st) continue;  // a failed read uses up one poll
    if (*st == OrderState::Filled) return LegStatus::filled();
    if (*st == OrderState::Canceled) return LegStatus::failed("주문이 취소됨");
  }
  // Running out of polls says nothing against the order. read_fills asks once more for such a leg.
  return LegStatus::unconfirmed();
}

// ---- sizing ----------------------------------------------------------------------

Result<SellSizing, BrokerError> size_sell(const OrderIntent& intent, const SpotMeta& meta,
                                          const AccountSnapshot& s, const Decimal& basis,
                                          const std::optional<Decimal>& ask) {
  // Works out one sell without any request. A kept target sells what exceeds its weight; a zero
  // weight sells all that is available and measures what stays behind. The caller must pass an ask
  // when a kept target is held, otherwise this is an error.
  const std::string base = base_ccy_for(intent.symbol);
  const Decimal held = s.wallet_of(base);
  const Decimal avail = s.avail_of(base);
  SellSizing out;
  if (!intent.target_weight.is_zero()) {
    Decimal raw;
    if (held.is_positive()) {
      if (!ask) return fail(BrokerError::of(BrokerError::Kind::BadResponse, "호가 없음"));
      auto target_value = calc(intent.target_weight.mul(basis));
      if (!target_value) return fail(target_value.error());
      auto target_qty = calc(target_value->div(*ask));
      if (!target_qty) return fail(target_qty.error());
      // With weight 0.25, basis 1000 and ask 50 the target is 5 tokens. Holding 8 leaves an excess
      // of 3, but if only 2 are available, 2 are sold.
      auto excess = calc(held.sub(*target_qty));
      if (!excess) return fail(excess.error());
      raw = excess->is_positive() ? *excess : Decimal();
      if (avail < raw) raw = avail;
    }
    auto f = floor_to_step(raw, meta.lot_sz);
    if (!f) return fail(f.error());
    out.quantity = *f;
    // False tells sell_pass to record nothing, which leaves the symbol open for buy_pass.
    out.leg = out.quantity >= meta.min_sz && out.quantity.is_positive();
    return out;
  }
  // An exit makes a leg even when nothing can be sold, so that read_fills can still report the
  // symbol as settled.
  out.leg = true;
  auto f = floor_to_step(avail.is_positive() ? avail : Decimal(), meta.lot_sz);
  if (!f) return fail(f.error());
  out.quantity = *f;
  // Measured against the wallet, not the available part. Holding 5.37 with all of it free and step
  // 0.1 sells 5.3 and leaves 0.07; with only 3 free it sells 3 and leaves 2.37, which may still
  // trade.
  auto r = calc(held.sub(out.quantity));
  if (!r) return fail(r.error());
  out.residue = *r;
  if (out.residue.is_positive()) {
    // Quantity locked by an open order may still trade, so the exit is not
    // done. What is left of the available part can never be sold (less than
    // one size step, or less than one minimum order), so it does not hold
    // the run up.
    auto can_sell = order_can_sell(out.residue, meta);
    if (!can_sell) return fail(can_sell.error());
    out.residue_may_trade = avail < held || *can_sell;
  }
  return out;
}

// Separate from leg, because an exit can be a leg and yet be too small to send.
bool SellSizing::places_order(const SpotMeta& meta) const {
  return quantity >= meta.min_sz && quantity.is_positive();
}

// Value still missing to reach the target, negative when the holding is above it. Weight 0.3 of
// 1000 with 180 held gives 120.
Result<Decimal, BrokerError> buy_deficit(const OrderIntent& intent, const Decimal& basis,
                                         const Decimal& current_value) {
  auto want_value = calc(intent.target_weight.mul(basis));
  if (!want_value) return fail(want_value.error());
  return calc(want_value->sub(current_value));
}

// The largest shortfall is served first while the cash lasts. The stable sort keeps equal
// shortfalls in the order of the target list, so the same input gives the same order.
void rank_buys(std::vector<BuyPlan>& plans) {
  std::stable_sort(plans.begin(), plans.end(),
                   [](const BuyPlan& a, const BuyPlan& b) { return a.deficit > b.deficit; });
}

// A target already met counts as zero rather than as a negative quantity. A shortfall of 120 at an
// ask of 50 is 2.4 tokens, or 2 with a step of 1. Cash is not considered yet.
Result<Decimal, BrokerError> wanted_quantity(const BuyPlan& plan) {
  Decimal short_value = plan.deficit.is_positive() ? plan.deficit : Decimal();
  auto units = calc(short_value.div(plan.ask));
  if (!units) return fail(units.error());
  return floor_to_step(*units, plan.lot_sz);
}

// A buy below the minimum cannot be sent, whatever the cash. buy_pass uses this to save an account
// read, and size_buy uses the same test, so both agree on when a balance is needed.
bool needs_funding_check(const BuyPlan& plan, const Decimal& wanted) {
  return wanted >= plan.min_sz;
}

// Cuts the wanted quantity to what the cash pays for. With 300 USDT at an ask of 50 and step 0.1,
// 6 tokens times 0.998 is 5.988, which rounds down to 5.9. Wanting 10 then buys 5.9.
Result<BuySizing, BrokerError> size_buy(const BuyPlan& plan, const Decimal& wanted,
                                        const std::optional<Decimal>& usdt) {
  BuySizing out;
  out.wanted = wanted;
  out.quantity = wanted;
  if (needs_funding_check(plan, wanted) && usdt) {
    auto afford_units = calc(usdt->div(plan.ask));
    if (!afford_units) return fail(afford_units.error());
    auto spendable = calc(afford_units->mul(spend_factor()));
    if (!spendable) return fail(spendable.error());
    auto affordable = floor_to_step(*spendable, plan.lot_sz);
    if (!affordable) return fail(affordable.error());
    out.quantity = std::min(wanted, *affordable);
    // One step of tolerance and the spend factor keep a buy cut by rounding alone from counting as
    // short of cash. With 5.9 affordable, wanting 6 compares 6.0 with 5.988 and is fine; wanting
    // 10 compares 6.0 with 9.98 and is underfunded.
    auto slack = calc(affordable->add(plan.lot_sz));
    if (!slack) return fail(slack.error());
    auto wanted_f = calc(wanted.mul(spend_factor()));
    if (!wanted_f) return fail(wanted_f.error());
    out.underfunded = *slack < *wanted_f;
  }
  out.order = out.quantity >= plan.min_sz && out.quantity.is_positive();
  // With no order, the USDT on hand could not pay for one minimum order when
  // one was wanted; otherwise there was simply nothing to buy.
  if (!out.order) out.underfunded = wanted >= plan.min_sz && wanted.is_positive();
  return out;
}

// ---- client: the order run -------------------------------------------------------

// The bookkeeping of one place_orders call.
struct OkxClient::RunBook {
  std::string tag;
  std::uint64_t stamp = 0;
  // Runs on through sells and buys, so that no two orders of a run share a client order id.
  std::uint32_t counter = 0;
  std::size_t accepted = 0;
  // Kept apart from accepted so that place_orders can tell a run that needed no orders from one
  // whose orders all failed.
  std::size_t attempted = 0;
  bool unknown = false;  // some order's fate is not known
  std::vector<std::string> rejections;
  // What the run settles short of its targets, named in its closing log line.
  std::vector<std::string> short_of_cash;
  std::vector<std::string> residues;
};

// Sends one order and waits for its fill. A failure is noted in the run book and in the returned
// status instead of as an error, so one refused order does not stop the others.
OkxClient::Submitted OkxClient::submit_order(const ApiCredentials& c, RunBook& run,
                                             const std::string& symbol, std::string_view inst_id,
                                             std::string_view side, const Decimal& quantity) {
  const bool sell = side == "sell";
  Submitted out;
  pause(timings_.order_pause);
  // Raised before the request, so a failed order still uses up its number and its id is not given
  // to the next one.
  ++run.counter;
  const std::string cl_ord_id = client_order_id(run.tag, run.counter, run.stamp);
  // Told before the request leaves, so a run cut short still knows it; the
  // size as the order body writes it.
  if (observer_ != nullptr) {
    const Decimal sent_size = Decimal::parse(fmt_decimal(quantity)).value_or(quantity);
    observer_->order_sending(
        SentOrder{std::string(side), symbol, std::string(inst_id), cl_ord_id, sent_size});
  }
  auto ord = post_market_order(c, inst_id, side, quantity, cl_ord_id);
  ++run.attempted;
  if (!ord) {
    const OkxError& err = ord.error();
    bool maybe = outcome_unknown(err);
    if (observer_ != nullptr) {
      OrderReport ended;
      ended.client_order_id = cl_ord_id;
      ended.state = maybe ? "unknown" : "rejected";
      observer_->order_reported(ended);
    }
    // Once set it stays set, since a later clean refusal does not settle an earlier open order.
    run.unknown = run.unknown || maybe;
    std::string text = err.display();
    log::warn(kTarget, sell ? "매도 주문 거부" : "매수 주문 거부",
              {{"symbol", symbol}, {"error", text}, {"outcome_unknown", maybe ? "true" : "false"}});
    run.rejections.push_back(symbol + ": " + text);
    // An open outcome is also recorded as failed. After such a sell buy_pass leaves the symbol
    // alone, and read_fills does not report it.
    out.status = LegStatus::failed(text);
    return out;
  }
  out.status = await_fill(c, inst_id, *ord);
  out.ord_id = *ord;
  out.accepted = true;
  // Counts orders the exchange took, whatever became of them: one that was cancelled or not
  // confirmed in time still counts.
  ++run.accepted;
  log::info(kTarget, sell ? "매도 주문 접수" : "매수 주문 접수", {{"symbol", symbol}});
  return out;
}

// Sells first, to free cash: every listed symbol above its target, and all
// that is available of every symbol to be sold out.
Status<BrokerError> OkxClient::sell_pass(const ApiCredentials& c, RunBook& run,
                                         const std::vector<OrderIntent>& intents,
                                         const AccountSnapshot& snap, const Decimal& E) {
  for (const auto& intent : intents) {
    const std::string& symbol = intent.symbol;
    auto meta_it = spot_meta_.find(symbol);
    if (meta_it == spot_meta_.end()) {
      // No metadata means prepare found no listing for a symbol with weight zero, so there is
      // nothing that could be sold, and the leg counts as settled.
      legs_[symbol] = PlannedLeg{inst_id_for(symbol), std::nullopt, LegStatus::no_order(),
                                 intent.target_weight};
      continue;
    }
    const SpotMeta meta = meta_it->second;
    const bool exit = intent.target_weight.is_zero();
    std::optional<Decimal> ask;
    // The book is read only when size_sell needs a price: an exit sells by quantity, and a symbol
    // not held has no excess.
    if (!exit && snap.wallet_of(base_ccy_for(symbol)).is_positive()) {
      auto q = best_bid_ask(meta.inst_id);
      if (!q) return fail(q.error());
      ask = q->ask;
    }
    auto sizing = size_sell(intent, meta, snap, E, ask);
    if (!sizing) return fail(sizing.error());
    if (!sizing->leg) continue;  // nothing to sell
    PlannedLeg leg{meta.inst_id, std::nullopt, LegStatus::no_order(), intent.target_weight};
    if (sizing->residue.is_positive()) {
      std::vector<log::Field> fields{{"symbol", symbol}, {"residue", sizing->residue.to_string()}};
      // This quote only adds a value to the log line; if it fails, the line goes out without it
      // and the sell continues.
      auto q = best_bid_ask(meta.inst_id);
      if (q) {
        auto v = sizing->residue.mul(q->bid);
        if (v) fields.push_back({"residue_value", v->to_string()});
      }
      log::info(kTarget,
                "매도 후 팔 수 없는 잔여분 발생 — lotSz 미만의 먼지, 다음 리밸런싱에서도 팔지 못함",
                std::move(fields));
      // A rest that may still trade marks the leg as Dust even if no order is sent, which keeps
      // the symbol out of read_fills. A rest that cannot be sold is only named in the closing log
      // line.
      if (sizing->residue_may_trade)
        leg.status = LegStatus::dust();
      else
        run.residues.push_back(symbol);
    }
    if (sizing->places_order(meta)) {
      Submitted sent = submit_order(c, run, symbol, meta.inst_id, "sell", sizing->quantity);
      bool sold = sent.status.kind == LegStatus::Kind::Filled ||
                  sent.status.kind == LegStatus::Kind::Unconfirmed;
      // A sell that went through does not finish the exit while a tradable rest remains, so Dust
      // takes its place. A failed sell keeps its own status.
      leg.status = sold && sizing->residue_may_trade ? LegStatus::dust() : sent.status;
      leg.ord_id = sent.ord_id;
    }
    legs_[symbol] = std::move(leg);
  }
  return {};
}

// Then buys, most underweight first, each limited by the USDT on hand.
Status<BrokerError> OkxClient::buy_pass(const ApiCredentials& c, RunBook& run,
                                        const std::vector<OrderIntent>& intents, const Decimal& E) {
  using Kind = BrokerError::Kind;
  std::vector<const OrderIntent*> candidates;
  for (const auto& i : intents)
    if (i.target_weight.is_positive()) candidates.push_back(&i);
  if (candidates.empty()) return {};
  // Read after the sells, so holdings already reflect what was sold. The basis E is not worked out
  // again, so both passes aim at the same targets.
  auto s2 = account_snapshot(c);
  if (!s2) return fail(s2.error());
  std::vector<BuyPlan> plans;
  for (const OrderIntent* intent : candidates) {
    auto leg = legs_.find(intent->symbol);
    // Buying goes on only where the sell pass left no leg, sent nothing, or was filled. A sell
    // that failed or is unconfirmed may still change the holding, and a shortfall computed now
    // could be wrong.
    if (leg != legs_.end() && leg->second.status.kind != LegStatus::Kind::NoOrder &&
        leg->second.status.kind != LegStatus::Kind::Filled)
      continue;
    auto meta = spot_meta_.find(intent->symbol);
    if (meta == spot_meta_.end())
      return fail(BrokerError::of(Kind::NotSubmitted, "사전점검되지 않은 종목: " + intent->symbol));
    auto q = best_bid_ask(meta->second.inst_id);
    if (!q) return fail(q.error());
    auto current = calc(s2->wallet_of(base_ccy_for(intent->symbol)).mul(q->ask));
    if (!current) return fail(current.error());
    auto deficit = buy_deficit(*intent, E, *current);
    if (!deficit) return fail(deficit.error());
    plans.push_back(BuyPlan{meta->second.inst_id, meta->second.lot_sz, meta->second.min_sz, *intent,
                            q->ask, *current, *deficit});
  }
  // All shortfalls must be known before the first buy, which is why planning and ordering are two
  // loops.
  rank_buys(plans);
  for (const BuyPlan& plan : plans) {
    const std::string& symbol = plan.intent.symbol;
    auto wanted = wanted_quantity(plan);
    if (!wanted) return fail(wanted.error());
    std::optional<Decimal> usdt;
    if (needs_funding_check(plan, *wanted)) {
      // Read again for each buy, because the ones before it have spent part of the USDT.
      auto s3 = account_snapshot(c);
      if (!s3) return fail(s3.error());
      usdt = s3->avail_of("USDT");
    }
    auto sizing = size_buy(plan, *wanted, usdt);
    if (!sizing) return fail(sizing.error());
    PlannedLeg leg{plan.inst_id, std::nullopt, LegStatus::no_order(), plan.intent.target_weight};
    if (!sizing->order) {
      // Underfunded makes read_fills report the target with unfunded set, while NoOrder reports it
      // as simply reached.
      leg.status = sizing->underfunded ? LegStatus::underfunded() : LegStatus::no_order();
      log::info(kTarget, "목표 이상 보유이거나 최소 주문량 미만 — 주문 없음 (의도는 기록)",
                {{"symbol", symbol}});
      if (sizing->underfunded) {
        run.short_of_cash.push_back(symbol);
        log::info(kTarget, "USDT 부족으로 목표보다 적게 매수 — 가능한 만큼으로 정산",
                  {{"symbol", symbol}, {"wanted", sizing->wanted.to_string()}, {"bought", "0"}});
      }
    } else {
      Submitted sent = submit_order(c, run, symbol, plan.inst_id, "buy", sizing->quantity);
      // A buy the cash on hand limited is still an order like any other:
      // once it fills, the run did all that orders could do for it.
      leg.status = sent.status;
      leg.ord_id = sent.ord_id;
      leg.short_of_cash = sent.accepted && sizing->underfunded;
      if (leg.short_of_cash) {
        run.short_of_cash.push_back(symbol);
        log::info(kTarget, "USDT 부족으로 목표보다 적게 매수 — 가능한 만큼으로 정산",
                  {{"symbol", symbol},
                   {"wanted", sizing->wanted.to_string()},
                   {"bought", sizing->quantity.to_string()}});
      }
    }
    // Replaces the leg of an earlier sell of the same symbol, so read_fills sees the last step
    // taken for it.
    legs_[symbol] = std::move(leg);
  }
  return {};
}

Result<std::size_t, BrokerError> OkxClient::place_orders(const ApiCredentials& c,
                                                         const std::string& run_id,
                                                         const std::vector<OrderIntent>& intents) {
  using Kind = BrokerError::Kind;
  // The old run's legs go and the new id is set before anything can fail. After an error
  // read_fills therefore answers for this run with the legs recorded so far, not with those of an
  // earlier one.
  legs_.clear();
  last_run_ = run_id;
  if (intents.empty()) return std::size_t{0};

  // Metadata from an earlier prepare is reused if it covers every target; one missing symbol
  // repeats the whole preflight.
  bool cached = !spot_meta_.empty();
  for (const auto& i : intents)
    if (!spot_meta_.count(i.symbol)) cached = false;
  if (!cached) {
    auto p = prepare(c, intents);
    if (!p) return fail(p.error());
  }

  RunBook run;
  run.tag = order_tag(run_id);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // The last six digits of the time in seconds, which repeat after 1,000,000 seconds, about 11.6
  // days. Adding the modulus before the second remainder keeps the value from going negative with
  // a clock set before 1970.
  run.stamp = static_cast<std::uint64_t>(((secs % 1000000) + 1000000) % 1000000);

  auto snap = account_snapshot(c);
  if (!snap) return fail(snap.error());
  auto basis = equity_basis(*snap, intents);
  if (!basis) return fail(basis.error());
  const Decimal E = *basis;

  // Sells first, to free cash; then buys.
  if (auto sold = sell_pass(c, run, intents, *snap, E); !sold) return fail(sold.error());
  if (auto bought = buy_pass(c, run, intents, E); !bought) return fail(bought.error());

  if (!run.short_of_cash.empty() || !run.residues.empty()) {
    log::info(
        kTarget, "목표에 못 미친 채 정산된 종목 — 다음 실행을 막지 않음",
        {{"short_of_cash", join(run.short_of_cash, ",")}, {"residues", join(run.residues, ",")}});
  }
  // A run that needed no orders returns zero as a success, and one accepted order is enough for
  // success even if others were refused.
  if (run.attempted == 0 || run.accepted > 0) return run.accepted;
  // Nothing was accepted. When any order's fate is unknown the exchange may
  // still hold it, so the run must not be treated as cleanly refused.
  if (run.unknown) return fail(BrokerError::of(Kind::OutcomeUnknown, join(run.rejections, "; ")));
  return fail(BrokerError::of(Kind::AllRejected, join(run.rejections, "; ")));
}

Result<std::vector<Fill>, BrokerError> OkxClient::read_fills(const ApiCredentials& c,
                                                             const std::string& run_id) {
  std::vector<Fill> out;
  // Legs are kept for the latest run only. Any other id gets an empty list, not an error.
  if (!last_run_ || *last_run_ != run_id) return out;
  for (const auto& [symbol, leg] : legs_) {
    switch (leg.status.kind) {
      // No order needed counts as reached, just like a filled order.
      case LegStatus::Kind::NoOrder:
      case LegStatus::Kind::Filled:
        out.push_back(Fill{symbol, leg.target_weight});
        break;
      case LegStatus::Kind::Underfunded:
        out.push_back(Fill{symbol, leg.target_weight, true});
        break;
      case LegStatus::Kind::Unconfirmed: {
        // Asks the exchange once more, since the order may have filled after await_fill gave up.
        // If this read fails the whole call fails, so that a short list is not taken for the full
        // result.
        if (!leg.ord_id) break;
        auto st = order_state(c, leg.inst_id, *leg.ord_id);
        if (!st) return fail(st.error());
        if (*st == OrderState::Filled) out.push_back(Fill{symbol, leg.target_weight});
        break;
      }
      // Failed and Dust legs are left out, and a missing symbol tells the caller that its target
      // was not reached.
      default:
        break;
    }
  }
  return out;
}

// ---- broker -----------------------------------------------------------------------

OkxBroker::OkxBroker(std::unique_ptr<HttpTransport> transport, ApiCredentials credentials,
                     OkxTimings timings, WallClock clock)
    : client_(std::move(transport), timings, std::move(clock)),
      credentials_(std::move(credentials)) {}

// Returns the broker itself so that the cap can be set in the same expression that builds it.
OkxBroker& OkxBroker::with_budget_cap(std::optional<Decimal> cap) {
  client_.set_budget_cap(std::move(cap));
  return *this;
}

Status<BrokerError> OkxBroker::prepare(const std::vector<OrderIntent>& intents) {
  return client_.prepare(credentials_, intents);
}

Result<std::size_t, BrokerError> OkxBroker::place_orders(const std::string& run_id,
                                                         const std::vector<OrderIntent>& intents) {
  return client_.place_orders(credentials_, run_id, intents);
}

Result<std::vector<Fill>, BrokerError> OkxBroker::read_fills(const std::string& run_id) {
  return client_.read_fills(credentials_, run_id);
}

Result<std::optional<OrderReport>, BrokerError> OkxBroker::order_report(
    const std::string& inst_id, const std::string& client_order_id) {
  // "Not found" arrives as a report with that state, so this broker never returns an empty
  // optional: the caller gets a report or an error.
  auto report = client_.order_report_by_client_id(credentials_, inst_id, client_order_id);
  if (!report) return fail(report.error());
  return std::optional<OrderReport>(std::move(*report));
}

Result<Balance, BrokerError> OkxBroker::balance() {
  auto snap = client_.account_snapshot(credentials_);
  if (!snap) return fail(snap.error());
  // The currency label tells which figure this is: the account's total in USD, or only the USDT
  // held, frozen part included, when the exchange gave no total.
  if (snap->total_eq) return Balance{"USD", *snap->total_eq};
  return Balance{"USDT", snap->wallet_of("USDT")};
}

// Splits the wallet in two: codes made of X and a valid ticker are looked up and listed one by one
// if they are stock tokens, and the remaining ones that carry a USD value are merged into a single
// cash line. Each X code costs one instrument request.
Result<std::vector<Position>, BrokerError> OkxBroker::positions() {
  auto snap = client_.account_snapshot(credentials_);
  if (!snap) return fail(snap.error());
  std::vector<Position> out;
  std::vector<std::string> cash_codes;
  Decimal cash_qty;
  Decimal cash_value;
  for (const auto& [code, qty] : snap->wallet) {
    if (!qty.is_positive()) continue;
    if (code.size() > 1 && code[0] == 'X' && valid_ticker(std::string_view(code).substr(1))) {
      std::string ticker = code.substr(1);
      auto inst = client_.spot_instrument(inst_id_for(ticker));
      if (inst && inst->has_value() && (*inst)->flags.stock) {
        Position p{ticker, qty, snap->equity_of(code), false};
        if (!(snap->avail_of(code) < qty)) {  // nothing frozen
          auto can_sell = order_can_sell(qty, (*inst)->meta);
          // Set only when the check succeeded and said no; if the rounding failed, the holding
          // stays marked as sellable.
          p.unsellable = can_sell && !*can_sell;
        }
        out.push_back(std::move(p));
      }
      continue;  // a failed or non-stock lookup hides the holding
    }
    auto eq = snap->equity_of(code);
    // Without a USD value the currency could not be added to the cash value, so it is left out of
    // quantity and label as well.
    if (!eq) continue;
    auto q = calc(cash_qty.add(qty));
    if (!q) return fail(q.error());
    auto v = calc(cash_value.add(*eq));
    if (!v) return fail(v.error());
    cash_qty = *q;
    cash_value = *v;
    cash_codes.push_back(code);  // map order is byte order already
  }
  if (!cash_codes.empty())
    out.push_back(Position{"현금(" + join(cash_codes, "+") + ")", cash_qty, cash_value, true});
  // Tickers are ASCII capitals and digits, while the cash label begins with a Korean letter whose
  // first UTF-8 byte is above 0x7F. Strings compare by unsigned bytes, so the cash line sorts last
  // without a special case.
  std::sort(out.begin(), out.end(),
            [](const Position& a, const Position& b) { return a.symbol < b.symbol; });
  return out;
}

}  // namespace kelvro_brokers
