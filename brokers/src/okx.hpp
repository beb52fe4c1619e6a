// The OKX spot client: signed and public requests with checked envelopes,
// account, instrument and quote reads, the preflight and sizing of a
// rebalance, market orders with bounded fill polling, and the broker built
// on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/decimal.hpp"
#include "base/src/json.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"
#include "brokers/src/keys.hpp"
#include "brokers/src/lib.hpp"
#include "brokers/src/transport.hpp"

namespace kelvro_brokers {

inline constexpr std::string_view kOkxLogTarget = "kelvro_brokers::okx";

// The user's OKX API key. Moved, not copied, into what needs it.
struct ApiCredentials {
  kelvro_base::SecretString api_key;
  kelvro_base::SecretString secret;
  kelvro_base::SecretString passphrase;
};

// Error of the client's HTTP and envelope layer: an exchange failure in the
// client's own wording, convertible to the broker's.
struct OkxError : ExchangeFailure {
  explicit OkxError(ExchangeFailure f) : ExchangeFailure(std::move(f)) {}
  static OkxError of_transport(TransportError t) {
    return OkxError(ExchangeFailure::of_transport(std::move(t)));
  }
  // `body_excerpt`: the first 200 characters of the answer.
  static OkxError of_http(std::uint16_t status, std::string body_excerpt) {
    return OkxError(ExchangeFailure::of_http(status, std::move(body_excerpt)));
  }
  static OkxError of_api(std::string code, std::string msg) {
    return OkxError(ExchangeFailure::of_api(std::move(code), std::move(msg)));
  }
  static OkxError bad(std::string message) {
    return OkxError(ExchangeFailure::bad(std::move(message)));
  }

  // The broker error of the same name and payload.
  BrokerError to_broker() const { return BrokerError(ExchangeFailure(*this)); }
};

// ---- field readers and formatting -------------------------------------------

// The value when it is a non-empty JSON string, else BadResponse "{name} 필드 없음".
kelvro_base::Result<std::string, OkxError> str_field(const kelvro_base::Json& object,
                                                     std::string_view name);
// str_field, then a plain decimal (no exponent), else "{name} 파싱 불가".
kelvro_base::Result<kelvro_base::Decimal, OkxError> dec_field(const kelvro_base::Json& object,
                                                              std::string_view name);
// Normalised plain text: 2.500 -> "2.5", 12.000 -> "12".
std::string fmt_decimal(const kelvro_base::Decimal& value);
// The first `max_chars` code points of a text (for error excerpts).
std::string excerpt_chars(std::string_view text, std::size_t max_chars = 200);

// Unwraps {"code","msg","data"}: the data array when code is "0".
kelvro_base::Result<kelvro_base::Json, OkxError> parse_envelope(std::string_view body);

// ---- symbols ----------------------------------------------------------------

// 1 to 16 bytes of A-Z and 0-9.
bool valid_ticker(std::string_view symbol);
std::string inst_id_for(std::string_view symbol);   // "X" + symbol + "-USDT"
std::string base_ccy_for(std::string_view symbol);  // "X" + symbol

// ---- account, instruments, quotes -------------------------------------------

struct AccountSnapshot {
  std::map<std::string, kelvro_base::Decimal> avail;                  // available
  std::map<std::string, kelvro_base::Decimal> wallet;                 // available + frozen
  std::map<std::string, std::optional<kelvro_base::Decimal>> eq_usd;  // USD value
  std::optional<kelvro_base::Decimal> total_eq;                       // account equity in USD

