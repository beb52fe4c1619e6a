// A simulated OKX spot exchange on loopback, speaking the REST endpoints the
// broker uses with OKX's envelopes and refusal codes.
//
// Endpoints:
//   GET  /api/v5/account/balance            signed
//   GET  /api/v5/account/config             signed
//   GET  /api/v5/public/instruments         instType=SPOT[&instId=...]
//   GET  /api/v5/public/time                the simulator's clock, in ms
//   GET  /api/v5/market/books               instId=...[&sz=N]
//   POST /api/v5/trade/order                signed, market orders only
//   GET  /api/v5/trade/order                signed, instId=...&ordId=... (or clOrdId=...)
//
// Signed requests carry OK-ACCESS-KEY, OK-ACCESS-SIGN, OK-ACCESS-TIMESTAMP and
// OK-ACCESS-PASSPHRASE (names case-insensitive). The signature is checked as
// Base64(HMAC-SHA256(secret, timestamp + method + path-with-query + body)) and
// the timestamp must lie within 30 s of the simulator's clock (which may be
// set off the local one, as a computer's clock can be off); refusals are
// HTTP 401 with OKX's codes (50103/50104/50106/50107 missing header, 50111
// unknown key, 50105 wrong passphrase, 50112 unreadable timestamp, 50102
// expired timestamp, 50113 bad signature).
//
// Every key belongs to one environment, live or demo trading. A request that
// carries "x-simulated-trading: 1" is a demo request; a signed request whose
// key belongs to the other environment is refused with HTTP 401 and 50101
// ("APIKey does not match current environment"), as the exchange does. Each
// request's header is recorded, public ones included.
//
// One account per simulator: balances (available and frozen) per currency,
// eqUsd per currency (stablecoins 1:1, tokens at their best bid) and totalEq,
// plus the key's uid, acctId, perm and type. Market orders fill against the
// book (buys sized in tokens with tgtCcy base_ccy, or in USDT without it),
// move the balances less an optional taker fee, and report live ->
// partially_filled -> filled (or canceled) as configured. Every order is
// recorded with its clOrdId.
//
// Faults are scripted per request: a rule matches a method and path and is
// used up after `times` matching requests.
//
// Usage in a test:
//   kelvro_okx_sim::OkxSim sim;
//   sim.set_balance("USDT", D("1000"));
//   sim.add_stock_token({"AAPL", D("199.5"), D("200")});
//   ASSERT_TRUE(sim.start());
//   ... NetTransport::with_base_url(sim.url()) with sim.api_credentials() ...
//
// Every member function is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/decimal.hpp"
#include "brokers/src/okx.hpp"

namespace kelvro_okx_sim {

using kelvro_base::Decimal;

struct SimCredentials {
  std::string api_key;
  std::string secret;
  std::string passphrase;
};

// What /api/v5/account/config reports about the key.
struct KeyInfo {
  std::string uid = "44700000001";
  std::optional<std::string> acct_id;  // "acctId" only when set
  std::string perm = "read_only,trade";
  std::string type = "1";
  bool demo = false;  // a key of the demo-trading environment
};

struct SimInstrument {
  std::string inst_id;   // "XAAPL-USDT"
  std::string base_ccy;  // "XAAPL"
  std::string quote_ccy = "USDT";
  std::string inst_category = "3";  // "3": stock token; "1": crypto spot
  Decimal lot_sz = *Decimal::parse("0.01");
  Decimal min_sz = *Decimal::parse("0.01");
  Decimal tick_sz = *Decimal::parse("0.01");
  std::string state = "live";  // "live", "suspend", "preopen", ...
};

struct BookLevel {
  Decimal px;
  Decimal sz;
};

// A stock token for a ticker: instrument "X{ticker}-USDT" with a one-level
// book at the given bid and ask.
struct TokenSpec {
  std::string ticker;
  Decimal bid;
  Decimal ask;
  Decimal lot_sz = *Decimal::parse("0.01");
  Decimal min_sz = *Decimal::parse("0.01");
  Decimal depth = Decimal::from_int(1000000);  // size at each level
};

struct SimBalance {
  Decimal avail;
  Decimal frozen;
};

// How the next orders progress, counted in order-state reads: `live_reads`
// reads answer "live", then `partial_reads` answer "partially_filled", then
// the order ends as `end`. With both counts 0 and end Filled (the default),
// an order fills the moment it is placed. While an order is open its tokens
// (sells) or USDT (buys) are frozen.
struct FillProgress {
  enum class End { Filled, Canceled, Hold };  // Hold: stays partially_filled
  std::uint32_t live_reads = 0;
  std::uint32_t partial_reads = 0;
  End end = End::Filled;
};

struct SimOrder {
  std::string ord_id;
  std::string cl_ord_id;
  std::string inst_id;
  std::string side;  // "buy" / "sell"
  std::string ord_type;
  std::string td_mode;
  std::string tgt_ccy;  // as sent ("" when absent)
  Decimal sz;           // as sent
  Decimal fill_sz;      // tokens traded (when filled)
  Decimal avg_px;       // average fill price
  Decimal cost;         // USDT paid (buys) or received (sells), before the fee
  Decimal fee;          // taken from what the order received
  std::string fee_ccy;  // the bought token on buys, the quote currency on sells
  std::string state;    // live, partially_filled, filled, canceled
  std::string body;     // request body as received
};

struct Fault {
  enum class Kind { Raw, Delay, ApiCode, Rewrite, Drop };
  Kind kind = Kind::Raw;
  int http_status = 200;
  std::string body;  // Raw
  std::string code;  // ApiCode
  std::string msg;   // ApiCode
  std::chrono::milliseconds delay{0};

