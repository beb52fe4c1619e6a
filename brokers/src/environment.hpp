// Which OKX the application talks to: one of the exchange's regional entities
// (each with its own API host, accounts and keys) and whether the requests go
// to the exchange's demo-trading accounts instead of the real ones.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brokers/src/transport.hpp"

namespace kelvro_brokers {

enum class OkxRegion { Global, Eea, Us };

// The name a region is stored and called by: "global", "eea", "us".
std::string_view region_name(OkxRegion region);
// The region of a stored or typed name (exactly one of the three); none else.
std::optional<OkxRegion> parse_region(std::string_view name);
// The region's REST host: https://www.okx.com, https://eea.okx.com or
// https://us.okx.com. A key is only known to the host of its own entity.
std::string_view region_base_url(OkxRegion region);
// Where the region's users create their API keys (the entity's own site).
std::string_view region_key_page(OkxRegion region);

struct OkxEnvironment {
  OkxRegion region = OkxRegion::Global;
  bool demo_trading = false;
  friend bool operator==(const OkxEnvironment&, const OkxEnvironment&) = default;
};

// "global", "eea-demo", …: a short name for logs and messages.
std::string environment_name(const OkxEnvironment& env);
// How the environment is named to the user: "글로벌", "EEA 모의투자", …
std::string environment_label(const OkxEnvironment& env);

// The header that sends a request to the demo-trading accounts, and its value.
inline constexpr std::string_view kDemoTradingHeader = "x-simulated-trading";
inline constexpr std::string_view kDemoTradingValue = "1";
// The exchange's answer to a key used in the other environment (a live key
// with the demo header, or a demo key without it): HTTP 401, code 50101,
// "APIKey does not match current environment".
inline constexpr std::string_view kEnvironmentMismatchCode = "50101";

// Adds the demo-trading header to every request it forwards, public and
// signed alike, after the request's own headers. A request that already
// names the header (in any letter case) is forwarded without a second one.
class DemoTradingTransport final : public HttpTransport {
 public:
  explicit DemoTradingTransport(std::unique_ptr<HttpTransport> inner);
  kelvro_base::Result<TransportResponse, TransportError> send(
      const SignedRequest& request) override;

 private:
  std::unique_ptr<HttpTransport> inner_;
};

// The transport for the environment: `inner` itself when demo trading is
// off, wrapped in DemoTradingTransport when it is on.
std::unique_ptr<HttpTransport> for_environment(std::unique_ptr<HttpTransport> inner,
                                               const OkxEnvironment& env);

}  // namespace kelvro_brokers