  kelvro_base::Decimal avail_of(const std::string& code) const;   // 0 when unknown
  kelvro_base::Decimal wallet_of(const std::string& code) const;  // 0 when unknown
  std::optional<kelvro_base::Decimal> equity_of(const std::string& code) const;
};

// Reads the data array of an account balance answer.
kelvro_base::Result<AccountSnapshot, OkxError> parse_snapshot(const kelvro_base::Json& data);

struct SpotMeta {
  std::string inst_id;
  kelvro_base::Decimal lot_sz;  // size step
  kelvro_base::Decimal min_sz;  // smallest order size
};

struct InstrumentFlags {
  bool stock = false;       // instCategory "3"
  bool usdt_quote = false;  // quoteCcy "USDT"
  bool live = false;        // state "live"
};

struct SpotInstrument {
  SpotMeta meta;
  InstrumentFlags flags;
};

// Reads the data array of an instruments answer; absent when it is empty.
kelvro_base::Result<std::optional<SpotInstrument>, OkxError> parse_instrument(
    const kelvro_base::Json& data);

struct BidAsk {
  kelvro_base::Decimal bid;
  kelvro_base::Decimal ask;
};

// Reads the data array of an order-book answer: best bid and ask, both > 0.
kelvro_base::Result<BidAsk, OkxError> parse_books(std::string_view inst_id,
                                                  const kelvro_base::Json& data);

// ---- orders -----------------------------------------------------------------

enum class OrderState { Filled, Pending, Canceled };

// Reads the data array of an order-state answer.
kelvro_base::Result<OrderState, BrokerError> parse_order_state(const kelvro_base::Json& data);

// Reads what an order-state answer says of the order: clOrdId, state,
// accFillSz, avgPx, fee and feeCcy. Only the state is required; a figure
// that is absent, empty or not a plain decimal is left out.
kelvro_base::Result<OrderReport, BrokerError> parse_order_report(const kelvro_base::Json& data);

// The exchange code for an order it does not know.
inline constexpr std::string_view kOrderNotFoundCode = "51603";

// Reads the answer to an order placement: the order id, or the per-order
// refusal (sCode/sMsg) before the envelope code. An answer that is not an
// envelope with a non-empty string "code" is BadResponse, never a refusal:
// the exchange may have taken the order all the same.
kelvro_base::Result<std::string, OkxError> parse_order_answer(std::string_view body);

// Reads an order placement answer that came with an HTTP status other than
// 200: the exchange codes that leave the order's fate open (50004, 51054,
// 51149, in the envelope or in the first data element) become Api with that
// code; anything else is Http with the start of the answer.
OkxError order_answer_error(std::uint16_t status, std::string_view body);

// The compact order body, keys in byte order; "tgtCcy":"base_ccy" for buys.
std::string market_order_body(std::string_view inst_id, std::string_view side,
                              const kelvro_base::Decimal& size, std::string_view client_order_id);

// "qz" + the first 12 ASCII letters and digits of the run id after its
// leading "sha256:" prefixes.
std::string order_tag(std::string_view run_id);
// tag + counter (at least 2 digits) + time stamp (at least 6 digits).
std::string client_order_id(std::string_view tag, std::uint32_t counter, std::uint64_t stamp);

// The exchange codes that say an order's outcome is not known yet.
bool outcome_unknown_code(std::string_view code);

// Whether a failed order request leaves its acceptance unknown: a transport
// failure or time-out, an HTTP status other than 4xx, a garbled answer, or
// one of the exchange codes 50004, 51054 and 51149 (at any HTTP status). A
// definite refusal (another exchange code in a well-formed answer, HTTP 4xx)
// is not.
bool outcome_unknown(const OkxError& error);

// ---- the exchange's clock ------------------------------------------------------

// The exchange refuses a signed request stamped this far from its own time.
inline constexpr std::chrono::seconds kOkxTimestampWindow{30};
// A measured offset beyond this is worth a line in the run's log.
inline constexpr std::chrono::seconds kClockOffsetLogged{5};

// Reads the data array of a system time answer: the exchange's time in
// milliseconds since the epoch (a string of digits in "ts").
kelvro_base::Result<std::int64_t, OkxError> parse_server_time(const kelvro_base::Json& data);

// Exchange time minus local time, from a time read sent at `sent` and
// answered at `received` (both local): the exchange's stamp is taken as the
// middle of the round trip, since it was written somewhere between the two.
std::chrono::milliseconds clock_offset_from(std::chrono::system_clock::time_point sent,
                                            std::chrono::system_clock::time_point received,
                                            std::int64_t exchange_ms);

// Whether the answer to a signed request is the exchange's refusal of its
// time stamp (envelope code 50102, whatever the HTTP status).
bool timestamp_expired(const TransportResponse& response);

// What happened to one symbol of a run. NoOrder, Underfunded and Filled
// settle the symbol (read_fills reports them); Unconfirmed does once a later
// read finds the order filled; Dust and Failed never do.
//   NoOrder      no order needed or possible (at target, less than one
//                minimum order to trade, an unlisted exit, or an exit whose
//                whole holding no order can sell)
//   Underfunded  a buy was needed but the USDT on hand could not pay for one
//                minimum order: nothing was placed
//   Dust         an exit left quantity that is frozen by an open order: it
//                may still trade, so the exit is not done
//   Filled       the order was confirmed filled (an exit's leftover below one
//                size step or one minimum order is settled with it)
//   Unconfirmed  accepted, not confirmed filled within the polls
//   Failed       refused, canceled or of unknown outcome (reason)
struct LegStatus {
  enum class Kind { NoOrder, Underfunded, Dust, Filled, Unconfirmed, Failed };
  Kind kind = Kind::NoOrder;
  std::string reason;  // Failed only

