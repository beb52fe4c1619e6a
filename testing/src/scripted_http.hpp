// A stand-in for the product's HTTP client that answers from a script and
// remembers the requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/src/http.hpp"

namespace kelvro_testing {

// A request beyond the script fails to connect with "no answer scripted".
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
  // Reached only by requests that passed the client's own checks.
  kelvro_base::Result<kelvro_base::HttpResponse, kelvro_base::HttpError> perform(
      const kelvro_base::HttpRequest& req) override;

 private:
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Seen> seen_;
};

}  // namespace kelvro_testing
