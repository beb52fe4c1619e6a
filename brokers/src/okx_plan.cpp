// The plan of a rebalance before it runs: the orders place_orders would send
// if the book stayed where it is. It walks the same steps as the run (the
// preflight, the equity basis, the sell pass, the buy pass) with the same
// sizing functions, but where the run would send an order and read the
// account again, it books the fill the order would get at the best price.
#include <map>
#include <utility>

#include "brokers/src/okx.hpp"

namespace kelvro_brokers {

using kelvro_base::Decimal;
using kelvro_base::fail;
using kelvro_base::Result;

namespace {

Result<Decimal, BrokerError> exact(Result<Decimal, kelvro_base::DecimalError> r) {
  if (!r)
    return fail(BrokerError::of(BrokerError::Kind::BadResponse,
                                "수량 계산 불가: " + std::string(kelvro_base::display(r.error()))));
  return *r;
}

// Puts the instrument cache back as it was, however planning ends: a cache
// filled for a plan would let the next run skip its own preflight.
class MetaRestore {
 public:
  explicit MetaRestore(std::map<std::string, SpotMeta>& live) : live_(live), saved_(live) {}
  ~MetaRestore() { live_ = std::move(saved_); }
  MetaRestore(const MetaRestore&) = delete;
  MetaRestore& operator=(const MetaRestore&) = delete;

