// The HTTP layer under the OKX client: an interface with one production
// implementation over the product's HTTP client, and a scripted stand-in that
// answers from a queue so the client can be driven without a network.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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

// A request as the scripted transport saw it (header values exposed: test
// credentials only).
struct RecordedRequest {
  HttpMethod method = HttpMethod::Get;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers from a queue of prepared responses and records every request.
// Copies share one script and one record, so a test keeps a copy after
// handing another to the client. Thread-safe.
class ScriptedTransport final : public HttpTransport {
 public:
  ScriptedTransport();

  // Queues one answer.
  void push(std::uint16_t status, std::string body);
  // Queues a transport failure (as a time-out or refused connection would be).
  void push_error(TransportError error);
  // Queues an answer 200 with the envelope {"code":"0","msg":"","data":<data_json>}.
  void push_ok(std::string_view data_json);

  std::vector<RecordedRequest> requests() const;
  std::size_t remaining() const;

  kelvro_base::Result<TransportResponse, TransportError> send(
      const SignedRequest& request) override;

 private:
  struct Entry {
    bool is_error = false;
    TransportError error;
    TransportResponse response;
  };
  struct State {
    mutable std::mutex mu;
    std::deque<Entry> queue;
    std::vector<RecordedRequest> seen;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvro_brokers
