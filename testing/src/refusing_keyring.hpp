// A keychain held in memory that refuses chosen items: a write, a read or a
// delete of a named reference fails with the given keychain error.
// Header-only: it stands in for the platform's KeyringStore, so only the
// tests that link the platform include it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/src/keyring.hpp"

namespace kelvro_testing {

class RefusingKeyring final : public kelvro_platform::KeyringStore {
 public:
  using KeyringError = kelvro_brokers::KeyringError;

  // Later calls for `reference` fail with `error`.
  void refuse_set(std::string_view reference, KeyringError error) {
    std::lock_guard<std::mutex> hold(mu_);
    set_refusals_.insert_or_assign(std::string(reference), std::move(error));
  }
  void refuse_get(std::string_view reference, KeyringError error) {
    std::lock_guard<std::mutex> hold(mu_);
    get_refusals_.insert_or_assign(std::string(reference), std::move(error));
  }
  void refuse_remove(std::string_view reference, KeyringError error) {
    std::lock_guard<std::mutex> hold(mu_);
    remove_refusals_.insert_or_assign(std::string(reference), std::move(error));
  }

  kelvro_base::Status<KeyringError> set(std::string_view reference,
                                        const kelvro_base::SecretString& secret) override {
    if (auto refused = refusal(set_refusals_, reference)) return kelvro_base::fail(*refused);
    return inner_.set(reference, secret);
  }
  kelvro_base::Result<std::optional<kelvro_base::SecretString>, KeyringError> get(
      std::string_view reference) override {
    if (auto refused = refusal(get_refusals_, reference)) return kelvro_base::fail(*refused);
    return inner_.get(reference);
  }
  kelvro_base::Result<bool, KeyringError> remove(std::string_view reference) override {
    if (auto refused = refusal(remove_refusals_, reference)) return kelvro_base::fail(*refused);
    return inner_.remove(reference);
  }

  // What is stored under `reference`, bypassing every refusal; none when
  // nothing is.
  std::optional<std::string> item(std::string_view reference) {
    auto got = inner_.get(reference);
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->expose());
  }
  // The store itself, without refusals, to arrange a test.
  kelvro_platform::MemoryKeyring& inner() { return inner_; }

 private:
  using Refusals = std::map<std::string, KeyringError, std::less<>>;
  std::optional<KeyringError> refusal(const Refusals& refusals, std::string_view reference) {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = refusals.find(reference);
    if (it == refusals.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mu_;
  Refusals set_refusals_;
  Refusals get_refusals_;
  Refusals remove_refusals_;
  kelvro_platform::MemoryKeyring inner_;
};

}  // namespace kelvro_testing