 private:
  std::map<std::string, SpotMeta>& live_;
  std::map<std::string, SpotMeta> saved_;
};

constexpr const char* kUnlisted = "OKX에 상장되지 않은 종목 — 보유분이 없어 주문 없음";
constexpr const char* kResidue = "최소 주문 단위보다 적은 잔량 — 팔 수 있는 주문이 없음";
constexpr const char* kFrozen = "미체결 주문에 묶인 수량이 있어 매도를 마치지 못함";
constexpr const char* kUnderfunded = "USDT 부족 — 최소 주문량만큼도 살 수 없음";
constexpr const char* kBelowMinimum = "목표와의 차이가 최소 주문량보다 작아 주문 없음";

}  // namespace

Result<OrderPlan, BrokerError> OkxClient::plan_orders(const ApiCredentials& c,
                                                      const std::vector<OrderIntent>& intents) {
  OrderPlan plan;
  if (intents.empty()) return plan;
  MetaRestore restore(spot_meta_);

  if (auto p = prepare(c, intents); !p) return fail(p.error());
  auto snap = account_snapshot(c);
  if (!snap) return fail(snap.error());
  auto basis = equity_basis(*snap, intents);
  if (!basis) return fail(basis.error());
  const Decimal E = *basis;
  plan.equity = E;

  // One read of each book: the plan assumes prices do not move.
  std::map<std::string, BidAsk> quotes;
  auto quote = [&](const SpotMeta& meta) -> Result<BidAsk, BrokerError> {
    auto it = quotes.find(meta.inst_id);
    if (it != quotes.end()) return it->second;
    auto q = best_bid_ask(meta.inst_id);
    if (!q) return fail(q.error());
    quotes.emplace(meta.inst_id, *q);
    return *q;
  };

  // Holdings after the sells, and the USDT they would bring at the bid.
  std::map<std::string, Decimal> sold;
  auto usdt = snap->avail_of("USDT");

  // Current weights: each target's holding at the price the basis values it
  // at, against USDT plus all of them (before the budget cap).
  Decimal total = snap->avail_of("USDT");
  std::vector<std::pair<const OrderIntent*, Decimal>> values;
  for (const auto& intent : intents) {
    Decimal value;
    Decimal held = snap->wallet_of(base_ccy_for(intent.symbol));
    auto meta = spot_meta_.find(intent.symbol);
    if (held.is_positive() && meta != spot_meta_.end()) {
      auto q = quote(meta->second);
      if (!q) return fail(q.error());
      auto v = exact(held.mul(intent.target_weight.is_zero() ? q->bid : q->ask));
      if (!v) return fail(v.error());
      value = *v;
      auto t = exact(total.add(value));
      if (!t) return fail(t.error());
      total = *t;
    }
    values.emplace_back(&intent, value);
  }
  for (const auto& [intent, value] : values) {
    Decimal current;
    if (total.is_positive()) {
      auto w = exact(value.div(total));
      if (!w) return fail(w.error());
      current = w->round_dp(6).normalized();
    }
    plan.weights.push_back(WeightView{intent->symbol, current, intent->target_weight});
  }

  // The sell pass.
  for (const auto& intent : intents) {
    const std::string& symbol = intent.symbol;
    auto meta_it = spot_meta_.find(symbol);
    if (meta_it == spot_meta_.end()) {
      plan.skipped.push_back(SkippedSymbol{symbol, kUnlisted});
      continue;
    }
    const SpotMeta meta = meta_it->second;
    const bool exit = intent.target_weight.is_zero();
    std::optional<Decimal> ask;
    if (!exit && snap->wallet_of(base_ccy_for(symbol)).is_positive()) {
      auto q = quote(meta);
      if (!q) return fail(q.error());
      ask = q->ask;
    }
    auto sizing = size_sell(intent, meta, *snap, E, ask);
    if (!sizing) return fail(sizing.error());
    if (!sizing->leg) {
      if (sizing->quantity.is_positive())
        plan.skipped.push_back(SkippedSymbol{symbol, kBelowMinimum});
      continue;
    }
    if (sizing->residue.is_positive())
      plan.skipped.push_back(SkippedSymbol{symbol, sizing->residue_may_trade ? kFrozen : kResidue});
    if (!sizing->places_order(meta)) continue;
    auto q = quote(meta);
    if (!q) return fail(q.error());
    auto proceeds = exact(sizing->quantity.mul(q->bid));
    if (!proceeds) return fail(proceeds.error());
    auto cash = exact(usdt.add(*proceeds));
    if (!cash) return fail(cash.error());
    usdt = *cash;
    sold[symbol] = sizing->quantity;
    plan.orders.push_back(
        PlannedOrder{"sell", symbol, meta.inst_id, sizing->quantity, q->bid, *proceeds});
  }

  // The buy pass, on the holdings and USDT the sells would leave.
  std::vector<BuyPlan> wanted_buys;
  for (const auto& intent : intents) {
    if (!intent.target_weight.is_positive()) continue;
    auto meta = spot_meta_.find(intent.symbol);
    if (meta == spot_meta_.end()) continue;
    auto q = quote(meta->second);
    if (!q) return fail(q.error());
    Decimal held = snap->wallet_of(base_ccy_for(intent.symbol));
    if (auto s = sold.find(intent.symbol); s != sold.end()) {
      auto left = exact(held.sub(s->second));
      if (!left) return fail(left.error());
      held = *left;
    }
    auto current = exact(held.mul(q->ask));
    if (!current) return fail(current.error());
    auto deficit = buy_deficit(intent, E, *current);
    if (!deficit) return fail(deficit.error());
    wanted_buys.push_back(BuyPlan{meta->second.inst_id, meta->second.lot_sz, meta->second.min_sz,
                                  intent, q->ask, *current, *deficit});
  }
  rank_buys(wanted_buys);
  for (const BuyPlan& b : wanted_buys) {
    const std::string& symbol = b.intent.symbol;
    auto wanted = wanted_quantity(b);
    if (!wanted) return fail(wanted.error());
    std::optional<Decimal> on_hand;
    if (needs_funding_check(b, *wanted)) on_hand = usdt;
    auto sizing = size_buy(b, *wanted, on_hand);
    if (!sizing) return fail(sizing.error());
    if (!sizing->order) {
      if (sizing->underfunded)
        plan.skipped.push_back(SkippedSymbol{symbol, kUnderfunded});
      // A target left unheld because its shortfall is less than one order
      // is worth a word; one merely a hair under its weight is not.
      else if (wanted->is_positive() || (b.deficit.is_positive() && b.current_value.is_zero()))
        plan.skipped.push_back(SkippedSymbol{symbol, kBelowMinimum});
      continue;
    }
    auto cost = exact(sizing->quantity.mul(b.ask));
    if (!cost) return fail(cost.error());
    auto left = exact(usdt.sub(*cost));
    if (!left) return fail(left.error());
    usdt = *left;
    plan.orders.push_back(PlannedOrder{"buy", symbol, b.inst_id, sizing->quantity, b.ask, *cost});
  }
  return plan;
}

Result<OrderPlan, BrokerError> OkxBroker::plan_orders(const std::vector<OrderIntent>& intents) {
  return client_.plan_orders(credentials_, intents);
}

}  // namespace kelvro_brokers
