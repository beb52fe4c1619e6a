/*
 * Runs a simulated exchange on the loopback interface over HTTP or TLS, keeping balances,
 * instruments, books, orders and a request log in one Impl. A GET or POST goes through handle,
 * which under a single mutex takes at most one scripted fault, routes the request and logs it;
 * private paths must first pass the signature check. An order is priced against the book when it
 * is placed and freezes what it will spend. Its balances then move once, through settle or
 * release, at placement, on a later state read or by a direct call. TLS has to be chosen before
 * start, and stop joins the listening thread.
 */
#include "sims/okx/src/okx_sim.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "base/src/time.hpp"

namespace kelvro_okx_sim {

using kelvro_base::Json;
using kelvro_base::OrderedJson;

namespace {

// Dereferences the parse result without a check, so it is meant for literals known to be valid
// decimals.
Decimal D(std::string_view s) { return *Decimal::parse(s); }

std::string text(const Decimal& d) { return d.normalized().to_string(); }

// Rounds a computed value for display (8 decimal places, trailing zeros dropped).
std::string text8(const Decimal& d) { return d.round_dp(8).normalized().to_string(); }

// When the operation has no result, add and sub keep the left operand, so a running balance or
// total stays as it was.
Decimal add(const Decimal& a, const Decimal& b) { return a.add(b).value_or(a); }
Decimal sub(const Decimal& a, const Decimal& b) { return a.sub(b).value_or(a); }
// A product that cannot be formed becomes zero, unlike add and sub, which fall back to their left
// operand.
Decimal mul(const Decimal& a, const Decimal& b) { return a.mul(b).value_or(Decimal()); }

// Gives two characters per byte, so random_hex(16) is a text of 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  kelvro_base::random_bytes(b.data(), b.size());
  return kelvro_base::to_hex(b.data(), b.size());
}

// Uses this computer's clock as it is; clock_offset is applied only in time_answer and
// check_signature.
std::string now_ms_text() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ms);
}

// Errors carry an empty data array, so they have the same three keys in the same order as a
// success.
std::string envelope_error(const std::string& code, const std::string& msg) {
  OrderedJson o;
  o["code"] = code;
  o["msg"] = msg;
  o["data"] = OrderedJson::array();
  return kelvro_base::dump_compact(o);
}

// The caller passes data already wrapped in an array, even for a single object.
std::string envelope_ok(OrderedJson data) {
  OrderedJson o;
  o["code"] = "0";
  o["msg"] = "";
  o["data"] = std::move(data);
  return kelvro_base::dump_compact(o);
}

// Currencies listed here are valued at exactly 1 by price_of, without looking at a book.
bool is_stable(const std::string& ccy) { return ccy == "USDT" || ccy == "USDC"; }

}  // namespace

// ---- faults ---------------------------------------------------------------------

Fault Fault::raw(int status, std::string body) {
  // handle sends a Raw fault without calling route, so an order posted under it is never placed
  // and no balance moves.
  Fault f;
  f.kind = Kind::Raw;
  f.http_status = status;
  f.body = std::move(body);
  return f;
}
Fault Fault::status_code(int status) {
  // Status 503, for example, gives an envelope with code 50000 and the message "Simulated HTTP
  // 503".
  return raw(status, envelope_error("50000", "Simulated HTTP " + std::to_string(status)));
}
// The text stops right after a colon, where a value is due, so the client sees status 200 with a
// body no JSON parser can accept.
Fault Fault::malformed_json() { return raw(200, "{\"code\":\"0\",\"data\":[{\"ordId\":"); }
Fault Fault::delay_answer(std::chrono::milliseconds d) {
  // The request is routed first and only the answer waits, so a client that gives up early may
  // still have placed its order.
  Fault f;
  f.kind = Kind::Delay;
  f.delay = d;
  return f;
}
Fault Fault::rewrite_answer(int status, std::string body) {
  // Unlike raw, this lets route run for its effects and then discards its answer: the order exists
  // although the client is told something else.
  Fault f;
  f.kind = Kind::Rewrite;
  f.http_status = status;
  f.body = std::move(body);
  return f;
}
Fault Fault::drop_connection() {
  // The request takes full effect before the connection is cut, which leaves the client unable to
  // tell whether its order was placed.
  Fault f;
  f.kind = Fault::Kind::Drop;
  return f;
}
Fault Fault::api_code(std::string code, std::string msg, int http_status) {
  // On an order placement, a code that begins with 51 is sent as a refusal of that one order; in
  // other cases the code goes into the envelope itself.
  Fault f;
  f.kind = Kind::ApiCode;
  f.code = std::move(code);
  f.msg = std::move(msg);
  f.http_status = http_status;
  return f;
}
Fault Fault::ip_refused() {
  // Since 50110 does not begin with 51, this stays an envelope error even on an order placement.
  return api_code("50110", "Your IP 127.0.0.1 is not included in your API key's IP whitelist.",
                  401);
}
Fault Fault::rate_limited(int status) { return api_code("50011", "Too Many Requests", status); }
Fault Fault::insufficient_balance() {
  return api_code("51008", "Order failed. Insufficient USDT balance in account.");
}
Fault Fault::instrument_missing() { return api_code("51001", "Instrument ID does not exist."); }

// ---- state ----------------------------------------------------------------------

