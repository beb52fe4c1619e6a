// What the connections page shows of the OKX key of the environment in use:
// whether one is stored, the masked account it reads, and when that account's
// holdings and balance were last read successfully. Kept in memory so the
// 3-second state poll never waits on the keychain. Every change of the key
// (the check at start, a registration, a removal, a switch of environment)
// replaces the whole record and forgets the last read, which belonged to the
// key before.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kelvro_shell {

struct KeyStatus {
  // None until the keychain has been asked once.
  std::optional<bool> stored;
  // The account as the page shows it ("4***5"); none while unknown.
  std::optional<std::string> masked_label;
  std::optional<std::chrono::system_clock::time_point> last_read;
  friend bool operator==(const KeyStatus&, const KeyStatus&) = default;
};

class KeyStatusCell {
 public:
  KeyStatus get() const {
    std::lock_guard<std::mutex> hold(mu_);
    return status_;
  }

  // Changes with every change of the key. A keychain check or an account
  // read that began before such a change carries the number it saw and is
  // dropped, so a slow read of the old key never shows the new one as read.
  std::uint64_t version() const {
    std::lock_guard<std::mutex> hold(mu_);
    return version_;
  }

  // What asking the keychain found, when nothing changed the key since
  // `since`. Returns whether it was taken.
  bool found(std::uint64_t since, bool stored, std::optional<std::string> masked_label) {
    std::lock_guard<std::mutex> hold(mu_);
    if (version_ != since) return false;
    replace(KeyStatus{stored, stored ? std::move(masked_label) : std::nullopt, std::nullopt});
    return true;
  }

  // A key that passed registration was stored for the account shown as
  // `masked_label`.
  void registered(std::string masked_label) {
    std::lock_guard<std::mutex> hold(mu_);
    replace(KeyStatus{true, std::move(masked_label), std::nullopt});
  }

  void removed() {
    std::lock_guard<std::mutex> hold(mu_);
    replace(KeyStatus{false, std::nullopt, std::nullopt});
  }

  // A successful read of the account shown as `masked_label`, begun at
  // version `since`, finished at `at`. Returns whether it was taken.
  bool read(std::uint64_t since, std::string masked_label,
            std::chrono::system_clock::time_point at) {
    std::lock_guard<std::mutex> hold(mu_);
    if (version_ != since) return false;
    // Only a stored key can read the account, whatever was known before.
    status_.stored = true;
    status_.masked_label = std::move(masked_label);
    status_.last_read = at;
    return true;
  }

 private:
  void replace(KeyStatus status) {
    status_ = std::move(status);
    ++version_;
  }

  mutable std::mutex mu_;
  KeyStatus status_;
  std::uint64_t version_ = 0;
};

}  // namespace kelvro_shell
