// What the rebalancing engine knows of an exchange: the broker interface, the
// types that cross it and its error vocabulary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/decimal.hpp"
#include "base/src/result.hpp"
#include "brokers/src/transport_error.hpp"

namespace kelvro_brokers {

using kelvro_base::Decimal;
using kelvro_base::Result;
using kelvro_base::Status;

// One target of a rebalance. Weight 0 means: sell all of it.
struct OrderIntent {
  std::string symbol;
  Decimal target_weight;
  friend bool operator==(const OrderIntent& a, const OrderIntent& b) {
    return a.symbol == b.symbol && a.target_weight.identical(b.target_weight);
  }
};

struct Position {
  std::string symbol;
  Decimal quantity;
  std::optional<Decimal> value;  // USD value as the exchange reports it
  bool is_cash = false;
  // No order can sell this holding: it is less than one size step or one
  // minimum order of its instrument, and none of it is frozen. A sold-out
  // symbol left with only this much is as sold out as orders can make it.
  bool unsellable = false;
};

// A target that the last run reached, or settled as far as orders could.
struct Fill {
  std::string symbol;
  Decimal target_weight;
  // Settled without buying anything: the USDT on hand could not pay for one
  // minimum order, so the symbol may be held at zero.
  bool unfunded = false;
};

struct Balance {
  std::string currency;
  Decimal amount;
};

// One order a run would send now, at the current book.
struct PlannedOrder {
  std::string side;  // "sell" | "buy"
  std::string symbol;
  std::string inst_id;
  Decimal quantity;  // in tokens, as the order would carry it
  Decimal price;     // best bid (sells) or best ask (buys) used to size it
  Decimal usdt;      // quantity x price
};

// A target no order would be sent for, and why (the user's language).
struct SkippedSymbol {
  std::string symbol;
  std::string reason;
};

// A target's share of the account now against the weight it is given.
struct WeightView {
  std::string symbol;
  Decimal current;
  std::optional<Decimal> target;
};

// What a run would trade now: the equity its sizing starts from, the sells
// then the buys in the order they would be sent, the targets left alone.
struct OrderPlan {
  Decimal equity;
  std::vector<PlannedOrder> orders;
  std::vector<SkippedSymbol> skipped;
  std::vector<WeightView> weights;
};

// An order of a run as it leaves for the exchange: the client order id is
// known before the request is sent.
struct SentOrder {
  std::string side;  // "sell" or "buy"
  std::string symbol;
  std::string inst_id;
  std::string client_order_id;
  Decimal quantity;
};

// What is known of an order after it was sent: the exchange's own state and
// figures (accFillSz, avgPx, fee with its sign, feeCcy), or the placement's
// end when the exchange said nothing about the order ("rejected": refused;
// "unknown": no telling whether it was taken; "not_found": the exchange does
// not know the client order id).
struct OrderReport {
  std::string client_order_id;
  std::string state;
  std::optional<Decimal> filled_quantity;
  std::optional<Decimal> average_price;
  std::optional<Decimal> fee;
  std::optional<std::string> fee_currency;
};

// Told about each order of a run as it goes: before it is sent, and each
// time the exchange reports on it. Called on the broker's thread, inside
// the broker call.
class OrderObserver {
 public:
  virtual ~OrderObserver() = default;
  virtual void order_sending(const SentOrder& order) = 0;
  virtual void order_reported(const OrderReport& report) = 0;
};

// What went wrong between the client and the exchange, whichever layer
// reports it: no answer came, the answer was not HTTP 200, the exchange
// refused the request with a code, or the answer could not be read.
class ExchangeFailure {
 public:
  // In the order of the alternatives of `Cause`.
  enum class Kind { Transport, Http, Api, BadResponse };
  struct Http {
    std::uint16_t status = 0;
    std::string body;  // the start of the exchange's answer
  };
  struct Api {
    std::string code;  // the exchange's code, unchanged
    std::string message;
  };
  struct BadAnswer {
    std::string message;  // what was wrong with the answer
  };
  using Cause = std::variant<TransportError, Http, Api, BadAnswer>;

  explicit ExchangeFailure(Cause cause) : cause_(std::move(cause)) {}
  static ExchangeFailure of_transport(TransportError t) { return ExchangeFailure(std::move(t)); }
  static ExchangeFailure of_http(std::uint16_t status, std::string body) {
    return ExchangeFailure(Http{status, std::move(body)});
  }
  static ExchangeFailure of_api(std::string code, std::string msg) {
    return ExchangeFailure(Api{std::move(code), std::move(msg)});
  }
  static ExchangeFailure bad(std::string message) {
    return ExchangeFailure(BadAnswer{std::move(message)});
  }

  Kind kind() const { return static_cast<Kind>(cause_.index()); }
  const Cause& cause() const { return cause_; }
  template <class E>
  const E* as() const {
    return std::get_if<E>(&cause_);
  }
  // Each payload field, or its empty value when the failure is of another kind.
  const TransportError* transport() const { return as<TransportError>(); }
  std::uint16_t status() const;
  const std::string& body() const;
  const std::string& code() const;
  // The exchange's message (Api) or what was wrong (BadResponse).
  const std::string& message() const;

  // The client's own wording; other layers word it their own way.
  std::string display() const;