  static LegStatus no_order() { return {Kind::NoOrder, {}}; }
  static LegStatus underfunded() { return {Kind::Underfunded, {}}; }
  static LegStatus dust() { return {Kind::Dust, {}}; }
  static LegStatus filled() { return {Kind::Filled, {}}; }
  static LegStatus unconfirmed() { return {Kind::Unconfirmed, {}}; }
  static LegStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  friend bool operator==(const LegStatus&, const LegStatus&) = default;
};
std::string_view leg_status_name(LegStatus::Kind k);

struct PlannedLeg {
  std::string inst_id;
  std::optional<std::string> ord_id;
  LegStatus status;
  kelvro_base::Decimal target_weight;
  // A buy the USDT on hand limited to less than the target; settled like any
  // other buy once its order fills.
  bool short_of_cash = false;
};

struct BuyPlan {
  std::string inst_id;
  kelvro_base::Decimal lot_sz;
  kelvro_base::Decimal min_sz;
  OrderIntent intent;
  kelvro_base::Decimal ask;
  kelvro_base::Decimal current_value;  // held after the sells x ask
  kelvro_base::Decimal deficit;        // weight x equity basis - current_value
};

// The fixed waits and poll count of a client.
struct OkxTimings {
  std::chrono::milliseconds poll_interval{500};  // between fill polls
  std::chrono::milliseconds order_pause{300};    // before every order
  std::uint32_t max_polls = 6;                   // order-state reads per order
  // No waiting at all (tests).
  static OkxTimings zero() {
    return {std::chrono::milliseconds{0}, std::chrono::milliseconds{0}, 6};
  }
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// floor(quantity / step) x step; the quantity unchanged when step <= 0.
kelvro_base::Result<kelvro_base::Decimal, BrokerError> floor_to_step(
    const kelvro_base::Decimal& quantity, const kelvro_base::Decimal& step);

// Whether an order can sell any of this quantity: rounded down to the size
// step it is above zero and at least the minimum order size.
kelvro_base::Result<bool, BrokerError> order_can_sell(const kelvro_base::Decimal& quantity,
                                                      const SpotMeta& meta);

// ---- sizing: what a run orders, from what it has read -------------------------

// One symbol's sell, sized from the run's opening snapshot.
struct SellSizing {
  bool leg = false;               // the symbol gets a leg in the sell pass
  kelvro_base::Decimal quantity;  // to sell, rounded down to the size step
  kelvro_base::Decimal residue;   // exits: what the sell leaves behind
  // Exits: part of the residue is frozen by an open order (so it may still
  // trade); otherwise no order can sell the residue and it is settled.
  bool residue_may_trade = false;
  // An order is placed for at least one minimum order.
  bool places_order(const SpotMeta& meta) const;
};

// The sell of an intent whose symbol is listed: for a weight other than 0 the
// excess over weight x basis at the ask (needed when the symbol is held), at
// most what is available; for weight 0 all that is available.
kelvro_base::Result<SellSizing, BrokerError> size_sell(
    const OrderIntent& intent, const SpotMeta& meta, const AccountSnapshot& s,
    const kelvro_base::Decimal& basis, const std::optional<kelvro_base::Decimal>& ask);

// weight x basis - current value.
kelvro_base::Result<kelvro_base::Decimal, BrokerError> buy_deficit(
    const OrderIntent& intent, const kelvro_base::Decimal& basis,
    const kelvro_base::Decimal& current_value);

// Largest deficit first; equal deficits keep their order.
void rank_buys(std::vector<BuyPlan>& plans);

// floor(max(deficit, 0) / ask) to the size step.
kelvro_base::Result<kelvro_base::Decimal, BrokerError> wanted_quantity(const BuyPlan& plan);

// Whether the buy needs the USDT on hand read: at least one minimum order is wanted.
bool needs_funding_check(const BuyPlan& plan, const kelvro_base::Decimal& wanted);

struct BuySizing {
  kelvro_base::Decimal wanted;
  kelvro_base::Decimal quantity;  // what to buy
  bool order = false;             // at least one minimum order: an order is placed
  // Limited by the USDT on hand: with an order, short of the wanted quantity
  // by more than one size step (after the 0.998 factor); without one, a
  // minimum order was wanted but the USDT could not pay for it.
  bool underfunded = false;
};

// The buy of a ranked plan; `usdt` is the USDT available just before it, read
// only when needs_funding_check says so.
kelvro_base::Result<BuySizing, BrokerError> size_buy(
    const BuyPlan& plan, const kelvro_base::Decimal& wanted,
    const std::optional<kelvro_base::Decimal>& usdt);

class OkxClient {
 public:
  // The clock gives the request time stamps and the run's order-id stamp; the
  // system clock when empty.
  explicit OkxClient(std::unique_ptr<HttpTransport> transport, OkxTimings timings = {},
                     WallClock clock = {});

