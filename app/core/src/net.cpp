/*
 * Asks a web endpoint which public IP address this machine appears under and turns the JSON answer
 * into a binary address or a typed error. Address text is split on whether it holds a colon: IPv4
 * goes through one strict decimal reader, which IPv6 reuses for a dotted tail, and both end in the
 * same 16-byte form. The fetch builds the URL, sends one GET, judges the status first and hands
 * only a 2xx body to the parser. No state is kept between calls.
 */
#include "app/core/src/net.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "base/src/json.hpp"
#include "base/src/utf8.hpp"

namespace kelvro_core::net {

using kelvro_base::fail;

namespace {

// The longest text an address can have: eight groups with a dotted tail,
// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
constexpr std::size_t kMaxAddressText = 45;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit, so the result must be tested before it is
// used.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four dotted parts. "1.2.3" leaves the loop with `part` at 3 and is refused after
// it, while "1.2.3.4." steps over its last dot and fails the `part == 4` test, which also keeps
// `out[part++]` inside the array.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    if (part == 4) return std::nullopt;
    std::size_t start = i;
    unsigned value = 0;
    // At most three digits are taken, so `value` cannot pass 999 or overflow. In "1234" the fourth
    // digit is left over and fails the test for a dot below.
    while (i < s.size() && is_digit(s[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    // "010" would be read as octal by some parsers and decimal by others; an
    // address that means two things is no address.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  if (part != 4) return std::nullopt;
  return out;
}

// The groups of one side of "::" (or of the whole address when there is
// none), appended to `out`. Only the last piece of the address may be a
// dotted IPv4 tail, worth two groups.
bool parse_groups(std::string_view seg, bool dotted_tail_allowed, std::vector<std::uint16_t>& out) {
  if (seg.empty()) return true;
  while (true) {
    std::size_t colon = seg.find(':');
    std::string_view piece = seg.substr(0, colon);
    bool last = colon == std::string_view::npos;
    if (piece.find('.') != std::string_view::npos) {
      if (!last || !dotted_tail_allowed) return false;
      auto v4 = parse_ipv4(piece);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
    } else {
      // An empty piece comes from a stray colon, as in "1:", where the loop comes round with
      // nothing left in `seg`. The limit of four digits keeps `value` within 16 bits.
      if (piece.empty() || piece.size() > 4) return false;
      unsigned value = 0;
      for (char c : piece) {
        int h = hex_value(c);
        if (h < 0) return false;
        value = value * 16 + static_cast<unsigned>(h);
      }
      out.push_back(static_cast<std::uint16_t>(value));
    }
    if (out.size() > 8) return false;
    if (last) return true;
    seg.remove_prefix(colon + 1);
  }
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    std::string_view before = s.substr(0, gap);
    std::string_view after = s.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!parse_groups(before, false, head) || !parse_groups(after, true, tail)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
  for (std::size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
  return groups;
}

std::string base_without_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  IpAddress addr;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parse_ipv4(text);
    if (!v4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) addr.bytes[i] = (*v4)[i];
    return addr;
  }
  auto v6 = parse_ipv6(text);
  if (!v6) return std::nullopt;
  addr.is_ipv6 = true;
  for (std::size_t i = 0; i < 8; ++i) {
    addr.bytes[2 * i] = static_cast<std::uint8_t>((*v6)[i] >> 8);
    addr.bytes[2 * i + 1] = static_cast<std::uint8_t>((*v6)[i] & 0xFF);
  }
  return addr;
}

std::string IpAddress::text() const {
  char buf[64];
  if (!is_ipv6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return buf;
  }
  // Index 8 is one the output loop never reaches, so without a long enough run nothing is
  // compressed. The strict `>` below keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs
  // of two at 2 and 5, `best` stays 2 and the text is "2001:db8::1:0:0:1".
  std::size_t best = 8;
  std::size_t best_len = 1;  // a single zero group is never compressed
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own `++i` this skips exactly `best_len` groups.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string PublicIpError::display() const {
  // std::visit needs a matching call for every alternative of `Cause`, so a new alternative also
  // needs its text here.
  struct Text {
    std::string operator()(const ClientInit& e) const {
      return "HTTP 클라이언트 초기화 실패: " + e.error;
    }
    std::string operator()(const Transport& e) const { return "전송 실패: " + e.error; }
    std::string operator()(const Status& e) const {
      return "서버 응답 HTTP " + std::to_string(e.status);
    }
    std::string operator()(const BadResponse&) const { return "응답 형식 오류 — IP가 아님"; }
  };
  return std::visit(Text{}, cause_);
}

kelvro_base::Result<IpAddress, PublicIpError> parse_public_ip_body(std::string_view body) {
  // The strict reader also refuses a repeated "ip": which of two addresses the
  // server meant cannot be told.
  auto json = kelvro_base::parse_json(body);
  if (!json || !json->is_object()) return fail(PublicIpError::bad_response());
  auto ip = json->find("ip");
  if (ip == json->end() || !ip->is_string()) return fail(PublicIpError::bad_response());
  // White space has to go first, because parse_ip_address refuses it.
  auto addr = parse_ip_address(kelvro_base::trim_white_space(ip->get_ref<const std::string&>()));
  if (!addr) return fail(PublicIpError::bad_response());
  return *addr;
}

kelvro_base::Result<IpAddress, PublicIpError> fetch_public_ip(kelvro_base::HttpClient& http,
                                                              std::string_view base_url,
                                                              std::chrono::milliseconds timeout) {
  kelvro_base::HttpRequest req;
  req.method = "GET";
  req.url = base_without_trailing_slashes(base_url) + "/api/myip";
  req.timeout = timeout;
  auto resp = http.send(req);
  if (!resp) {
    // The status line arrived and only the body failed (cut off, too large,
    // out of time): the status still decides first, and an accepted answer
    // whose body could not be read is a bad answer, not a lost request.
    std::uint16_t status = resp.error().status;
    // Status 0 means that no status line arrived.
    if (status == 0) return fail(PublicIpError::transport(resp.error().message));
    if (status < 200 || status > 299) return fail(PublicIpError::status(status));
    return fail(PublicIpError::bad_response());
  }
  if (resp->status < 200 || resp->status > 299) return fail(PublicIpError::status(resp->status));
  return parse_public_ip_body(resp->body);
}

kelvro_base::Result<IpAddress, PublicIpError> fetch_public_ip(std::string_view base_url) {
  std::unique_ptr<kelvro_base::HttpClient> http;
  try {
    // Only the construction is inside the try, so ClientInit stands for a client that could not be
    // made and not for a failed request. The pointer lets the client outlive the block.
    http = std::make_unique<kelvro_base::CurlHttpClient>();
  } catch (const std::exception& e) {
    return fail(PublicIpError::client_init(e.what()));
  }
  return fetch_public_ip(*http, base_url);
}

}  // namespace kelvro_core::net
