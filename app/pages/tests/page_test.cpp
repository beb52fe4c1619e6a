// The answer both hosts send for a UI file: the same bytes and the same
// headers, only the connect source differing.
#include "app/pages/src/page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pages/src/ui_assets.hpp"
#include "base/src/crypto.hpp"

namespace {

using kelvro_pages::content_security_policy;
using kelvro_pages::Header;
using kelvro_pages::inline_block_hashes;
using kelvro_pages::page_response;

// Uses the same sha256 and base64_encode as the code under test, so an expectation built with it
// proves which text was hashed, not that the digest is right. The literal digests in
// AllowsExactlyTheInlineElementsOfThePage pin that down.
std::string hash_of(std::string_view text) {
  const auto d = kelvro_base::sha256(text);
  return "'sha256-" +
         kelvro_base::base64_encode(
             std::string(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

// The directives that stay the same whatever the file's type or body. They are compared as part of
// a whole string, so their order and separators count too.
std::string policy_tail(std::string_view connect_src) {
  return "img-src 'self' data:; font-src 'self'; connect-src " + std::string(connect_src) +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

TEST(PageResponse, EveryHostSendsTheSameHeadersButItsConnectSource) {
  struct Host {
    const char* name;
    std::string_view connect_src;
  };
  const Host hosts[] = {{"window", kelvro_pages::kWindowConnectSrc},
                        {"bridge", kelvro_pages::kBridgeConnectSrc}};
  for (const auto& host : hosts) {
    // "" and "/" have to be mapped to index.html by page_response itself, since ui_asset refuses
    // both.
    for (const char* path : {"index.html", "/index.html", "", "/", "report.js", "style.css"}) {
      SCOPED_TRACE(std::string(host.name) + " " + path);
      const auto page = page_response(path, host.connect_src);
      // An ASSERT, because the lines below dereference the optional.
      ASSERT_TRUE(page.has_value());
      const std::string file = std::string(path).empty() || std::string(path) == "/"
                                   ? "index.html"
                                   : std::string(path);
      EXPECT_EQ(page->body, *kelvro_pages::ui_asset(file));
      EXPECT_EQ(page->content_type, kelvro_pages::ui_mime_type(file));
      // The vectors are compared whole, names and values alike, so an extra, missing or reordered
      // header fails as well as a wrong value.
      const std::vector<Header> want = {
          {"Content-Security-Policy",
           content_security_policy(page->content_type, page->body, host.connect_src)},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Cache-Control", "no-store"},
          {"Cross-Origin-Resource-Policy", "same-origin"},
          {"X-Frame-Options", "DENY"},
      };
      EXPECT_EQ(page->headers, want);
      // The closing ";" makes the match cover the entire directive: a second source after the
      // expected one would break it.
      EXPECT_NE(page->headers.front().value.find("connect-src " + std::string(host.connect_src) +
                                                 ";"),
                std::string::npos);
    }
    EXPECT_FALSE(page_response("missing.html", host.connect_src).has_value());
    // This names a bundled file by a detour and is refused for its ".." segment, while
    // "icons/icon.png" is looked up below ui/ and so does not reach the icon, which lies beside
    // that folder.
    EXPECT_FALSE(page_response("../ui/index.html", host.connect_src).has_value());
    EXPECT_FALSE(page_response("icons/icon.png", host.connect_src).has_value());
  }
}

TEST(ContentSecurityPolicy, StrictWithThePagesOwnInlineBlocks) {
  for (const std::string_view connect : {std::string_view("'none'"), std::string_view("'self'")}) {
    SCOPED_TRACE(std::string(connect));
    // Markup inside a file that is not HTML adds no hash, even when it reads like a script block.
    EXPECT_EQ(content_security_policy("text/javascript; charset=utf-8", "<script>x()</script>",
                                      connect),
              "default-src 'none'; script-src 'self'; style-src 'self'; " + policy_tail(connect));
    // The style block comes first in the page but script-src first in the policy, which shows that
    // each hash goes to the directive of its own tag.
    EXPECT_EQ(content_security_policy("text/html; charset=utf-8",
                                      "<style>s{}</style><script>x()</script>", connect),
              "default-src 'none'; script-src 'self' " + hash_of("x()") + "; style-src 'self' " +
                  hash_of("s{}") + "; " + policy_tail(connect));
    // The type is given without a charset here, and a page with no inline blocks gets no hashes.
    EXPECT_EQ(content_security_policy("text/html", "<p></p>", connect),
              "default-src 'none'; script-src 'self'; style-src 'self'; " + policy_tail(connect));
    // The bundled page's own inline blocks are allowed, and nothing looser.
    const auto page = page_response("index.html", connect);
    ASSERT_TRUE(page.has_value());
    const std::string& csp = page->headers.front().value;
    // The loop shows only that the hashes of the page's scripts are present; the one after it
    // shows that no wildcard, web scheme or unsafe keyword came in beside them.
    for (const auto& h : inline_block_hashes(page->body, "script"))
      EXPECT_NE(csp.find(h), std::string::npos);
    for (const char* loose : {"unsafe-inline", "unsafe-eval", "*", "http"}) {
      EXPECT_EQ(csp.find(loose), std::string::npos) << loose;
    }
  }
}

// Runs small pages through content_security_policy and compares the complete script-src and
// style-src lists, so a hash too many fails like one too few.
TEST(ContentSecurityPolicy, AllowsExactlyTheInlineElementsOfThePage) {
  struct Case {
    std::string name;
    std::string html;
    std::string script_src;
    std::string style_src;
  };
  // The digests are literals, independent of the hashing code. The lower-case and the capital
  // script rows share one digest because their bodies are identical and the tags are not part of
  // the hashed text.
  const std::vector<Case> cases = {
      {"no inline elements", "<script src=\"report.js\"></script><p>x</p>", "'self'", "'self'"},
      {"one inline script beside linked ones",
       "<script src=\"report.js\"></script><script>\n  'use strict';\n  start();\n</script>"
       "<script src=\"explorer.js\"></script>",
       "'self' 'sha256-ShJ6WnkSzA95OJ5GdK/Xz/IdvPic5EnhAHsL7AEH+EA='", "'self'"},
      {"inline style", "<style>body{color:red}</style>", "'self'",
       "'self' 'sha256-FcQqt3aNlV7AZnGV4zkQRVeCeJOxbMPnQSx258L803E='"},
      {"an unclosed script allows nothing", "<script>alert(1)", "'self'", "'self'"},
      {"a tag that only begins like script", "<scripty>x</scripty>", "'self'", "'self'"},
      {"tags in capitals are the same elements", "<SCRIPT>\n  'use strict';\n  start();\n</SCRIPT>",
       "'self' 'sha256-ShJ6WnkSzA95OJ5GdK/Xz/IdvPic5EnhAHsL7AEH+EA='", "'self'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string policy =
        content_security_policy("text/html", c.html, kelvro_pages::kBridgeConnectSrc);
    // With the directive name in front and ";" behind, a row that expects only 'self' proves that
    // no hash was added.
    EXPECT_NE(policy.find("script-src " + c.script_src + ";"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src " + c.style_src + ";"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  }
}

}  // namespace