struct OkxSim::Impl {
  struct Order {
    SimOrder o;
    // A copy taken at placement, so a later set_fill_progress does not change orders that already
    // exist.
    FillProgress progress;
    // Counts the state reads made while the order was still open; advance compares it with the
    // limits in progress.
    std::uint32_t reads = 0;
    bool settled = false;   // balances moved (filled) or released (canceled)
    Decimal frozen_amount;  // what is frozen while open
    // The base currency for a sell and the quote currency for a buy; settle and release skip the
    // unfreezing when it is empty.
    std::string frozen_ccy;
  };
  // Built while the mutex is held and sent after it is released. The trailing {} in the
  // initializers below is a zero delay.
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool drop = false;  // cut the connection after the headers
  };

  // Guards the account, the books, the orders, the fault script and the request log; mutable so
  // that const readers can lock it too.
  mutable std::mutex mu;
  // Wakes answers that are sitting out a delay, so that stop need not wait for the delay to run
  // out.
  std::condition_variable stop_cv;
  bool stopping = false;

  SimCredentials creds;
  KeyInfo key;
  // check_signature hands out pointers into this vector, which stay valid only while mu is held,
  // because add_key may reallocate it.
  std::vector<std::pair<SimCredentials, KeyInfo>> other_keys;
  bool report_total_eq = true;
  std::chrono::seconds window{30};
  std::chrono::milliseconds clock_offset{0};
  std::map<std::string, SimBalance> balances;
  // An entry holding no value is not the same as no entry: it makes the currency report an empty
  // eqUsd, while a missing entry means the price comes from the book.
  std::map<std::string, std::optional<Decimal>> eq_override;
  std::map<std::string, SimInstrument> instruments;
  // The first list holds the bids and the second the asks. Index 0 is taken as the best price, and
  // the walks start there.
  std::map<std::string, std::pair<std::vector<BookLevel>, std::vector<BookLevel>>> books;
  FillProgress progress;
  Decimal taker_fee;
  std::vector<Order> orders;
  // Moves on only when an order is accepted, so refused orders leave no gaps in the ids.
  std::uint64_t next_ord_id = 700000000000000001ULL;
  std::deque<FaultRule> faults;
  std::vector<SimRequest> requests;

  // Exists from construction so that use_tls can replace it before start registers the handlers.
  std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
  bool tls = false;
  std::thread thread;
  // Atomic because the listening thread sets it without taking mu, while start polls it.
  std::atomic<bool> listen_ended{false};
  int port = 0;
  bool running = false;

  // -- helpers (mu held) --
  SimBalance& bal(const std::string& ccy) { return balances[ccy]; }

  // Values a currency at the best bid of its USDT pair. A pair without bids is passed over, and
  // with no usable pair the currency has no price.
  std::optional<Decimal> price_of(const std::string& ccy) const {
    if (is_stable(ccy)) return Decimal::from_int(1);
    for (const auto& [id, inst] : instruments) {
      if (inst.base_ccy != ccy || inst.quote_ccy != "USDT") continue;
      auto b = books.find(id);
      if (b != books.end() && !b->second.first.empty()) return b->second.first.front().px;
    }
    return std::nullopt;
  }

  void settle(Order& ord) {
    if (ord.settled) return;
    // Set before anything moves, so an order settles or is released once, however often a read,
    // finish_order or cancel_order reaches it.
    ord.settled = true;
    SimOrder& o = ord.o;
    const SimInstrument& inst = instruments[o.inst_id];
    // The frozen amount first goes back to avail and the real cost is taken from there below. With
    // 900 available and 100 frozen for a buy costing 100, avail goes to 1000 and then back to 900,
    // with frozen at 0.
    if (!ord.frozen_ccy.empty()) {
      SimBalance& fb = bal(ord.frozen_ccy);
      fb.frozen = sub(fb.frozen, ord.frozen_amount);
      fb.avail = add(fb.avail, ord.frozen_amount);
    }
    // Both references stay good even if the second call inserts a currency, because inserting into
    // a std::map does not move its elements.
    SimBalance& base = bal(inst.base_ccy);
    SimBalance& quote = bal(inst.quote_ccy);
    // The fee is taken from what the order receives. At a rate of 0.001, a buy of 2 tokens pays
    // 0.002 tokens and adds 1.998; a sell for 500 USDT pays 0.5 and adds 499.5.
    if (o.side == "buy") {
      o.fee = mul(o.fill_sz, taker_fee);
      o.fee_ccy = inst.base_ccy;
      quote.avail = sub(quote.avail, o.cost);
      base.avail = add(base.avail, sub(o.fill_sz, o.fee));
    } else {
      o.fee = mul(o.cost, taker_fee);
      o.fee_ccy = inst.quote_ccy;
      base.avail = sub(base.avail, o.fill_sz);
      quote.avail = add(quote.avail, sub(o.cost, o.fee));
    }
    o.state = "filled";
  }

  // Returns the whole frozen amount and moves nothing else, so a canceled order leaves no fill in
  // the balances even if it was reported as partially filled before.
  void release(Order& ord) {
    if (ord.settled) return;
    ord.settled = true;
    if (!ord.frozen_ccy.empty()) {
      SimBalance& fb = bal(ord.frozen_ccy);
      fb.frozen = sub(fb.frozen, ord.frozen_amount);
      fb.avail = add(fb.avail, ord.frozen_amount);
    }
    ord.o.state = "canceled";
  }

  // Advances an open order by one state read.
  void advance(Order& ord) {
    // A finished order no longer changes, so further reads repeat its final state.
    if (ord.settled) return;
    ++ord.reads;
    const FillProgress& p = ord.progress;
    // With live_reads 2, partial_reads 1 and a Filled end, reads 1 and 2 answer live, read 3
    // answers partially_filled and read 4 settles the order.
    if (ord.reads <= p.live_reads) {
      ord.o.state = "live";
    } else if (ord.reads <= p.live_reads + p.partial_reads) {
      ord.o.state = "partially_filled";
    } else if (p.end == FillProgress::End::Filled) {
      settle(ord);
    } else if (p.end == FillProgress::End::Canceled) {
      release(ord);
    } else {
      // With any other end the order stays partly filled on every further read, until finish_order
      // or cancel_order ends it.
      ord.o.state = "partially_filled";
    }
  }

  std::optional<Fault> take_fault(const std::string& method, const std::string& path) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      // An empty method or path in a rule matches every request. The first matching rule wins, so
      // the order of scripting matters.
      if (!it->method.empty() && it->method != method) continue;
      if (!it->path.empty() && it->path != path) continue;
      // Copied out first, because erasing the rule destroys the fault it holds.
      Fault f = it->fault;
      // A count of 1 or less means this use is the last; a count of 3 serves three matching
      // requests.
      if (it->times <= 1)
        faults.erase(it);
      else
        --it->times;
      return f;
    }
    return std::nullopt;
  }

  // Whether the request asks for the demo-trading environment.
  static bool demo_request(const httplib::Request& req) {
    return req.has_header("x-simulated-trading") &&
           req.get_header_value("x-simulated-trading") == "1";
  }

  // On success `signer` names the key info of the key that signed.
  std::optional<Answer> check_signature(const httplib::Request& req, const std::string& target,
                                        const KeyInfo*& signer) {
    // Signature refusals use HTTP status 401 with an ordinary error envelope.
    auto refuse = [](const char* code, const char* msg) {
      return Answer{401, envelope_error(code, msg), {}};
    };
    // The checks run in a fixed order, so a request with several faults is told only the first:
    // missing headers, then time, key, environment, passphrase and finally the signature.
    if (!req.has_header("OK-ACCESS-KEY") || req.get_header_value("OK-ACCESS-KEY").empty())
      return refuse("50103", "Request header \"OK-ACCESS-KEY\" cannot be empty.");
    if (!req.has_header("OK-ACCESS-SIGN") || req.get_header_value("OK-ACCESS-SIGN").empty())
      return refuse("50106", "Request header \"OK-ACCESS-SIGN\" cannot be empty.");
    if (!req.has_header("OK-ACCESS-TIMESTAMP") ||
        req.get_header_value("OK-ACCESS-TIMESTAMP").empty())
      return refuse("50107", "Request header \"OK-ACCESS-TIMESTAMP\" cannot be empty.");
    if (!req.has_header("OK-ACCESS-PASSPHRASE") ||
        req.get_header_value("OK-ACCESS-PASSPHRASE").empty())
      return refuse("50104", "Request header \"OK-ACCESS-PASSPHRASE\" cannot be empty.");
    std::string sent_key = req.get_header_value("OK-ACCESS-KEY");
    std::string sign = req.get_header_value("OK-ACCESS-SIGN");
    std::string ts = req.get_header_value("OK-ACCESS-TIMESTAMP");
    std::string pass = req.get_header_value("OK-ACCESS-PASSPHRASE");
    auto when = kelvro_base::parse_rfc3339(ts);
    if (!when) return refuse("50112", "Invalid OK-ACCESS-TIMESTAMP");
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now() + clock_offset);
    // The distance counts in both directions, so a client clock that runs ahead is refused as
    // well. With a window of 30 seconds, exactly 30 is still accepted.
    auto diff = now > *when ? now - *when : *when - now;
    if (diff > window) return refuse("50102", "Timestamp request expired");
    const SimCredentials* used = nullptr;
    signer = nullptr;
    if (sent_key == creds.api_key) {
      used = &creds;
      signer = &key;
    }
    // The main key is tried before the added ones, and once a key has matched, later entries
    // cannot replace it.
    for (const auto& [other, info] : other_keys) {
      if (!used && sent_key == other.api_key) {
        used = &other;
        signer = &info;
      }
    }
    if (!used) return refuse("50111", "Invalid OK-ACCESS-KEY");
    // Works both ways: a demo key needs the demo header, and a live key must come without it.
    if (signer->demo != demo_request(req))
      return refuse("50101", "APIKey does not match current environment");
    if (pass != used->passphrase) return refuse("50105", "Invalid OK-ACCESS-PASSPHRASE");
    // Uses the timestamp text exactly as sent and the target with its query string; formatting
    // either one anew would change the signature.
    std::string prehash = ts + req.method + target + req.body;
    auto mac = kelvro_base::hmac_sha256(used->secret, prehash);
    std::string expect = kelvro_base::base64_encode(kelvro_base::as_text(mac));
    if (!kelvro_base::SecretString(expect).equals(sign)) return refuse("50113", "Invalid Sign");
    // No value means the request passed, and signer then points at the key info that config_answer
    // reports.
    return std::nullopt;
  }

  Answer time_answer() const {
    // Applies the same offset as the signature check, so a client that stamps requests by this
    // time falls inside the window.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        (std::chrono::system_clock::now() + clock_offset).time_since_epoch());
    OrderedJson t;
    t["ts"] = std::to_string(ms.count());
    return {200, envelope_ok(OrderedJson::array({t})), {}};
  }

  Answer balance_answer() {
    OrderedJson details = OrderedJson::array();
    Decimal total;
    for (const auto& [ccy, b] : balances) {
      // Equity includes what open orders have frozen, so placing an order does not change it: 900
      // available and 100 frozen still report 1000.
      Decimal eq = add(b.avail, b.frozen);
      std::optional<Decimal> eq_usd;
      auto ov = eq_override.find(ccy);
      if (ov != eq_override.end()) {
        // An override wins over the book even when it holds no value.
        eq_usd = ov->second;
      } else if (auto px = price_of(ccy)) {
        eq_usd = mul(eq, *px);
      }
      // A currency without a value is still listed but adds nothing to the total.
      if (eq_usd) total = add(total, *eq_usd);
      OrderedJson d;
      d["availBal"] = text(b.avail);
      d["availEq"] = text(b.avail);
      d["cashBal"] = text(eq);
      d["ccy"] = ccy;
      d["eq"] = text(eq);
      d["eqUsd"] = eq_usd ? text8(*eq_usd) : std::string();
      d["frozenBal"] = text(b.frozen);
      d["uTime"] = now_ms_text();
      details.push_back(std::move(d));
    }
    OrderedJson acct;
    acct["adjEq"] = "";
    acct["details"] = std::move(details);
    // When switched off, the key is left out altogether and not sent as an empty text.
    if (report_total_eq) acct["totalEq"] = text8(total);
    acct["uTime"] = now_ms_text();
    OrderedJson data = OrderedJson::array();
    data.push_back(std::move(acct));
    return {200, envelope_ok(std::move(data)), {}};
  }

  Answer config_answer(const KeyInfo& info) {
    OrderedJson c;
    c["acctLv"] = "1";
    // Left out when the key info has no account id, so a client can be shown an answer without
    // that field.
    if (info.acct_id) c["acctId"] = *info.acct_id;
    c["ip"] = "";
    c["label"] = "kelvro-sim";
    c["mainUid"] = info.uid;
    c["perm"] = info.perm;
    c["posMode"] = "net_mode";
    c["type"] = info.type;
    c["uid"] = info.uid;
    OrderedJson data = OrderedJson::array();
    data.push_back(std::move(c));
    return {200, envelope_ok(std::move(data)), {}};
  }

  static OrderedJson instrument_json(const SimInstrument& i) {
    OrderedJson o;
    o["baseCcy"] = i.base_ccy;
    o["instCategory"] = i.inst_category;
    o["instId"] = i.inst_id;
    o["instType"] = "SPOT";
    o["lotSz"] = i.lot_sz.to_string();
    o["minSz"] = i.min_sz.to_string();
    o["quoteCcy"] = i.quote_ccy;
    o["state"] = i.state;
    o["tickSz"] = i.tick_sz.to_string();
    return o;
  }

  Answer instruments_answer(const httplib::Request& req) {
    if (req.get_param_value("instType") != "SPOT")
      return {200, envelope_error("51000", "Parameter instType error"), {}};
    OrderedJson data = OrderedJson::array();
    if (req.has_param("instId")) {
      auto it = instruments.find(req.get_param_value("instId"));
      if (it == instruments.end())
        return {200, envelope_error("51001", "Instrument ID does not exist."), {}};
      data.push_back(instrument_json(it->second));
    } else {
      // Lists instruments in every state, in order of their ids; the state field tells which ones
      // can be traded.
      for (const auto& [id, inst] : instruments) data.push_back(instrument_json(inst));
    }
    return {200, envelope_ok(std::move(data)), {}};
  }

  Answer books_answer(const httplib::Request& req) {
    std::string id = req.get_param_value("instId");
    if (!instruments.count(id))
      return {200, envelope_error("51001", "Instrument ID does not exist."), {}};
    std::size_t depth = 1;
    if (req.has_param("sz")) {
      try {
        // Zero and negative sizes are raised to one level. Text that is no number, or one too
        // large for an int, throws and becomes error 51000.
        depth = static_cast<std::size_t>(std::max(1, std::stoi(req.get_param_value("sz"))));
      } catch (...) {
        return {200, envelope_error("51000", "Parameter sz error"), {}};
      }
    }
    auto side = [&](const std::vector<BookLevel>& levels) {
      OrderedJson arr = OrderedJson::array();
      for (std::size_t i = 0; i < levels.size() && i < depth; ++i)
        arr.push_back(
            OrderedJson::array({levels[i].px.to_string(), levels[i].sz.to_string(), "0", "1"}));
      return arr;
    };
    // An instrument without any levels answers with two empty sides, not with an error.
    const auto& book = books[id];
    OrderedJson b;
    b["asks"] = side(book.second);
    b["bids"] = side(book.first);
    b["ts"] = now_ms_text();
    OrderedJson data = OrderedJson::array();
    data.push_back(std::move(b));
    return {200, envelope_ok(std::move(data)), {}};
  }

  static Answer order_refusal(const std::string& cl_ord_id, const std::string& code,
                              const std::string& msg) {
    // The HTTP status is 200 and the outer code only says that the operation failed; the actual
    // reason stands in sCode and sMsg of the data entry.
    OrderedJson d;
    d["clOrdId"] = cl_ord_id;
    d["ordId"] = "";
    d["sCode"] = code;
    d["sMsg"] = msg;
    d["tag"] = "";
    d["ts"] = now_ms_text();
    OrderedJson o;
    o["code"] = "1";
    o["msg"] = "All operations failed";
    o["data"] = OrderedJson::array({d});
    return {200, kelvro_base::dump_compact(o), {}};
  }

  // Walks one side of the book for `qty` tokens; the last level absorbs any rest.
  static std::pair<Decimal, Decimal> walk_tokens(const std::vector<BookLevel>& levels,
                                                 Decimal qty) {
    // For 12 tokens against 5 at 10 and 5 at 11, the first level gives 5 for 50 and the last gives
    // the other 7 for 77, a cost of 127. The levels must not be empty, or the cost would be zero;
    // place_order refuses that case beforehand.
    Decimal left = qty, cost;
    for (std::size_t i = 0; i < levels.size() && left.is_positive(); ++i) {
      Decimal take = (i + 1 == levels.size() || left < levels[i].sz) ? left : levels[i].sz;
      cost = add(cost, mul(take, levels[i].px));
      left = sub(left, take);
    }
    return {qty, cost};
  }

  // Walks the asks spending `usdt`; tokens bought are cut to the lot size.
  static std::pair<Decimal, Decimal> walk_quote(const std::vector<BookLevel>& levels, Decimal usdt,
                                                const Decimal& lot) {
    // With 260 USDT, a lot of 0.1 and asks of 1 at 100 and 5 at 110, the first level is taken
    // whole. The 160 left buy 1.4545 tokens at 110, cut to 1.4, so the result is 2.4 tokens for
    // 254 and 6 USDT stay unspent.
    Decimal left = usdt, qty, cost;
    for (std::size_t i = 0; i < levels.size() && left.is_positive(); ++i) {
      Decimal level_cost = mul(levels[i].sz, levels[i].px);
      bool last = i + 1 == levels.size();
      // The last level never counts as used up, so money beyond its depth still buys at its price.
      if (!last && level_cost <= left) {
        qty = add(qty, levels[i].sz);
        cost = add(cost, level_cost);
        left = sub(left, level_cost);
        continue;
      }
      Decimal take = left.div(levels[i].px).value_or(Decimal());
      take = take.floor_to_step(lot).value_or(take);
      qty = add(qty, take);
      cost = add(cost, mul(take, levels[i].px));
      break;
    }
    return {qty, cost};
  }

  Answer place_order(const std::string& body) {
    // Only a body that is not a JSON object gets HTTP status 400. Later refusals go through
    // order_refusal, which returns the client's own order id.
    auto parsed = kelvro_base::parse_json(body);
    if (!parsed || !parsed->is_object())
      return {400, envelope_error("50002", "Json data format error"), {}};
    const Json& j = *parsed;
    // A missing field and one of another type both read as empty text, so a tdMode sent as a
    // number is refused like an absent one.
    auto s = [&](const char* name) -> std::string {
      auto it = j.find(name);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string cl = s("clOrdId"), inst_id = s("instId"), side = s("side"), ord_type = s("ordType"),
                td = s("tdMode"), tgt = s("tgtCcy"), sz_text = s("sz");
    // The client order id is optional, so an empty one passes; otherwise it may hold up to 32
    // ASCII letters and digits.
    if (cl.size() > 32 || !std::all_of(cl.begin(), cl.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
      return order_refusal(cl, "51000", "Parameter clOrdId error");
    auto inst_it = instruments.find(inst_id);
    if (inst_it == instruments.end())
      return order_refusal(cl, "51001", "Instrument ID does not exist.");
    const SimInstrument& inst = inst_it->second;
    if (inst.state != "live") return order_refusal(cl, "51000", "Instrument is not live");
    if (ord_type != "market") return order_refusal(cl, "51000", "Parameter ordType error");
    if (td != "cash") return order_refusal(cl, "51000", "Parameter tdMode error");
    if (side != "buy" && side != "sell") return order_refusal(cl, "51000", "Parameter side error");
    if (!tgt.empty() && tgt != "base_ccy" && tgt != "quote_ccy")
      return order_refusal(cl, "51000", "Parameter tgtCcy error");
    auto sz = Decimal::parse(sz_text);
    if (!sz || !sz->is_positive()) return order_refusal(cl, "51000", "Parameter sz error");
    // Compares against every accepted order, including filled and canceled ones. Refused orders
    // are not in the list, so their id can be used again.
    if (!cl.empty())
      for (const auto& o : orders)
        if (o.o.cl_ord_id == cl) return order_refusal(cl, "51016", "Duplicated clOrdId");
    // Without tgtCcy, a sell is sized in tokens and a buy in the quote currency.
    bool in_tokens = side == "sell" ? tgt != "quote_ccy" : tgt == "base_ccy";
    if (in_tokens) {
      // Only sizes in tokens can be checked this early; a buy sized in money is checked after the
      // book has been walked.
      if (*sz < inst.min_sz)
        return order_refusal(cl, "51020",
                             "Your order should meet or exceed the minimum order amount.");
      // For a lot of 0.1, a size of 1.25 is cut to 1.2 and leaves 0.05, so the order is refused
      // and not silently shortened.
      auto rest = sz->sub(sz->floor_to_step(inst.lot_sz).value_or(*sz));
      if (!rest || !rest->is_zero())
        return order_refusal(cl, "51121", "Order quantity must be a multiple of the lot size.");
    }
    const auto& book = books[inst_id];
    Order ord;
    ord.progress = progress;
    SimOrder& o = ord.o;
    // Only reads the counter; it moves on further below, after the last possible refusal.
    o.ord_id = std::to_string(next_ord_id);
    o.cl_ord_id = cl;
    o.inst_id = inst_id;
    o.side = side;
    o.ord_type = ord_type;
    o.td_mode = td;
    o.tgt_ccy = tgt;
    o.sz = *sz;
    o.body = body;
    if (side == "sell") {
      if (book.first.empty()) return order_refusal(cl, "51000", "No bids");
      if (!in_tokens) return order_refusal(cl, "51000", "Parameter tgtCcy error");
      // Looks at avail alone, so tokens frozen by another open order cannot be sold twice.
      if (bal(inst.base_ccy).avail < *sz)
        return order_refusal(
            cl, "51008", "Order failed. Insufficient " + inst.base_ccy + " balance in account.");
      auto [q, c] = walk_tokens(book.first, *sz);
      o.fill_sz = q;
      o.cost = c;
      ord.frozen_ccy = inst.base_ccy;
      ord.frozen_amount = q;
    } else {
      if (book.second.empty()) return order_refusal(cl, "51000", "No asks");
      auto [q, c] =
          in_tokens ? walk_tokens(book.second, *sz) : walk_quote(book.second, *sz, inst.lot_sz);
      // Cutting to the lot can leave nothing: 5 USDT at an ask of 100 buy 0.05 tokens, which a lot
      // of 0.1 turns into zero.
      if (!q.is_positive() || q < inst.min_sz)
        return order_refusal(cl, "51020",
                             "Your order should meet or exceed the minimum order amount.");
      // Compares with the cost after the cut to the lot size, which may be less than the amount
      // asked for.
      if (bal(inst.quote_ccy).avail < c)
        return order_refusal(
            cl, "51008", "Order failed. Insufficient " + inst.quote_ccy + " balance in account.");
      o.fill_sz = q;
      o.cost = c;
      ord.frozen_ccy = inst.quote_ccy;
      ord.frozen_amount = c;
    }
    o.avg_px = o.fill_sz.is_positive() ? o.cost.div(o.fill_sz).value_or(Decimal()) : Decimal();
    // No refusal can follow from here on, so the id is now used up and balances may change.
    ++next_ord_id;
    // Freeze what the order will spend until it settles.
    SimBalance& fb = bal(ord.frozen_ccy);
    fb.avail = sub(fb.avail, ord.frozen_amount);
    fb.frozen = add(fb.frozen, ord.frozen_amount);
    o.state = "live";
    // With no reads to wait for, the order reaches its end during placement, and a filled one has
    // moved its balances before the client has the answer.
    if (ord.progress.live_reads == 0 && ord.progress.partial_reads == 0) {
      if (ord.progress.end == FillProgress::End::Filled)
        settle(ord);
      else if (ord.progress.end == FillProgress::End::Canceled)
        release(ord);
      else
        o.state = "partially_filled";
    }
    // The list receives a copy, so the settling above has to come first; a change to ord after
    // this line would not reach the stored order.
    orders.push_back(ord);
    OrderedJson d;
    d["clOrdId"] = cl;
    d["ordId"] = o.ord_id;
    d["sCode"] = "0";
    d["sMsg"] = "Order placed";
    d["tag"] = "";
    d["ts"] = now_ms_text();
    OrderedJson data = OrderedJson::array({d});
    return {200, envelope_ok(std::move(data)), {}};
  }

  Answer order_answer(const httplib::Request& req) {
    std::string inst_id = req.get_param_value("instId");
    std::string ord_id = req.get_param_value("ordId");
    std::string cl = req.get_param_value("clOrdId");
    if (inst_id.empty()) return {200, envelope_error("51000", "Parameter instId error"), {}};
    for (auto& ord : orders) {
      if (ord.o.inst_id != inst_id) continue;
      // The exchange's id takes precedence, and the client's id is used only when the former is
      // missing. With both missing, no order matches.
      if (!(ord_id.empty() ? (!cl.empty() && ord.o.cl_ord_id == cl) : ord.o.ord_id == ord_id))
        continue;
      // Reading is what moves an order forward, so the answer below already shows the state after
      // this read.
      advance(ord);
      const SimOrder& o = ord.o;
      OrderedJson d;
      // A partial fill reports half of the final amount after cutting that to 0.01: a fill of
      // 1.235 becomes 1.23 and is reported as 0.615. Live and canceled orders report 0.
      d["accFillSz"] = o.state == "filled"             ? text(o.fill_sz)
                       : o.state == "partially_filled" ? text(o.fill_sz.floor_to_step(D("0.01"))
                                                                  .value_or(Decimal())
                                                                  .div(Decimal::from_int(2))
                                                                  .value_or(Decimal()))
                                                       : "0";
      d["avgPx"] = o.state == "filled" ? text8(o.avg_px) : "";
      d["clOrdId"] = o.cl_ord_id;
      // OKX reports the fee as a negative amount in the currency it took.
      d["fee"] = o.state == "filled" && o.fee.is_positive() ? "-" + text(o.fee) : "0";
      d["feeCcy"] = o.fee_ccy;
      d["instId"] = o.inst_id;
      d["ordId"] = o.ord_id;
      d["ordType"] = o.ord_type;
      d["side"] = o.side;
      d["state"] = o.state;
      d["sz"] = o.sz.to_string();
      d["tdMode"] = o.td_mode;
      d["tgtCcy"] = o.tgt_ccy;
      OrderedJson data = OrderedJson::array({d});
      return {200, envelope_ok(std::move(data)), {}};
    }
    return {200, envelope_error("51603", "Order does not exist"), {}};
  }

  Answer route(const httplib::Request& req, const std::string& target) {
    const std::string& p = req.path;
    bool get = req.method == "GET";
    bool post = req.method == "POST";
    // Market data and the time need no signature, so a client whose clock is off can still read
    // the exchange's time.
    if (get && p == "/api/v5/public/instruments") return instruments_answer(req);
    if (get && p == "/api/v5/market/books") return books_answer(req);
    if (get && p == "/api/v5/public/time") return time_answer();
    bool priv = p == "/api/v5/account/balance" || p == "/api/v5/account/config" ||
                p == "/api/v5/trade/order";
    // An unknown path answers 404 before the signature is looked at, while a wrong method on a
    // private path answers 405 only after the signature has passed.
    if (!priv) return {404, envelope_error("50000", "Not found"), {}};
    const KeyInfo* signer = nullptr;
    if (auto refused = check_signature(req, target, signer)) return *refused;
    if (get && p == "/api/v5/account/balance") return balance_answer();
    if (get && p == "/api/v5/account/config") return config_answer(*signer);
    if (post && p == "/api/v5/trade/order") return place_order(req.body);
    if (get && p == "/api/v5/trade/order") return order_answer(req);
    return {405, envelope_error("50000", "Method not allowed"), {}};
  }

  // The request target as the client sent it.
  static std::string target_of(const httplib::Request& req) {
    // The signature covers the target as it was sent, so that text is preferred over one rebuilt
    // from the parsed parameters.
    if (!req.target.empty()) return req.target;
    std::string t = req.path;
    bool first = true;
    for (const auto& [k, v] : req.params) {
      t += first ? '?' : '&';
      first = false;
      t += k + "=" + v;
    }
    return t;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Answer ans;
    std::string target = target_of(req);
    {
      // Held across choosing the fault, routing and logging, so requests take effect one at a time
      // and the log keeps that same order.
      std::lock_guard lk(mu);
      auto fault = take_fault(req.method, req.path);
      if (fault && fault->kind == Fault::Kind::Rewrite) {
        try {
          (void)route(req, target);
        } catch (const std::exception&) {
        }
        ans = {fault->http_status, fault->body, {}};
      } else if (fault && fault->kind == Fault::Kind::Raw) {
        ans = {fault->http_status, fault->body, {}};
      } else if (fault && fault->kind == Fault::Kind::ApiCode) {
        if (req.method == "POST" && req.path == "/api/v5/trade/order" &&
            fault->code.rfind("51", 0) == 0) {
          // The refusal returns the client order id from the body; a body that cannot be read
          // gives an empty one.
          auto parsed = kelvro_base::parse_json(req.body);
          std::string cl;
          if (parsed && parsed->is_object() && parsed->contains("clOrdId") &&
              (*parsed)["clOrdId"].is_string())
            cl = (*parsed)["clOrdId"].get<std::string>();
          ans = order_refusal(cl, fault->code, fault->msg);
          // order_refusal sets status 200, so the status scripted in the fault has to be put in
          // afterwards.
          ans.status = fault->http_status;
        } else {
          ans = {fault->http_status, envelope_error(fault->code, fault->msg), {}};
        }
      } else {
        try {
          // An exception becomes a 500 answer here, so the request is still logged below.
          ans = route(req, target);
        } catch (const std::exception& e) {
          ans = {500, envelope_error("50000", std::string("simulator error: ") + e.what()), {}};
        }
        // Delay and Drop are only marked on the answer once route has run; they act after the
        // mutex is released.
        if (fault && fault->kind == Fault::Kind::Delay) ans.delay = fault->delay;
        if (fault && fault->kind == Fault::Kind::Drop) ans.drop = true;
      }
      requests.push_back(
          SimRequest{req.method, target, req.body, ans.status, demo_request(req), req.remote_port});
    }
    if (ans.delay.count() > 0) {
      // Waiting on the condition variable gives up mu, so other requests go on meanwhile, and stop
      // can cut the wait short.
      std::unique_lock lk(mu);
      stop_cv.wait_for(lk, ans.delay, [&] { return stopping; });
    }
    res.status = ans.status;
    if (ans.drop) {
      // A provider that gives up makes the server close the connection with
      // the announced body still owed.
      res.set_content_provider(ans.body.size() + 1, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(ans.body, "application/json");
  }
};

// ---- public API -------------------------------------------------------------------

OkxSim::OkxSim() : OkxSim(SimCredentials{random_hex(16), random_hex(16), "Sim-" + random_hex(6)}) {}

OkxSim::OkxSim(SimCredentials credentials)
    : impl_(std::make_unique<Impl>()), creds_(std::move(credentials)) {
  // The simulator checks signatures against this copy, while creds_ serves the getters, which read
  // it without a lock.
  impl_->creds = creds_;
}

// The thread must be joined before Impl goes away, since destroying a joinable std::thread ends
// the program.
OkxSim::~OkxSim() { stop(); }

bool OkxSim::start(std::uint16_t port) {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    // Starting a running simulator succeeds without binding again, and the port argument is then
    // ignored.
    if (im.running) return true;
    im.stopping = false;
  }
  auto handler = [&im](const httplib::Request& req, httplib::Response& res) {
    im.handle(req, res);
  };
  // One handler takes GET and POST on every path, so the choice between endpoints lies in route.
  im.server->Get(".*", handler);
  im.server->Post(".*", handler);
  // An idle connection is closed after one second, which keeps its worker thread from being held
  // for long.
  im.server->set_keep_alive_timeout(1);
  // A client keeps one connection for a whole cycle's requests.
  im.server->set_keep_alive_max_count(1000);
  // An answer goes out in several writes; on a kept connection Nagle's
  // algorithm would hold the last one back until the client's delayed
  // acknowledgement, some 40 ms per request.
  im.server->set_tcp_nodelay(true);
  int bound = 0;
  if (port == 0) {
    // Port 0 lets the system pick a free port, which port() and url() report afterwards.
    bound = im.server->bind_to_any_port("127.0.0.1");
  } else {
    bound = im.server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0) return false;
  {
    std::lock_guard lk(im.mu);
    im.port = bound;
    im.running = true;
  }
  // Has to be cleared before the thread starts; cleared later, it could wipe out the thread's own
  // signal and leave the loop below waiting forever.
  im.listen_ended = false;
  im.thread = std::thread([&im] {
    im.server->listen_after_bind();
    im.listen_ended = true;
  });
  // The server only honours stop() once its accept loop runs; wait for it so
  // that an early stop cannot be lost.
  while (!im.server->is_running() && !im.listen_ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void OkxSim::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    im.stopping = true;
    // Makes a second stop harmless, such as the destructor's after an explicit call.
    if (!im.running) return;
    im.running = false;
  }
  // Has to come before the join, or an answer in a long delay would hold up the shutdown until its
  // time ran out.
  im.stop_cv.notify_all();
  im.server->stop();
  // Joined without holding mu, because handlers still finishing need that mutex.
  if (im.thread.joinable()) im.thread.join();
}

std::string OkxSim::url() const {
  // The flag is copied in a scope of its own because port() locks the same mutex, which is not
  // recursive.
  bool tls = false;
  {
    std::lock_guard lk(impl_->mu);
    tls = impl_->tls;
  }
  return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

bool OkxSim::use_tls(const std::filesystem::path& cert, const std::filesystem::path& key) {
  std::lock_guard lk(impl_->mu);
  if (impl_->running) return false;
  auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  // The old server is replaced only after the certificate and key have been accepted, so a failed
  // call leaves plain HTTP in place.
  if (!server->is_valid()) return false;
  impl_->server = std::move(server);
  impl_->tls = true;
  return true;
}

std::uint64_t OkxSim::tls_handshakes() const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->tls) return 0;
  // The cast holds because tls is set only where an SSLServer is installed.
  auto* ssl = static_cast<httplib::SSLServer*>(impl_->server.get());
  return static_cast<std::uint64_t>(SSL_CTX_sess_accept_good(ssl->ssl_context()));
}

std::size_t OkxSim::connection_count() const {
  std::lock_guard lk(impl_->mu);
  // Counts distinct client ports in the log, so several requests over one kept connection count
  // once, and a connection that sent no request does not count.
  std::set<int> ports;
  for (const auto& r : impl_->requests) ports.insert(r.remote_port);
  return ports.size();
}

std::uint16_t OkxSim::port() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<std::uint16_t>(impl_->port);
}

kelvro_brokers::ApiCredentials OkxSim::api_credentials() const {
  return kelvro_brokers::ApiCredentials{kelvro_base::SecretString(creds_.api_key),
                                        kelvro_base::SecretString(creds_.secret),
                                        kelvro_base::SecretString(creds_.passphrase)};
}

std::string OkxSim::announcement() const {
  OrderedJson o;
  // The address holds the real port only after start has succeeded; before that the port is 0.
  o["url"] = url();
  o["api_key"] = creds_.api_key;
  o["secret"] = creds_.secret;
  o["passphrase"] = creds_.passphrase;
  return kelvro_base::dump_compact(o);
}

void OkxSim::set_balance(const std::string& ccy, Decimal avail, Decimal frozen) {
  std::lock_guard lk(impl_->mu);
  // Replaces both amounts. An open order keeps its own frozen_amount and takes it from the new
  // figures when it ends.
  impl_->balances[ccy] = SimBalance{avail, frozen};
}

SimBalance OkxSim::balance(const std::string& ccy) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->balances.find(ccy);
  // An unknown currency reads as a default balance and is not added to the account.
  return it == impl_->balances.end() ? SimBalance{} : it->second;
}

