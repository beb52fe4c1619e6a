// An independent recomputation of the orders one rebalance run must place,
// written from the sizing rules (equity basis, sells, buy ranking, funding
// limit) rather than taken from the broker's code, and checked against what
// the exchange simulator recorded.
//
// The exchange may have refused or lost any order, so the recorded orders
// must be a subsequence of the planned ones, in order, each of exactly the
// planned size. Refused orders move no balance; recorded ones move it as the
// exchange does. When fills are not immediate, a sell's proceeds may or may
// not have arrived before a later buy, so buys are then held to the range
// between the two cases.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/src/decimal.hpp"

namespace soak_model {

using kelvro_base::Decimal;

struct Target {
  std::string symbol;
  Decimal weight;
};

struct Market {
  Decimal bid;
  Decimal ask;
  Decimal lot;
  Decimal min;
};

struct Holding {
  Decimal avail;
  Decimal frozen;
};

// One order as the exchange recorded it.
struct Placed {
  std::string symbol;  // ticker, without "X" and "-USDT"
  std::string side;    // "buy" / "sell"
  Decimal sz;
  Decimal cost;  // USDT of the fill, before the fee
};

namespace detail {

inline Decimal v(kelvro_base::Result<Decimal, kelvro_base::DecimalError> r, bool& broken) {
  if (!r) {
    broken = true;
    return Decimal();
  }
  return *r;
}

inline Decimal floor_step(const Decimal& q, const Decimal& step, bool& broken) {
  if (!step.is_positive()) return q;
  return v(q.floor_to_step(step), broken);
}

inline Decimal max0(const Decimal& d) { return d.is_negative() ? Decimal() : d; }

}  // namespace detail

// Problems found, empty when the recorded orders are what the rules give.
// `holdings` is the account before the run, keyed by currency ("USDT",
// "XAAPL", ...); `fee_rate` the exchange's taker fee; `budget_cap` the
// user's cap in USDT, if any.
inline std::vector<std::string> check_orders(const std::map<std::string, Holding>& holdings,
                                             const std::map<std::string, Market>& market,
                                             const std::vector<Target>& targets,
                                             const std::vector<Placed>& records,
                                             bool immediate_fills, const Decimal& fee_rate,
                                             const std::optional<Decimal>& budget_cap) {
  using detail::floor_step;
  using detail::max0;
  std::vector<std::string> problems;
  bool broken = false;
  auto v = [&](auto r) { return detail::v(std::move(r), broken); };
  auto hold = [&](const std::string& ccy) {
    auto it = holdings.find(ccy);
    return it == holdings.end() ? Holding{} : it->second;
  };
  auto wallet = [&](const std::string& sym) {
    Holding h = hold("X" + sym);
    return v(h.avail.add(h.frozen));
  };
  const Decimal factor = *Decimal::parse("0.998");

  // Equity basis: USDT on hand plus the intent symbols held, at the ask when
  // they stay, at the bid when they go.
  Decimal E = hold("USDT").avail;
  for (const auto& t : targets) {
    auto m = market.find(t.symbol);
    if (m == market.end()) continue;
    Decimal held = wallet(t.symbol);
    if (!held.is_positive()) continue;
    E = v(E.add(v(held.mul(t.weight.is_zero() ? m->second.bid : m->second.ask))));
  }
  // The user's budget cap bounds the basis.
  if (budget_cap && budget_cap->is_positive()) E = std::min(E, *budget_cap);

  std::size_t next = 0;
  auto describe = [](const Placed& p) { return p.side + " " + p.sz.to_string() + " " + p.symbol; };

  // Sells, in target order.
  Decimal usdt_lo = hold("USDT").avail;
  Decimal usdt_hi = usdt_lo;
  std::map<std::string, Decimal> held_after;
  std::map<std::string, bool> sell_planned;
  for (const auto& t : targets) {
    auto m = market.find(t.symbol);
    if (m == market.end()) continue;
    const Market& mk = m->second;
    Holding h = hold("X" + t.symbol);
    Decimal held = v(h.avail.add(h.frozen));
    held_after[t.symbol] = held;
    Decimal q;
    if (t.weight.is_zero()) {
      q = floor_step(h.avail, mk.lot, broken);
    } else if (held.is_positive()) {
      Decimal keep = v(v(t.weight.mul(E)).div(mk.ask));
      Decimal raw = std::min(max0(v(held.sub(keep))), h.avail);
      q = floor_step(raw, mk.lot, broken);
    }
    if (!q.is_positive() || q < mk.min) continue;
    sell_planned[t.symbol] = true;
    if (next < records.size() && records[next].side == "sell" && records[next].symbol == t.symbol) {
      const Placed& p = records[next++];
      if (p.sz != q)
        problems.push_back("sell of " + t.symbol + " is " + p.sz.to_string() + ", the rules give " +
                           q.to_string());
      held_after[t.symbol] = v(held.sub(p.sz));
      Decimal net = v(p.cost.sub(v(p.cost.mul(fee_rate))));
      usdt_hi = v(usdt_hi.add(net));
      if (immediate_fills) usdt_lo = v(usdt_lo.add(net));
    }
  }
  if (immediate_fills) usdt_hi = usdt_lo;

  // Buys: the underweight symbols, largest deficit first (stable).
  struct Candidate {
    std::string symbol;
    Decimal deficit;
  };
  std::vector<Candidate> candidates;
  for (const auto& t : targets) {
    if (!t.weight.is_positive()) continue;
    auto m = market.find(t.symbol);
    if (m == market.end()) continue;
    // A symbol just sold down to its target has nothing left to buy; its
    // leg may also have ended unconfirmed, which rules a buy out anyway.
    if (sell_planned[t.symbol]) continue;
    Decimal held2 = held_after.count(t.symbol) ? held_after[t.symbol] : wallet(t.symbol);
    candidates.push_back({t.symbol, v(v(t.weight.mul(E)).sub(v(held2.mul(m->second.ask))))});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.deficit > b.deficit; });
  for (const auto& c : candidates) {
    const Market& mk = market.at(c.symbol);
    Decimal wanted = floor_step(v(max0(c.deficit).div(mk.ask)), mk.lot, broken);
    if (wanted < mk.min) continue;
    auto afford = [&](const Decimal& usdt) {
      return floor_step(v(v(max0(usdt).div(mk.ask)).mul(factor)), mk.lot, broken);
    };
    Decimal lo = std::min(wanted, afford(usdt_lo));
    Decimal hi = std::min(wanted, afford(usdt_hi));
    if (hi < mk.min || !hi.is_positive()) continue;
    if (next < records.size() && records[next].side == "buy" && records[next].symbol == c.symbol) {
      const Placed& p = records[next++];
      if (p.sz < lo || p.sz > hi) {
        problems.push_back("buy of " + c.symbol + " is " + p.sz.to_string() + ", the rules give " +
                           (lo == hi ? lo.to_string() : lo.to_string() + " to " + hi.to_string()));
      }
      usdt_lo = v(usdt_lo.sub(p.cost));
      usdt_hi = v(usdt_hi.sub(p.cost));
    }
  }
  for (; next < records.size(); ++next)
    problems.push_back("unplanned order: " + describe(records[next]) + " (order " +
                       std::to_string(next + 1) + " of the run)");
  if (broken) problems.push_back("the recomputation overflowed");
  return problems;
}

}  // namespace soak_model
