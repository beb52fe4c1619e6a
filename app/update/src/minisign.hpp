// Minisign public keys and signatures, as the release tooling writes them,
// and their verification with libsodium.
//
// A public key file is two lines: "untrusted comment: ..." and the Base64 of
// "Ed" + key id (8 bytes) + Ed25519 public key (32 bytes). A signature file
// is four lines: "untrusted comment: ...", the Base64 of algorithm (2 bytes)
// + key id (8 bytes) + Ed25519 signature (64 bytes), "trusted comment: ..."
// and the Base64 of the global signature, an Ed25519 signature over the
// 64 signature bytes followed by the trusted comment's text.
//
// Only the prehashed algorithm "ED" (the signature is over the BLAKE2b-512
// digest of the file) is accepted; the legacy "Ed" (over the raw file) is
// refused, so every release must be signed the current way.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace kelvro_update {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
  friend bool operator==(const MinisignPublicKey&, const MinisignPublicKey&) = default;
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // 'E','D' or the legacy 'E','d'
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
  friend bool operator==(const MinisignSignature&, const MinisignSignature&) = default;
};

// Parsing errors are short Korean texts naming what is wrong; they never
// quote the input.

// The text of a public key file. Line ends may be "\n" or "\r\n"; a final
// line end is optional.
kelvro_base::Result<MinisignPublicKey, std::string> parse_minisign_public_key(
    std::string_view file_text);

// The updater key as configured: the standard Base64 (padded) of a whole
// public key file (152 characters for the file minisign writes).
kelvro_base::Result<MinisignPublicKey, std::string> parse_updater_key(std::string_view base64);

// The text of a signature file.
kelvro_base::Result<MinisignSignature, std::string> parse_minisign_signature(
    std::string_view file_text);

// A signature as an update description carries it: the standard Base64 of
// the whole signature file.
kelvro_base::Result<MinisignSignature, std::string> parse_update_signature(std::string_view base64);

// Whether the key can verify anything: its point must be a valid Ed25519
// point of the main subgroup (a zero or small-order key is a placeholder or
// a mistake, never a release key).
kelvro_base::Status<std::string> check_usable_key(const MinisignPublicKey& key);

// BLAKE2b-512 of everything an open file holds, read in pieces from its
// start (the file offset is not used).
kelvro_base::Result<std::array<std::uint8_t, 64>, std::string> blake2b512_of_fd(int fd);

// Whether the trusted comment is the key holder's: the algorithm must be
// "ED", the key ids must match and the global signature (over the signature
// and the comment) must verify under the key. Needs no content, so what the
// comment says can be checked before anything is downloaded.
kelvro_base::Status<std::string> verify_trusted_comment(const MinisignSignature& sig,
                                                        const MinisignPublicKey& key);

// Checks a signature over content whose BLAKE2b-512 digest is given: the
// algorithm must be "ED", the key ids must match, and both the signature
// and the global signature must verify under the key.
kelvro_base::Status<std::string> verify_minisign_digest(const std::array<std::uint8_t, 64>& digest,
                                                        const MinisignSignature& sig,
                                                        const MinisignPublicKey& key);

// The same over content in memory.
kelvro_base::Status<std::string> verify_minisign(std::string_view content,
                                                 const MinisignSignature& sig,
                                                 const MinisignPublicKey& key);

}  // namespace kelvro_update