std::map<std::string, SimBalance> OkxSim::balances() const {
  std::lock_guard lk(impl_->mu);
  return impl_->balances;
}

void OkxSim::set_key_info(KeyInfo info) {
  std::lock_guard lk(impl_->mu);
  impl_->key = std::move(info);
}

SimCredentials OkxSim::add_key(KeyInfo info) {
  SimCredentials c{random_hex(16), random_hex(16), "Sim-" + random_hex(6)};
  std::lock_guard lk(impl_->mu);
  // A key can be added while the server runs and is accepted from the next request on.
  impl_->other_keys.emplace_back(c, std::move(info));
  return c;
}

void OkxSim::set_report_total_eq(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->report_total_eq = on;
}

void OkxSim::set_eq_usd(const std::string& ccy, std::optional<Decimal> eq_usd) {
  std::lock_guard lk(impl_->mu);
  impl_->eq_override[ccy] = eq_usd;
}

void OkxSim::set_timestamp_window(std::chrono::seconds window) {
  std::lock_guard lk(impl_->mu);
  impl_->window = window;
}

void OkxSim::set_clock_offset(std::chrono::milliseconds offset) {
  std::lock_guard lk(impl_->mu);
  impl_->clock_offset = offset;
}

void OkxSim::add_instrument(SimInstrument inst) {
  std::lock_guard lk(impl_->mu);
  // Copied first, because the move on the next line may empty the id inside inst.
  std::string id = inst.inst_id;
  impl_->instruments[id] = std::move(inst);
  // Creates an empty book when there is none and leaves an existing one alone, so adding an
  // instrument again keeps its levels.
  impl_->books[id];
}