  // An answer with this status and body instead of the normal one.
  static Fault raw(int status, std::string body);
  // This HTTP status with an OKX error envelope ({"code":"50000",...}).
  static Fault status_code(int status);
  // Body that is not JSON, with status 200.
  static Fault malformed_json();
  // The request is handled normally (an order is placed) but the answer is
  // held back this long, past a client's time-out.
  static Fault delay_answer(std::chrono::milliseconds d);
  // The request is handled normally (an order is placed) but answered with
  // this status and body instead.
  static Fault rewrite_answer(int status, std::string body);
  // The request is handled normally (an order is placed), the status line
  // and headers go out, and the connection is closed before the body: the
  // client never learns what became of its request.
  static Fault drop_connection();
  // An exchange code. On an order placement codes starting with "51" come
  // as a per-order refusal (envelope code "1", data[0].sCode/sMsg); others
  // as the envelope code.
  static Fault api_code(std::string code, std::string msg, int http_status = 200);
  static Fault ip_refused();                    // 50110, HTTP 401
  static Fault rate_limited(int status = 429);  // 50011
  static Fault insufficient_balance();          // 51008
  static Fault instrument_missing();            // 51001
};

struct FaultRule {
  std::string method;  // "GET", "POST" or "" for any
  std::string path;    // path without query, "" for any
  std::uint32_t times = 1;
  Fault fault;
};

struct SimRequest {
  std::string method;
  std::string target;  // path with query
  std::string body;
  int status = 0;  // the answer's HTTP status
  bool demo = false;  // the request carried x-simulated-trading: 1
  int remote_port = 0;  // the client's port: one per connection
};

class OkxSim {
 public:
  // Random credentials.
  OkxSim();
  explicit OkxSim(SimCredentials credentials);
  ~OkxSim();
  OkxSim(const OkxSim&) = delete;
  OkxSim& operator=(const OkxSim&) = delete;

  // Serves on 127.0.0.1 (port 0: a free port). False when it cannot bind.
  bool start(std::uint16_t port = 0);
  // Stops serving and waits for the server thread (also done by the destructor).
  void stop();
  std::string url() const;  // "http://127.0.0.1:{port}", "https://" after use_tls
  // Serves https with this certificate and key (PEM files) from the next
  // start on. False when they cannot be loaded or the simulator runs.
  bool use_tls(const std::filesystem::path& cert, const std::filesystem::path& key);
  // TLS handshakes completed so far (0 over plain http).
  std::uint64_t tls_handshakes() const;
  // Client connections that carried the requests recorded so far.
  std::size_t connection_count() const;
  std::uint16_t port() const;

  const SimCredentials& credentials() const { return creds_; }
  kelvro_brokers::ApiCredentials api_credentials() const;
  // The JSON line {"url","api_key","secret","passphrase"}.
  std::string announcement() const;

  // --- account ---
  void set_balance(const std::string& ccy, Decimal avail, Decimal frozen = Decimal());
  SimBalance balance(const std::string& ccy) const;  // zero when unknown
  std::map<std::string, SimBalance> balances() const;
  void set_key_info(KeyInfo info);
  // Another key of the same account with fresh random credentials: signed
  // requests may use it as well, and /api/v5/account/config answers `info`
  // for requests signed with it (for instance a key that may withdraw).
  SimCredentials add_key(KeyInfo info);
  // Whether balance answers carry "totalEq" (default true).
  void set_report_total_eq(bool on);
  // Overrides a currency's eqUsd ("" when absent) instead of computing it.
  void set_eq_usd(const std::string& ccy, std::optional<Decimal> eq_usd);
  // Signed requests are accepted within this distance of the local clock.
  void set_timestamp_window(std::chrono::seconds window);
  // The simulator's clock runs this far ahead of the local one (behind when
  // negative): what /api/v5/public/time answers and what time stamps are
  // checked against.
  void set_clock_offset(std::chrono::milliseconds offset);

  // --- instruments and books ---
  void add_instrument(SimInstrument inst);
  void add_stock_token(const TokenSpec& spec);
  void set_instrument_state(const std::string& inst_id, const std::string& state);
  void set_book(const std::string& inst_id, std::vector<BookLevel> bids,
                std::vector<BookLevel> asks);
  void remove_instrument(const std::string& inst_id);

  // --- orders ---
  void set_fill_progress(FillProgress p);  // applies to orders placed afterwards
  // Taker fee rate of market orders (0 by default), taken from what each
  // order receives when it fills: in the bought token on buys, in USDT on
  // sells, as OKX takes it.
  void set_taker_fee(Decimal rate);
  std::vector<SimOrder> orders() const;  // in placement order
  // Fills an open order (or every open order) now.
  void finish_order(const std::string& ord_id);
  void finish_all_orders();
  void cancel_order(const std::string& ord_id);

  // --- faults and inspection ---
  void script_fault(FaultRule rule);
  void clear_faults();
  std::vector<SimRequest> requests() const;
  std::size_t request_count(const std::string& method, const std::string& path) const;

  // A demo account: USDT funding and stock tokens with books for a handful
  // of tickers (AAPL, MSFT, NVDA, GOOGL, AMZN, META, TSLA).
  void load_demo(Decimal usdt = Decimal::from_int(100000));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  SimCredentials creds_;
};

}  // namespace kelvro_okx_sim
