// Secret text (API keys, secrets, passphrases, tokens).
//
// The bytes live in a heap buffer that is zeroed before it is released, on
// destruction and on every reassignment. There is no implicit conversion:
// reading the value takes an explicit expose() at the one place that needs it
// (a signature, a header). Streaming one out, as a log line or a failed test
// assertion would, writes kRedacted instead of the value.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvro_base {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { assign(text); }
  // Takes the string's bytes and wipes the source.
  static SecretString take(std::string& text);
  SecretString(const SecretString& o) { assign(o.expose()); }
  SecretString(SecretString&& o) noexcept : buf_(std::move(o.buf_)) { o.buf_.clear(); }
  SecretString& operator=(const SecretString& o);
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString() { wipe(); }

  std::string_view expose() const { return {buf_.data(), buf_.size()}; }
  bool empty() const { return buf_.empty(); }
  std::size_t size() const { return buf_.size(); }
  bool equals(std::string_view other) const;  // constant time for equal lengths

  // Room for `n` bytes in all, so that appending up to that size never
  // moves the value. Growing past the room moves it to a larger buffer and
  // wipes the old one, so no copy is left behind either way.
  void reserve(std::size_t n);
  void append(std::string_view text);
  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.equals(b.expose());
  }

  // What a log line or a debug print shows instead of the value.
  static constexpr std::string_view kRedacted = "[redacted]";
  // Writes kRedacted, never the value.
  friend std::ostream& operator<<(std::ostream& out, const SecretString&) {
    return out << kRedacted;
  }

 private:
  void assign(std::string_view text);
  void wipe() noexcept;
  std::vector<char> buf_;
};

}  // namespace kelvro_base