void OkxSim::add_stock_token(const TokenSpec& spec) {
  SimInstrument inst;
  // Ticker AAPL becomes the token XAAPL, traded as XAAPL-USDT.
  inst.inst_id = "X" + spec.ticker + "-USDT";
  inst.base_ccy = "X" + spec.ticker;
  inst.lot_sz = spec.lot_sz;
  inst.min_sz = spec.min_sz;
  // This call and the next each take the mutex themselves, so it must not be held here. The single
  // level on each side also fills orders larger than its depth at the same price.
  add_instrument(inst);
  set_book(inst.inst_id, {BookLevel{spec.bid, spec.depth}}, {BookLevel{spec.ask, spec.depth}});
}

void OkxSim::set_instrument_state(const std::string& inst_id, const std::string& state) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->instruments.find(inst_id);
  // An unknown id is ignored. Any state other than live keeps the instrument listed but makes
  // place_order refuse it.
  if (it != impl_->instruments.end()) it->second.state = state;
}

void OkxSim::set_book(const std::string& inst_id, std::vector<BookLevel> bids,
                      std::vector<BookLevel> asks) {
  std::lock_guard lk(impl_->mu);
  // Levels are stored in the order given and not sorted, so the caller must put the best price
  // first on both sides.
  impl_->books[inst_id] = {std::move(bids), std::move(asks)};
}

