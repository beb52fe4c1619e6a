/*
 * Turns the text of key and signature files into fixed-size structs and checks Ed25519 signatures
 * against them. Parsing splits the text into lines, insists on an exact line count, checks the
 * comment lines, then cuts the decoded Base64 at fixed offsets. It judges form only: whether a key
 * is usable or a signature genuine is decided by the separate check and verify functions. Content
 * reaches verification as a 64-byte digest, computed either from a descriptor or from memory.
 * Failures come back as error texts, and the first one ends the work.
 */
#include "app/update/src/minisign.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/src/crypto.hpp"

namespace kelvro_update {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::Status;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// minisign itself allows comments of up to 1024 bytes; a longer line is not
// one of its files. The bound also keeps a hostile description small.
constexpr std::size_t kMaxCommentBytes = 1024;
// The Base64 of a whole signature file: four lines of at most a comment or
// 100 characters each, with room to spare.
constexpr std::size_t kMaxEncodedFileBytes = 8 * 1024;

// The file's lines without their "\n" or "\r\n". A final line end is
// optional; an empty last line after it is not a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text and must not outlive it. "a\r\nb\n" gives "a" and "b",
  // empty text gives no lines, and "a\n\n" gives "a" and "", so a stray blank line upsets the
  // callers' exact line counts.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool has_control_bytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control bytes
    // without this cast, so a Korean comment would be refused.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

Status<std::string> check_comment(std::string_view line, std::string_view prefix,
                                  std::string_view what) {
  // A line shorter than the prefix also fails here, because substr clamps to the line's end. That
  // keeps the subtraction in the next check from wrapping around.
  if (line.substr(0, prefix.size()) != prefix)
    return fail(std::string(what) + " 줄이 \"" + std::string(prefix.substr(0, prefix.size() - 1)) +
                "\"로 시작하지 않음");
  if (line.size() - prefix.size() > kMaxCommentBytes)
    return fail(std::string(what) + " 줄이 너무 김");
  if (has_control_bytes(line)) return fail(std::string(what) + " 줄에 제어 문자가 있음");
  return {};
}

std::optional<kelvro_base::Bytes> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = kelvro_base::base64_decode(line);
  // Callers index and copy at fixed offsets without further bounds checks, so a decoded size that
  // is off by even one byte has to be refused here.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const kelvro_base::Bytes& from,
               std::size_t offset) {
  // The destination's size N decides how much is copied, and nothing here checks the source. The
  // caller must ensure that offset + N fits, as 10 + 64 does in a 74-byte signature line.
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

// The Base64 text of a whole file, decoded.
Result<std::string, std::string> decode_file_text(std::string_view base64, std::string_view what) {
  // The bound applies to the encoded text, so an oversized input is turned away before any
  // decoding work.
  if (base64.size() > kMaxEncodedFileBytes) return fail(std::string(what) + "가 너무 김");
  auto bytes = kelvro_base::base64_decode(base64);
  if (!bytes) return fail(std::string(what) + "가 표준 Base64가 아님");
  return std::string(kelvro_base::as_text(*bytes));
}

bool verify(std::string_view message, const std::array<std::uint8_t, 64>& signature,
            const std::array<std::uint8_t, 32>& key) {
  std::uint8_t sig[64];
  std::uint8_t pk[32];
  std::memcpy(sig, signature.data(), sizeof sig);
  std::memcpy(pk, key.data(), sizeof pk);
  return kelvro_base::ed25519_verify_strict(message, sig, pk);
}

}  // namespace

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 2) return fail(std::string("minisign 공개키 파일은 두 줄이어야 함"));
  if (auto ok = check_comment(lines[0], kUntrustedPrefix, "공개키 첫"); !ok)
    return fail(ok.error());
  // 2 tag bytes + 8 of key id + 32 of key make 42, hence the copy offsets 2 and 10 below.
  auto bytes = decode_exact(lines[1], 42);
  if (!bytes) return fail(std::string("공개키 줄이 42바이트의 표준 Base64가 아님"));
  // A key carries the tag "Ed" although accepted signatures carry "ED", so the two tags must not
  // be compared with each other.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail(std::string("공개키 알고리즘이 Ed25519(\"Ed\")가 아님"));
  MinisignPublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Result<MinisignPublicKey, std::string> parse_updater_key(std::string_view base64) {
  auto text = decode_file_text(base64, "업데이트 공개키");
  if (!text) return fail(text.error());
  return parse_minisign_public_key(*text);
}

Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 4) return fail(std::string("minisign 서명 파일은 네 줄이어야 함"));
  if (auto ok = check_comment(lines[0], kUntrustedPrefix, "서명 첫"); !ok) return fail(ok.error());
  // 2 + 8 + 64 = 74 bytes. The algorithm is stored unjudged, so a legacy signature parses and is
  // refused only at verification, with its own message.
  auto sig = decode_exact(lines[1], 74);
  if (!sig) return fail(std::string("서명 줄이 74바이트의 표준 Base64가 아님"));
  if (auto ok = check_comment(lines[2], kTrustedPrefix, "서명 셋째"); !ok) return fail(ok.error());
  auto global = decode_exact(lines[3], 64);
  if (!global) return fail(std::string("전역 서명 줄이 64바이트의 표준 Base64가 아님"));
  MinisignSignature out;
  copy_into(out.algorithm, *sig, 0);
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  // The global signature covers these exact bytes, so they are not trimmed or normalized. The copy
  // is needed because the line is a view, and parse_update_signature passes in a local string.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(out.global_signature, *global, 0);
  return out;
}

