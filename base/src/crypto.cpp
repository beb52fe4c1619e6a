/*
 * Wraps libsodium for hashing, signatures, text encodings and random bytes, and manages the memory
 * behind SecretString. Functions that depend on the library's set-up call crypto_ready first,
 * which does the work once and then returns the stored answer. Both Base64 variants share one
 * encoder and one decoder, and the decoder uses the encoder to check its input. When SecretString
 * replaces its buffer, it zeroes the old one before letting it go.
 */
#include "base/src/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/src/secret.hpp"

namespace kelvro_base {

bool crypto_ready() {
  // sodium_init returns 0 the first time and 1 if already initialised, so both count as success.
  // The static makes the first call thread-safe.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

bool ed25519_verify_strict(std::string_view message, const std::uint8_t (&signature)[64],
                           const std::uint8_t (&public_key)[32]) {
  if (!crypto_ready()) return false;
  // libsodium's detached verification is the strict variant: it checks that
  // S < L, that R and A are not of small order and that A is canonical.
  return crypto_sign_verify_detached(signature,
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key) == 0;
}

Sha256Digest sha256(std::string_view data) {
  crypto_ready();
  Sha256Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return d;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  crypto_ready();
  crypto_auth_hmacsha256_state st;
  // The init/update/final form takes a key of any length, where the one-shot call expects exactly
  // 32 bytes.
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  Sha256Digest d{};
  crypto_auth_hmacsha256_final(&st, d.data());
  // The state is derived from the key, so it is cleared before the stack space is reused.
  sodium_memzero(&st, sizeof st);
  return d;
}

std::string to_hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 0xaf gives 'a' (10), then 'f' (15).
    out.push_back(k[data[i] >> 4]);
    out.push_back(k[data[i] & 15]);
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // "4b" gives 4 and 11, so 4 * 16 + 11 = 75. A bad character in either half yields -1 and
    // refuses the whole text.
    int h = val(hex[i]), l = val(hex[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(h * 16 + l));
  }
  return out;
}

namespace {

std::string b64_encode(std::string_view data, int variant) {
  crypto_ready();
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), variant);
  // The computed length includes a terminating NUL, which must not stay in the string.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<Bytes> b64_decode(std::string_view text, int variant) {
  crypto_ready();
  // An upper bound that also covers an unpadded tail: 6 characters give room for 6 bytes and need
  // 4. Empty text still gets a non-empty buffer.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant) != 0)
    return std::nullopt;
  // Since an end pointer is passed, libsodium can stop early and still report success. A trailing
  // newline, for instance, shows up only here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  // Canonical form only: re-encoding must give back the same text, which
  // refuses non-zero unused bits and any other spelling of the same bytes.
  if (b64_encode(as_text(out), variant) != text) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data) {
  return b64_encode(data, sodium_base64_VARIANT_ORIGINAL);
}
std::optional<Bytes> base64_decode(std::string_view text) {
  return b64_decode(text, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64url_encode(std::string_view data) {
  return b64_encode(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<Bytes> base64url_decode(std::string_view text) {
  return b64_decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

void random_bytes(void* out, std::size_t n) {
  crypto_ready();
  randombytes_buf(out, n);
}

void secure_zero(void* p, std::size_t n) { sodium_memzero(p, n); }

// Each copy of a pair has its own array and wipes it separately.
Ed25519KeyPair::~Ed25519KeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }

Ed25519KeyPair ed25519_keypair_from_seed(const std::array<std::uint8_t, 32>& seed) {
  crypto_ready();
  Ed25519KeyPair kp;
  crypto_sign_seed_keypair(kp.public_key.data(), kp.secret_key.data(), seed.data());
  return kp;
}

std::array<std::uint8_t, 64> ed25519_sign(std::string_view message, const Ed25519KeyPair& kp) {
  crypto_ready();
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), kp.secret_key.data());
  return sig;
}

// ---- SecretString ----

SecretString SecretString::take(std::string& text) {
  SecretString s(text);
  // Zeroed after the copy above is made. clear alone would reset the length and leave the
  // characters in memory.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
  return s;
}

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) assign(o.expose());
  return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    // The old secret is wiped before its buffer is replaced, as vector's own move assignment would
    // free it unzeroed.
    wipe();
    buf_ = std::move(o.buf_);
    o.buf_.clear();
  }
  return *this;
}

// The content is compared in constant time, so timing does not tell where the first difference
// lies. Lengths are not hidden: a mismatch returns at once.
bool SecretString::equals(std::string_view other) const {
  if (other.size() != buf_.size()) return false;
  if (buf_.empty()) return true;
  return sodium_memcmp(buf_.data(), other.data(), buf_.size()) == 0;
}

void SecretString::assign(std::string_view text) {
  // Copied before the wipe, so text may be a view into this object's own buffer.
  std::vector<char> fresh(text.begin(), text.end());
  wipe();
  buf_ = std::move(fresh);
}

void SecretString::reserve(std::size_t n) {
  if (n <= buf_.capacity()) return;
  // A vector growing by itself would free its old block with the secret still in it. Here the new
  // block is filled first and the old one zeroed.
  std::vector<char> fresh;
  fresh.reserve(n);
  fresh.assign(buf_.begin(), buf_.end());
  wipe();
  buf_ = std::move(fresh);
}

void SecretString::append(std::string_view text) {
  if (buf_.size() + text.size() > buf_.capacity()) {
    // Growing here keeps the insert below from reallocating. Doubling limits how often that
    // happens: size 10, capacity 12 and 5 more characters reserve max(15, 24) = 24.
    reserve(std::max(buf_.size() + text.size(), buf_.capacity() * 2));
  }
  buf_.insert(buf_.end(), text.begin(), text.end());
}

void SecretString::wipe() noexcept {
  // Must precede clear, after which size() is 0 and nothing would be zeroed.
  if (!buf_.empty()) sodium_memzero(buf_.data(), buf_.size());
  buf_.clear();
  buf_.shrink_to_fit();
}

}  // namespace kelvro_base