  // --- request layer ---
  kelvro_base::Result<std::string, OkxError> send_signed_raw(HttpMethod method,
                                                             std::string_view path,
                                                             std::optional<std::string_view> query,
                                                             std::optional<std::string_view> body,
                                                             const ApiCredentials& credentials);
  kelvro_base::Result<kelvro_base::Json, OkxError> send_public(std::string_view path);

  // --- the exchange's clock ---
  // Reads the exchange's time and keeps its offset from the local clock;
  // signed requests are stamped with the corrected time from then on. A
  // failed read keeps the offset measured before.
  kelvro_base::Result<std::chrono::milliseconds, OkxError> sync_clock();
  // Exchange minus local time as last measured; none before the first read.
  const std::optional<std::chrono::milliseconds>& clock_offset() const { return clock_offset_; }
  // The local clock moved by the measured offset (unmoved before any read).
  std::chrono::system_clock::time_point exchange_now() const;

  // --- reads ---
  kelvro_base::Result<AccountSnapshot, BrokerError> account_snapshot(const ApiCredentials& c);
  // Absent when the exchange does not list the instrument (code 51001 or no data).
  kelvro_base::Result<std::optional<SpotInstrument>, BrokerError> spot_instrument(
      std::string_view inst_id);
  kelvro_base::Result<BidAsk, BrokerError> best_bid_ask(std::string_view inst_id);
  kelvro_base::Result<KeyReport, KeyError> read_account_config(const ApiCredentials& c);

  // --- planning and orders ---
  kelvro_base::Status<BrokerError> prepare(const ApiCredentials& c,
                                           const std::vector<OrderIntent>& intents);
  kelvro_base::Result<std::string, OkxError> post_market_order(const ApiCredentials& c,
                                                               std::string_view inst_id,
                                                               std::string_view side,
                                                               const kelvro_base::Decimal& size,
                                                               std::string_view client_order_id);
  kelvro_base::Result<OrderState, BrokerError> order_state(const ApiCredentials& c,
                                                           std::string_view inst_id,
                                                           std::string_view ord_id);
  LegStatus await_fill(const ApiCredentials& c, std::string_view inst_id, std::string_view ord_id);
  // The exchange's report on an order found by its client order id; an
  // order the exchange does not know is reported as "not_found".
  kelvro_base::Result<OrderReport, BrokerError> order_report_by_client_id(
      const ApiCredentials& c, std::string_view inst_id, std::string_view client_order_id);
  // Where orders of a run are told about (null: nobody).
  void set_order_observer(OrderObserver* observer) { observer_ = observer; }
  void pause(std::chrono::milliseconds d) const;
  kelvro_base::Result<std::size_t, BrokerError> place_orders(
      const ApiCredentials& c, const std::string& run_id, const std::vector<OrderIntent>& intents);
  kelvro_base::Result<std::vector<Fill>, BrokerError> read_fills(const ApiCredentials& c,
                                                                 const std::string& run_id);
  // What place_orders would send now: the preflight, the same basis and
  // sizing, sells at the best bid, buys on the USDT the sells would bring.
  // Sends no order; the instrument cache is left as it was found.
  kelvro_base::Result<OrderPlan, BrokerError> plan_orders(const ApiCredentials& c,
                                                          const std::vector<OrderIntent>& intents);

  // Equity basis of sizing: USDT available plus the held intent symbols,
  // limited by the budget cap.
  kelvro_base::Result<kelvro_base::Decimal, BrokerError> equity_basis(
      const AccountSnapshot& s, const std::vector<OrderIntent>& intents);

