// Helpers for the signal source and sign-in tests: raw loopback sockets and a
// scripted in-process HTTP transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/src/http.hpp"

namespace signal_test {

// Connects to 127.0.0.1:port, retrying while the port refuses, up to `wait`.
// Returns the socket or -1.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(5));
// Sends bytes (all of them, ignoring failures).
void send_all(int fd, const std::string& data);
// Reads until the peer closes or `wait` passes.
std::string read_all(int fd, std::chrono::milliseconds wait = std::chrono::seconds(5));
void close_fd(int fd);
// True when a listener can be bound to 127.0.0.1:port right now.
bool port_is_free(std::uint16_t port);
// True when a connection to 127.0.0.1:port is refused at once.
bool connection_refused(std::uint16_t port);

// An HttpClient that answers from a script and remembers the requests.
class ScriptedHttp final : public kelvro_base::HttpClient {
 public:
  using Answer = kelvro_base::Result<kelvro_base::HttpResponse, kelvro_base::HttpError>;
  void push(Answer a);
  void push_status(std::uint16_t status, std::string body = "");

  struct Seen {
    std::string method;
    std::string url;
    std::string body;
    std::vector<std::string> header_names;
    std::string authorization;
    std::chrono::milliseconds timeout{0};
  };
  std::vector<Seen> seen() const;

 protected:
  // Reached only by requests that passed the client's checks.
  kelvro_base::Result<kelvro_base::HttpResponse, kelvro_base::HttpError> perform(
      const kelvro_base::HttpRequest& req) override;

 private:
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Seen> seen_;
};

}  // namespace signal_test