 private:
  Cause cause_;
};

// The kind of an error type (whose Kind names the exchange failure's kinds
// alike) that holds this failure.
template <class Kind>
Kind exchange_kind_as(const ExchangeFailure& f) {
  switch (f.kind()) {
    case ExchangeFailure::Kind::Transport:
      return Kind::Transport;
    case ExchangeFailure::Kind::Http:
      return Kind::Http;
    case ExchangeFailure::Kind::Api:
      return Kind::Api;
    case ExchangeFailure::Kind::BadResponse:
      break;
  }
  return Kind::BadResponse;
}

// The exchange failure's payload fields read through an error that may hold
// one (its `exchange()`), empty for every other kind of that error.
template <class Error>
class ExchangeFailureFields {
 public:
  const TransportError* transport() const {
    const ExchangeFailure* f = self().exchange();
    return f ? f->transport() : nullptr;
  }
  std::uint16_t status() const {
    const ExchangeFailure* f = self().exchange();
    return f ? f->status() : 0;
  }
  const std::string& body() const {
    const ExchangeFailure* f = self().exchange();
    return f ? f->body() : none();
  }
  const std::string& code() const {
    const ExchangeFailure* f = self().exchange();
    return f ? f->code() : none();
  }

 private:
  const Error& self() const { return static_cast<const Error&>(*this); }
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }
};

class BrokerError : public ExchangeFailureFields<BrokerError> {
 public:
  enum class Kind {
    SubmitRefused,
    FillReadFailed,
    PositionsFailed,
    BalanceFailed,
    Transport,
    Http,
    Api,
    BadResponse,
    NotSubmitted,
    AllRejected,
    // An order request whose outcome the exchange did not tell (a transport
    // failure, a time-out, HTTP 5xx, or an "outcome unknown" code): orders
    // may have been accepted, so the run must stay unconfirmed.
    OutcomeUnknown,
  };
  struct SubmitRefused {
    std::string message;
  };
  struct FillReadFailed {
    std::string message;
  };
  struct PositionsFailed {
    std::string message;
  };
  struct BalanceFailed {
    std::string message;
  };
  struct NotSubmitted {
    std::string message;
  };
  struct AllRejected {
    std::string message;
  };
  struct OutcomeUnknown {
    std::string message;
  };
  // Transport, Http, Api and BadResponse are the exchange failure's kinds.
  using Cause = std::variant<SubmitRefused, FillReadFailed, PositionsFailed, BalanceFailed,
                             ExchangeFailure, NotSubmitted, AllRejected, OutcomeUnknown>;

  explicit BrokerError(Cause cause) : cause_(std::move(cause)) {}
  // The text goes where the kind keeps its text: Transport as the send error,
  // Http as the body (status 0), Api as the message (no code).
  static BrokerError of(Kind k, std::string msg);
  static BrokerError of_transport(TransportError t) {
    return BrokerError(ExchangeFailure::of_transport(std::move(t)));
  }
  static BrokerError of_http(std::uint16_t status, std::string body) {
    return BrokerError(ExchangeFailure::of_http(status, std::move(body)));
  }
  static BrokerError of_api(std::string code, std::string msg) {
    return BrokerError(ExchangeFailure::of_api(std::move(code), std::move(msg)));
  }

  Kind kind() const;
  const Cause& cause() const { return cause_; }
  template <class E>
  const E* as() const {
    return std::get_if<E>(&cause_);
  }
  const ExchangeFailure* exchange() const { return as<ExchangeFailure>(); }
  // The variant's message (for Api the exchange's); empty for Transport and Http.
  const std::string& message() const;

  std::string display() const;

 private:
  Cause cause_;
};

// The exchange as the engine drives it. Calls block; one thread at a time.
class Broker {
 public:
  virtual ~Broker() = default;
  // Preflight: reads the account and instruments, sends no order.
  virtual Status<BrokerError> prepare(const std::vector<OrderIntent>& intents) = 0;
  // The orders place_orders would send for these targets if the book stayed
  // as it is: reads the account, instruments and books, runs the preflight's
  // checks (its refusals are this call's errors) and sends no order. Leaves
  // nothing behind that a later place_orders would see.
  virtual Result<OrderPlan, BrokerError> plan_orders(const std::vector<OrderIntent>& intents) = 0;
  // Sells, then buys; returns the number of orders the exchange accepted.
  virtual Result<std::size_t, BrokerError> place_orders(
      const std::string& run_id, const std::vector<OrderIntent>& intents) = 0;
  // Targets the most recent place_orders reached; empty for any other run id.
  virtual Result<std::vector<Fill>, BrokerError> read_fills(const std::string& run_id) = 0;
  // Holdings sorted by symbol in byte order (the cash line last).
  virtual Result<std::vector<Position>, BrokerError> positions() = 0;
  virtual Result<Balance, BrokerError> balance() = 0;
  // The most USDT a run may size its orders from; none (or a value that is
  // not above zero) means no cap. Changed between runs by the user.
  virtual void set_budget_cap(std::optional<Decimal> cap) = 0;
  virtual std::optional<Decimal> budget_cap() const = 0;
  // Reads the exchange's clock, so that what follows is stamped and dated
  // by it; a failed read keeps the offset measured before. A broker without
  // a clock of its own has nothing to read.
  virtual void sync_clock() {}
  // Exchange time minus local time as last measured; none when never measured.
  virtual std::optional<std::chrono::milliseconds> clock_offset() const { return std::nullopt; }
  // Where place_orders and read_fills tell about the orders they send and
  // read; null: nobody. The observer must outlive its use.
  virtual void set_order_observer(OrderObserver* observer) { (void)observer; }
  // The exchange's report on an order of an earlier run, looked up by its
  // client order id; none when this broker cannot tell.
  virtual Result<std::optional<OrderReport>, BrokerError> order_report(
      const std::string& inst_id, const std::string& client_order_id) {
    (void)inst_id;
    (void)client_order_id;
    return std::optional<OrderReport>{};
  }
};

}  // namespace kelvro_brokers
