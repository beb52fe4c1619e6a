// What a host sends for one of the UI's files: its bytes, its type and the
// headers that go with them. The window's custom scheme and the loopback
// bridge both answer with page_response, so a page gets the same bytes
// under the same policy in either host; the hosts differ only in where the
// page may connect to (the window: nowhere; the bridge: its own origin,
// which carries the commands).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvro_pages {

// The connect-src of each host.
inline constexpr std::string_view kWindowConnectSrc = "'none'";
inline constexpr std::string_view kBridgeConnectSrc = "'self'";

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

struct PageResponse {
  std::string body;
  // The Content-Type to send ("text/html; charset=utf-8", ...).
  std::string content_type;
  // Every other header to send: the Content-Security-Policy first, then
  // security_headers().
  std::vector<Header> headers;
};

// The headers every answer of a host carries, a page or not (an error, a
// command's result): no type sniffing, no referrer, no caching, no reading
// from another origin and no framing.
std::vector<Header> security_headers();

// The Content-Security-Policy for a served file. It allows nothing beyond
// the page's own files, data: images, connections to `connect_src` and,
// for an HTML page, the inline <script> and <style> blocks it carries, each
// by the SHA-256 of its exact text (inline_block_hashes).
std::string content_security_policy(std::string_view mime_type, std::string_view body,
                                    std::string_view connect_src);

// The file at `path` inside the ui/ folder ("" and "/" are index.html; a
// leading "/" is allowed) with its headers; none when ui_asset has no such
// file.
std::optional<PageResponse> page_response(std::string_view path, std::string_view connect_src);

}  // namespace kelvro_pages
