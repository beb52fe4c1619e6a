// A stand-in for the exchange's HTTP transport that answers from a queue of
// prepared responses and records every request, so the OKX client can be
// driven without a network.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brokers/src/transport.hpp"

namespace kelvro_testing {

// A request as the scripted transport saw it (header values exposed: test
// credentials only).
struct RecordedRequest {
  kelvro_brokers::HttpMethod method = kelvro_brokers::HttpMethod::Get;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Copies share one script and one record, so a test keeps a copy after
// handing another to the client. Thread-safe. A request beyond the script
// fails as a transport error with the text kScriptExhausted.
class ScriptedTransport final : public kelvro_brokers::HttpTransport {
 public:
  static constexpr std::string_view kScriptExhausted = "script exhausted";

  ScriptedTransport();

  // Queues one answer.
  void push(std::uint16_t status, std::string body);
  // Queues a transport failure (as a time-out or refused connection would be).
  void push_error(kelvro_brokers::TransportError error);
  // Queues an answer 200 with the envelope {"code":"0","msg":"","data":<data_json>}.
  void push_ok(std::string_view data_json);

  std::vector<RecordedRequest> requests() const;
  std::size_t remaining() const;

  kelvro_base::Result<kelvro_brokers::TransportResponse, kelvro_brokers::TransportError> send(
      const kelvro_brokers::SignedRequest& request) override;

 private:
  struct Entry {
    bool is_error = false;
    kelvro_brokers::TransportError error;
    kelvro_brokers::TransportResponse response;
  };
  struct State {
    mutable std::mutex mu;
    std::deque<Entry> queue;
    std::vector<RecordedRequest> seen;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvro_testing
