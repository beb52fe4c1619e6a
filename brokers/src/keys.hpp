// The read-back of an API key's account and permissions, and its errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brokers/src/transport_error.hpp"

namespace kelvro_brokers {

struct OkxError;

struct KeyringError {
  enum class Kind { Serialize, Store, LookupRefused, Delete, CorruptRecord, Access };
  Kind kind = Kind::Access;
  std::string detail;  // error text, or the reference for LookupRefused

  std::string display() const;
};

struct KeyError {
  enum class Kind {
    ReadBackFailed,
    WithdrawalPermission,
    ReadOnly,
    Transport,
    Http,
    Api,
    BadResponse,
    Keyring,
  };
  Kind kind = Kind::BadResponse;
  std::string message;       // ReadBackFailed, BadResponse; Api: the exchange message;
                             // WithdrawalPermission, ReadOnly: the permission list text
  TransportError transport;  // Transport
  std::uint16_t status = 0;  // Http
  std::string body;          // Http: start of the exchange's answer
  std::string code;          // Api: the exchange's code
  KeyringError keyring;      // Keyring

  static KeyError of(Kind k, std::string msg) {
    KeyError e;
    e.kind = k;
    e.message = std::move(msg);
    return e;
  }
  // One to one from the client's error: Transport, Http, Api, BadResponse.
  static KeyError from_okx(const OkxError& e);
  std::string display() const;
};

// What the exchange says about a key.
struct KeyReport {
  std::string account_id;          // "acctId", or "uid" when there is none
  std::string account_type;        // "type"
  std::vector<std::string> perms;  // "perm" split at ",", trimmed, empties dropped

  // Any permission containing "withdraw" (ASCII case-insensitive).
  bool has_withdrawal() const;
  // Any permission containing "trade" and not "withdraw" (ASCII case-insensitive).
  bool has_trade() const;
  // The permissions joined by "," without spaces.
  std::string perms_text() const;
};

}  // namespace kelvro_brokers