  // --- state ---
  void set_budget_cap(std::optional<kelvro_base::Decimal> cap);  // kept only when > 0
  const std::optional<kelvro_base::Decimal>& budget_cap() const { return budget_cap_; }
  const std::map<std::string, SpotMeta>& spot_meta() const { return spot_meta_; }
  const std::map<std::string, PlannedLeg>& legs() const { return legs_; }
  const std::optional<std::string>& last_run() const { return last_run_; }
  const OkxTimings& timings() const { return timings_; }

 private:
  struct RunBook;
  struct Submitted {
    LegStatus status;
    std::optional<std::string> ord_id;
    bool accepted = false;
  };

  std::chrono::system_clock::time_point now() const;
  // Places one market order of the run and waits for its fill; a refusal is
  // logged and added to the run's rejections.
  Submitted submit_order(const ApiCredentials& c, RunBook& run, const std::string& symbol,
                         std::string_view inst_id, std::string_view side,
                         const kelvro_base::Decimal& quantity);
  kelvro_base::Status<BrokerError> sell_pass(const ApiCredentials& c, RunBook& run,
                                             const std::vector<OrderIntent>& intents,
                                             const AccountSnapshot& snap,
                                             const kelvro_base::Decimal& basis);
  kelvro_base::Status<BrokerError> buy_pass(const ApiCredentials& c, RunBook& run,
                                            const std::vector<OrderIntent>& intents,
                                            const kelvro_base::Decimal& basis);
  // A signed request's answer, whatever its HTTP status. One refused for
  // its time stamp is sent once more after the exchange's clock is read.
  kelvro_base::Result<TransportResponse, OkxError> send_signed(
      HttpMethod method, std::string_view path, std::optional<std::string_view> query,
      std::optional<std::string_view> body, const ApiCredentials& credentials);
  // One signed request, stamped with exchange_now().
  kelvro_base::Result<TransportResponse, OkxError> send_signed_once(
      HttpMethod method, std::string_view path, std::optional<std::string_view> query,
      std::optional<std::string_view> body, const ApiCredentials& credentials);

  std::unique_ptr<HttpTransport> transport_;
  OkxTimings timings_;
  WallClock clock_;
  std::optional<std::string> last_run_;
  std::map<std::string, SpotMeta> spot_meta_;
  std::map<std::string, PlannedLeg> legs_;
  std::optional<kelvro_base::Decimal> budget_cap_;
  std::optional<std::chrono::milliseconds> clock_offset_;
  OrderObserver* observer_ = nullptr;
};

// The broker on OKX: a client plus the key every signed request uses.
class OkxBroker final : public Broker {
 public:
  OkxBroker(std::unique_ptr<HttpTransport> transport, ApiCredentials credentials,
            OkxTimings timings = {}, WallClock clock = {});

  // Sets the cap of the equity basis when present and > 0, else removes it.
  OkxBroker& with_budget_cap(std::optional<kelvro_base::Decimal> cap);

  kelvro_base::Status<BrokerError> prepare(const std::vector<OrderIntent>& intents) override;
  kelvro_base::Result<OrderPlan, BrokerError> plan_orders(
      const std::vector<OrderIntent>& intents) override;
  kelvro_base::Result<std::size_t, BrokerError> place_orders(
      const std::string& run_id, const std::vector<OrderIntent>& intents) override;
  kelvro_base::Result<std::vector<Fill>, BrokerError> read_fills(
      const std::string& run_id) override;
  kelvro_base::Result<std::vector<Position>, BrokerError> positions() override;
  kelvro_base::Result<Balance, BrokerError> balance() override;
  void set_budget_cap(std::optional<kelvro_base::Decimal> cap) override {
    client_.set_budget_cap(std::move(cap));
  }
  std::optional<kelvro_base::Decimal> budget_cap() const override { return client_.budget_cap(); }
  void sync_clock() override { (void)client_.sync_clock(); }
  std::optional<std::chrono::milliseconds> clock_offset() const override {
    return client_.clock_offset();
  }
  void set_order_observer(OrderObserver* observer) override {
    client_.set_order_observer(observer);
  }
  kelvro_base::Result<std::optional<OrderReport>, BrokerError> order_report(
      const std::string& inst_id, const std::string& client_order_id) override;

  kelvro_base::Result<KeyReport, KeyError> read_account_config() {
    return client_.read_account_config(credentials_);
  }
  OkxClient& client() { return client_; }
  const OkxClient& client() const { return client_; }

 private:
  OkxClient client_;
  ApiCredentials credentials_;
};

}  // namespace kelvro_brokers
