// The read-back of an API key's account and permissions, and its errors.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "brokers/src/lib.hpp"

namespace kelvro_brokers {

struct OkxError;

struct KeyringError {
  enum class Kind { Serialize, Store, LookupRefused, Delete, CorruptRecord, Access };
  Kind kind = Kind::Access;
  std::string detail;  // error text, or the reference for LookupRefused

  std::string display() const;
};

class KeyError : public ExchangeFailureFields<KeyError> {
 public:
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
  struct ReadBackFailed {
    std::string message;
  };
  struct WithdrawalPermission {
    std::string perms;  // the permission list text
  };
  struct ReadOnly {
    std::string perms;  // the permission list text
  };
  // Transport, Http, Api and BadResponse are the exchange failure's kinds.
  using Cause =
      std::variant<ReadBackFailed, WithdrawalPermission, ReadOnly, ExchangeFailure, KeyringError>;

  explicit KeyError(Cause cause) : cause_(std::move(cause)) {}
  // The text goes where the kind keeps its text: Transport as the send error,
  // Http as the body (status 0), Api as the message (no code), Keyring as the
  // detail of an access error.
  static KeyError of(Kind k, std::string msg);
  static KeyError of_keyring(KeyringError e) { return KeyError(std::move(e)); }
  // One to one from the client's error: Transport, Http, Api, BadResponse.
  static KeyError from_okx(const OkxError& e);

  Kind kind() const;
  const Cause& cause() const { return cause_; }
  template <class E>
  const E* as() const {
    return std::get_if<E>(&cause_);
  }
  const ExchangeFailure* exchange() const { return as<ExchangeFailure>(); }
  const KeyringError* keyring() const { return as<KeyringError>(); }
  // ReadBackFailed's and BadResponse's text, the exchange's message (Api) or
  // the permission list (WithdrawalPermission, ReadOnly); else empty.
  const std::string& message() const;

  std::string display() const;

 private:
  Cause cause_;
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
