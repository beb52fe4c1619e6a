// The HTTP layer under the OKX client: an interface with one production
// implementation over the product's HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/http.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"
#include "brokers/src/transport_error.hpp"

namespace kelvro_brokers {

enum class HttpMethod { Get, Post };
std::string_view method_text(HttpMethod m);  // "GET" / "POST"

// One header of a request. Values may be an API key or passphrase, so they
// are held as secrets.
struct RequestHeader {
  std::string name;
  kelvro_base::SecretString value;
};

// What the client hands to the transport.
struct SignedRequest {
  HttpMethod method = HttpMethod::Get;
  std::string path;                    // begins with "/", includes the query
  std::vector<RequestHeader> headers;  // sent in this order
  std::string body;                    // empty: no body
};

struct TransportResponse {
  std::uint16_t status = 0;
  std::string body;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Non-2xx statuses are answers, not errors, at this layer.
  virtual kelvro_base::Result<TransportResponse, TransportError> send(
      const SignedRequest& request) = 0;
};

// Blocking HTTP(S) against a fixed base URL. The URL of a request is the base
// URL followed directly by the request path.
class NetTransport final : public HttpTransport {
 public:
  static constexpr std::string_view kOkxBaseUrl = "https://www.okx.com";
  static constexpr std::chrono::milliseconds kTimeout{15000};

  // The exchange's production REST endpoint with the 15 s whole-request limit.
  static kelvro_base::Result<NetTransport, TransportError> okx();
  // Another base URL (a simulator on loopback, for tests and the demo). A
  // trailing "/" is dropped. The time-out may be shortened for tests.
  static kelvro_base::Result<NetTransport, TransportError> with_base_url(
      std::string base_url, std::chrono::milliseconds timeout = kTimeout);
  // Same, over a caller-supplied HTTP client.
  static kelvro_base::Result<NetTransport, TransportError> with_client(
      std::string base_url, std::chrono::milliseconds timeout,
      std::unique_ptr<kelvro_base::HttpClient> client);

  NetTransport(NetTransport&&) noexcept = default;
  NetTransport& operator=(NetTransport&&) noexcept = default;

  kelvro_base::Result<TransportResponse, TransportError> send(
      const SignedRequest& request) override;

  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  NetTransport(std::string base, std::chrono::milliseconds timeout,
               std::unique_ptr<kelvro_base::HttpClient> client);
  std::string base_url_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<kelvro_base::HttpClient> client_;
};

}  // namespace kelvro_brokers