void OkxSim::remove_instrument(const std::string& inst_id) {
  std::lock_guard lk(impl_->mu);
  // Afterwards the id is answered with 51001 in the instrument, book and order placement requests.
  impl_->instruments.erase(inst_id);
  impl_->books.erase(inst_id);
}

void OkxSim::set_fill_progress(FillProgress p) {
  std::lock_guard lk(impl_->mu);
  impl_->progress = p;
}

void OkxSim::set_taker_fee(Decimal rate) {
  std::lock_guard lk(impl_->mu);
  // The fee is worked out at settlement, so a new rate also applies to orders that are still open.
  impl_->taker_fee = rate;
}

std::vector<SimOrder> OkxSim::orders() const {
  std::lock_guard lk(impl_->mu);
  std::vector<SimOrder> out;
  for (const auto& o : impl_->orders) out.push_back(o.o);
  return out;
}

void OkxSim::finish_order(const std::string& ord_id) {
  std::lock_guard lk(impl_->mu);
  for (auto& o : impl_->orders)
    if (o.o.ord_id == ord_id) impl_->settle(o);
}

void OkxSim::finish_all_orders() {
  std::lock_guard lk(impl_->mu);
  for (auto& o : impl_->orders) impl_->settle(o);
}

void OkxSim::cancel_order(const std::string& ord_id) {
  std::lock_guard lk(impl_->mu);
  for (auto& o : impl_->orders)
    if (o.o.ord_id == ord_id) impl_->release(o);
}

