// Errors of the HTTP transport under the exchange client.
#pragma once

#include <string>

namespace kelvro_brokers {

struct TransportError {
  enum class Kind { Send };
  Kind kind = Kind::Send;
  std::string error;  // the HTTP client's error text

  static TransportError send(std::string e) { return {Kind::Send, std::move(e)}; }
  std::string display() const;
};

}  // namespace kelvro_brokers
