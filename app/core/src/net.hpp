// The computer's public address as the product web site sees it, so that the
// user can add it to the exchange key's IP whitelist.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/src/http.hpp"
#include "base/src/result.hpp"

namespace kelvro_core::net {

// An IPv4 or IPv6 address; `bytes` holds it in network order (IPv4 in the
// first four bytes, the rest zero).
struct IpAddress {
  bool is_ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};

  // Dotted decimal for IPv4. For IPv6 the form of RFC 5952: lower case, no
  // leading zeros, the longest run of two or more zero groups (the first on
  // a tie) written "::", and an IPv4-mapped address (::ffff:0:0/96) with its
  // last 32 bits in dotted decimal.
  std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// One address in its textual form, nothing around it: dotted decimal with
// exactly four parts of 0 to 255 and no leading zeros, or IPv6 groups of one
// to four hex digits with at most one "::" and optionally a dotted IPv4 tail.
// No port, brackets, zone, prefix or white space.
std::optional<IpAddress> parse_ip_address(std::string_view text);

class PublicIpError {
 public:
  // In the order of the alternatives of `Cause`.
  enum class Kind {
    ClientInit,   // "HTTP 클라이언트 초기화 실패: {error}"
    Transport,    // "전송 실패: {error}"
    Status,       // "서버 응답 HTTP {status}"
    BadResponse,  // "응답 형식 오류 — IP가 아님"
  };
  struct ClientInit {
    std::string error;
    friend bool operator==(const ClientInit&, const ClientInit&) = default;
  };
  struct Transport {
    std::string error;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  struct Status {
    std::uint16_t status = 0;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct BadResponse {
    friend bool operator==(const BadResponse&, const BadResponse&) = default;
  };
  using Cause = std::variant<ClientInit, Transport, Status, BadResponse>;

  static PublicIpError client_init(std::string error) {
    return PublicIpError(ClientInit{std::move(error)});
  }
  static PublicIpError transport(std::string error) {
    return PublicIpError(Transport{std::move(error)});
  }
  static PublicIpError status(std::uint16_t code) { return PublicIpError(Status{code}); }
  static PublicIpError bad_response() { return PublicIpError(BadResponse{}); }

  Kind kind() const { return static_cast<Kind>(cause_.index()); }
  const Cause& cause() const { return cause_; }
  template <class E>
  const E* as() const {
    return std::get_if<E>(&cause_);
  }

  std::string display() const;
  friend bool operator==(const PublicIpError&, const PublicIpError&) = default;

 private:
  explicit PublicIpError(Cause cause) : cause_(std::move(cause)) {}
  Cause cause_;
};

// Whole-request time-out of the lookup: connecting, sending and reading the
// whole body.
inline constexpr std::chrono::milliseconds kPublicIpTimeout{8000};

// The body of "/api/myip": a JSON object whose "ip" member (exactly one, a
// string) is an address, white space around it allowed; other members are
// ignored. Anything else is BadResponse.
kelvro_base::Result<IpAddress, PublicIpError> parse_public_ip_body(std::string_view body);

// One GET of "{base_url}/api/myip" (every trailing "/" of base_url removed)
// without extra headers. No answer: Transport; a status outside 2xx: Status,
// the body not looked at; a body that cannot be read or parsed: BadResponse.
// The client's own rules (https, or http to loopback only) apply: a refused
// URL is Transport.
kelvro_base::Result<IpAddress, PublicIpError> fetch_public_ip(
    kelvro_base::HttpClient& http, std::string_view base_url,
    std::chrono::milliseconds timeout = kPublicIpTimeout);

// The same over a new libcurl client; ClientInit when it cannot be made.
kelvro_base::Result<IpAddress, PublicIpError> fetch_public_ip(std::string_view base_url);

}  // namespace kelvro_core::net