void OkxSim::script_fault(FaultRule rule) {
  std::lock_guard lk(impl_->mu);
  // Added at the end, so among rules that match the same request the one scripted first is used up
  // first.
  impl_->faults.push_back(std::move(rule));
}

void OkxSim::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

std::vector<SimRequest> OkxSim::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::size_t OkxSim::request_count(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->requests) {
    if (r.method != method) continue;
    // Cuts off the query string; without a question mark, find returns npos and the whole target
    // is kept.
    std::string p = r.target.substr(0, r.target.find('?'));
    if (p == path) ++n;
  }
  return n;
}

void OkxSim::load_demo(Decimal usdt) {
  // Sets only the USDT balance and adds to what is already there, so other balances and
  // instruments stay.
  set_balance("USDT", usdt);
  struct Demo {
    const char* ticker;
    const char* bid;
    const char* ask;
  };
  static constexpr Demo kDemo[] = {
      {"AAPL", "229.80", "230.00"},  {"MSFT", "419.50", "420.00"}, {"NVDA", "134.90", "135.00"},
      {"GOOGL", "171.80", "172.00"}, {"AMZN", "199.80", "200.00"}, {"META", "579.50", "580.00"},
      {"TSLA", "249.70", "250.00"},
  };
  for (const auto& d : kDemo) add_stock_token(TokenSpec{d.ticker, D(d.bid), D(d.ask)});
  // Set up by hand because add_stock_token would put an X before the name and sets neither the
  // category nor the tick size.
  SimInstrument btc;
  btc.inst_id = "BTC-USDT";
  btc.base_ccy = "BTC";
  btc.inst_category = "1";
  btc.lot_sz = D("0.00000001");
  btc.min_sz = D("0.00001");
  btc.tick_sz = D("0.1");
  add_instrument(btc);
  set_book("BTC-USDT", {BookLevel{D("97000.1"), D("5")}}, {BookLevel{D("97000.2"), D("5")}});
}

}  // namespace kelvro_okx_sim
