/*
 * Maps each OKX region to its name, API host and key page, and directs requests to the real or the
 * demo-trading accounts. The choice between the two is made once, when for_environment builds the
 * transport. From then on the wrapper marks each request as it passes to the transport it owns, so
 * the code that builds requests need not know which environment is in use.
 */
#include "brokers/src/environment.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace kelvro_brokers {

// Global leaves the switch by break, so the final return also answers for a value outside the
// enum. Without a default case, the compiler can warn when a new region is not handled.
std::string_view region_name(OkxRegion region) {
  switch (region) {
    case OkxRegion::Eea:
      return "eea";
    case OkxRegion::Us:
      return "us";
    case OkxRegion::Global:
      break;
  }
  return "global";
}

// Compares with region_name, so the two stay inverses of each other. Case matters: "eea" is found,
// "EEA" is not. A new region must be added to this list as well, or its stored name will not be
// read back.
std::optional<OkxRegion> parse_region(std::string_view name) {
  for (OkxRegion r : {OkxRegion::Global, OkxRegion::Eea, OkxRegion::Us})
    if (name == region_name(r)) return r;
  return std::nullopt;
}

std::string_view region_base_url(OkxRegion region) {
  switch (region) {
    case OkxRegion::Eea:
      return "https://eea.okx.com";
    case OkxRegion::Us:
      return "https://us.okx.com";
    case OkxRegion::Global:
      break;
  }
  return "https://www.okx.com";
}

std::string_view region_key_page(OkxRegion region) {
  switch (region) {
    case OkxRegion::Eea:
      return "https://my.okx.com/account/my-api";
    case OkxRegion::Us:
      return "https://app.okx.com/account/my-api";
    case OkxRegion::Global:
      break;
  }
  return "https://www.okx.com/account/my-api";
}

// Eea with demo trading gives "eea-demo". parse_region does not accept that form, so store the
// region and the flag separately.
std::string environment_name(const OkxEnvironment& env) {
  std::string name(region_name(env.region));
  if (env.demo_trading) name += "-demo";
  return name;
}

std::string environment_label(const OkxEnvironment& env) {
  std::string label;
  switch (env.region) {
    case OkxRegion::Global:
      label = "글로벌";
      break;
    case OkxRegion::Eea:
      label = "EEA";
      break;
    case OkxRegion::Us:
      label = "미국";
      break;
  }
  label += env.demo_trading ? " 모의투자" : " 실거래";
  return label;
}

namespace {

// The four-iterator form of equal returns false for different lengths instead of reading past the
// shorter name. Folding only A to Z keeps the result independent of the locale.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

DemoTradingTransport::DemoTradingTransport(std::unique_ptr<HttpTransport> inner)
    : inner_(std::move(inner)) {}

kelvro_base::Result<TransportResponse, TransportError> DemoTradingTransport::send(
    const SignedRequest& request) {
  if (!inner_) return kelvro_base::fail(TransportError::send("전송 계층 없음"));
  const bool named = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const RequestHeader& h) { return same_name(h.name, kDemoTradingHeader); });
  // The header's name alone decides; whatever value the caller gave it is kept.
  if (named) return inner_->send(request);
  // The request is const, so the header goes on a copy. The copy is made field by field, with each
  // secret value rebuilt from its exposed text; a field added to SignedRequest must be copied here
  // too.
  SignedRequest marked;
  marked.method = request.method;
  marked.path = request.path;
  marked.body = request.body;
  marked.headers.reserve(request.headers.size() + 1);
  for (const auto& h : request.headers)
    marked.headers.push_back(RequestHeader{h.name, kelvro_base::SecretString(h.value.expose())});
  marked.headers.push_back(RequestHeader{std::string(kDemoTradingHeader),
                                         kelvro_base::SecretString(kDemoTradingValue)});
  return inner_->send(marked);
}

std::unique_ptr<HttpTransport> for_environment(std::unique_ptr<HttpTransport> inner,
                                               const OkxEnvironment& env) {
  if (!env.demo_trading) return inner;
  return std::make_unique<DemoTradingTransport>(std::move(inner));
}

}  // namespace kelvro_brokers