Result<MinisignSignature, std::string> parse_update_signature(std::string_view base64) {
  auto text = decode_file_text(base64, "업데이트 서명");
  if (!text) return fail(text.error());
  return parse_minisign_signature(*text);
}

Status<std::string> check_usable_key(const MinisignPublicKey& key) {
  if (!kelvro_base::crypto_ready()) return fail(std::string("libsodium 초기화 실패"));
  // Parsing takes any 32 bytes as a key, so this is the first look at the key's value.
  if (crypto_core_ed25519_is_valid_point(key.key.data()) != 1)
    return fail(std::string("공개키가 쓸 수 있는 Ed25519 점이 아님(자리표시자?)"));
  return {};
}

Result<std::array<std::uint8_t, 64>, std::string> blake2b512_of_fd(int fd) {
  if (!kelvro_base::crypto_ready()) return fail(std::string("libsodium 초기화 실패"));
  crypto_generichash_state st;
  // A null key of length 0 selects the unkeyed hash. The length 64 given here must equal the one
  // passed to the final call.
  crypto_generichash_init(&st, nullptr, 0, 64);
  std::vector<unsigned char> buf(1 << 16);
  off_t offset = 0;
  for (;;) {
    // Reading at an explicit offset hashes from byte 0 even when the descriptor has just been
    // written and stands at its end.
    const ssize_t got = ::pread(fd, buf.data(), buf.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("파일을 읽을 수 없음: ") + std::strerror(errno));
    }
    if (got == 0) break;
    crypto_generichash_update(&st, buf.data(), static_cast<unsigned long long>(got));
    // Advancing by what was read allows for short reads: 70000 bytes may come as 65536, then 4464,
    // then 0, which ends the loop.
    offset += got;
  }
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&st, digest.data(), digest.size());
  return digest;
}

namespace {

Status<std::string> check_algorithm_and_key_id(const MinisignSignature& sig,
                                               const MinisignPublicKey& key) {
  if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd')
    return fail(std::string("이전 방식(\"Ed\", 사전 해시 없음) 서명은 받지 않음"));
  if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D')
    return fail(std::string("알 수 없는 서명 알고리즘"));
  // The id only tells which key is meant, and a match proves nothing by itself. Comparing it first
  // gives a wrong key a clearer message than a failed signature would.
  if (sig.key_id != key.key_id) return fail(std::string("서명의 키 ID가 업데이트 공개키와 다름"));
  return {};
}

// The global signature binds the trusted comment to this very signature,
// so the comment cannot be swapped or edited.
Status<std::string> check_global_signature(const MinisignSignature& sig,
                                           const MinisignPublicKey& key) {
  // The length is passed explicitly because signature bytes may include zeros. With a 20-byte
  // comment the signed message is 84 bytes.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()),
                             sig.signature.size());
  global_message += sig.trusted_comment;
  if (!verify(global_message, sig.global_signature, key.key))
    return fail(std::string("신뢰 주석의 전역 서명이 맞지 않음"));
  return {};
}

}  // namespace

Status<std::string> verify_trusted_comment(const MinisignSignature& sig,
                                           const MinisignPublicKey& key) {
  if (!kelvro_base::crypto_ready()) return fail(std::string("libsodium 초기화 실패"));
  if (auto ok = check_algorithm_and_key_id(sig, key); !ok) return ok;
  return check_global_signature(sig, key);
}

Status<std::string> verify_minisign_digest(const std::array<std::uint8_t, 64>& digest,
                                           const MinisignSignature& sig,
                                           const MinisignPublicKey& key) {
  // Unlike its siblings, this does not call crypto_ready; both ways of making a digest in this
  // file have already done so.
  if (auto ok = check_algorithm_and_key_id(sig, key); !ok) return ok;
  const std::string_view hashed(reinterpret_cast<const char*>(digest.data()), digest.size());
  // This signature covers the content only, so the comment still needs the global check that
  // follows.
  if (!verify(hashed, sig.signature, key.key)) return fail(std::string("서명이 맞지 않음"));
  return check_global_signature(sig, key);
}

Status<std::string> verify_minisign(std::string_view content, const MinisignSignature& sig,
                                    const MinisignPublicKey& key) {
  if (!kelvro_base::crypto_ready()) return fail(std::string("libsodium 초기화 실패"));
  std::array<std::uint8_t, 64> digest{};
  // Same length and no key as in blake2b512_of_fd, so equal content gives an equal digest by
  // either route.
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                     nullptr, 0);
  return verify_minisign_digest(digest, sig, key);
}

}  // namespace kelvro_update
