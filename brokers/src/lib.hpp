// What the rebalancing engine knows of an exchange: the broker interface, the
// types that cross it and its error vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

struct BrokerError {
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
  Kind kind = Kind::BadResponse;
  std::string message;       // SubmitRefused .. BalanceFailed, BadResponse, NotSubmitted,
                             // AllRejected, OutcomeUnknown; Api: the exchange message
  TransportError transport;  // Transport
  std::uint16_t status = 0;  // Http
  std::string body;          // Http: start of the exchange's answer
  std::string code;          // Api: the exchange's code, unchanged

  static BrokerError of(Kind k, std::string msg) {
    BrokerError e;
    e.kind = k;
    e.message = std::move(msg);
    return e;
  }
  static BrokerError of_transport(TransportError t) {
    BrokerError e;
    e.kind = Kind::Transport;
    e.transport = std::move(t);
    return e;
  }
  static BrokerError of_http(std::uint16_t status, std::string body) {
    BrokerError e;
    e.kind = Kind::Http;
    e.status = status;
    e.body = std::move(body);
    return e;
  }
  static BrokerError of_api(std::string code, std::string msg) {
    BrokerError e;
    e.kind = Kind::Api;
    e.code = std::move(code);
    e.message = std::move(msg);
    return e;
  }
  std::string display() const;
};

// The exchange as the engine drives it. Calls block; one thread at a time.
class Broker {
 public:
  virtual ~Broker() = default;
  // Preflight: reads the account and instruments, sends no order.
  virtual Status<BrokerError> prepare(const std::vector<OrderIntent>& intents) = 0;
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
};

}  // namespace kelvro_brokers
