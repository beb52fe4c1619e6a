/*
 * Turns a request path into a full response: the asset's bytes, its MIME type and the security
 * headers. The MIME type also decides whether the body is scanned for inline blocks, whose hashes
 * join the content policy.
 */
#include "app/pages/src/page.hpp"

#include <utility>

#include "app/pages/src/ui_assets.hpp"

namespace kelvro_pages {

namespace {

// Every directive the pages may use is named, so none falls back to a
// looser default.
constexpr std::string_view kScriptSrc = "script-src 'self'";
constexpr std::string_view kStyleSrc = "style-src 'self'";
constexpr std::string_view kImageAndFontSrc = "img-src 'self' data:; font-src 'self'";
constexpr std::string_view kPolicyRest =
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

std::vector<Header> security_headers() {
  return {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"X-Frame-Options", "DENY"},
  };
}

// connect_src is inserted verbatim, so it must already be a valid source list, such as 'none' or
// 'self'.
std::string content_security_policy(std::string_view mime_type, std::string_view body,
                                    std::string_view connect_src) {
  std::string script(kScriptSrc);
  std::string style(kStyleSrc);
  // Comparing nine characters also accepts "text/html; charset=utf-8"; a shorter type simply fails
  // to match.
  if (mime_type.substr(0, 9) == "text/html") {
    for (const auto& h : inline_block_hashes(body, "script")) script += " " + h;
    for (const auto& h : inline_block_hashes(body, "style")) style += " " + h;
  }
  return "default-src 'none'; " + script + "; " + style + "; " + std::string(kImageAndFontSrc) +
         "; connect-src " + std::string(connect_src) + "; " + std::string(kPolicyRest);
}

std::optional<PageResponse> page_response(std::string_view path, std::string_view connect_src) {
  // Only an empty path or "/" maps to the index; others reach the lookup unchanged, and an unknown
  // one gives nullopt.
  if (path.empty() || path == "/") path = "index.html";
  auto body = ui_asset(path);
  if (!body) return std::nullopt;
  PageResponse out;
  out.content_type = ui_mime_type(path);
  // The policy hashes the body, so this must come before the body is moved out below.
  out.headers.push_back(
      {"Content-Security-Policy", content_security_policy(out.content_type, *body, connect_src)});
  for (auto& h : security_headers()) out.headers.push_back(std::move(h));
  out.body = std::move(*body);
  return out;
}

}  // namespace kelvro_pages
