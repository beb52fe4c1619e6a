// Browser sign-in to the signal service: OAuth 2.0 authorization code with
// PKCE (S256) and a loopback redirect to 127.0.0.1, plus the token endpoint
// calls that exchange a code and renew a refused access token.
//
// Nothing here throws; every failure is an OauthClientError. The loopback
// listener handles exactly one connection and is closed on every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/http.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"

namespace kelvro_core {

// The token endpoint's answer. expires_in is carried but unused: renewal
// happens only when a request is refused.
struct TokenPair {
  kelvro_base::SecretString access_token;
  kelvro_base::SecretString refresh_token;
  std::uint64_t expires_in = 0;
};

enum class OauthClientErrorKind {
  Bind,           // detail: the operating-system error
  Timeout,        // no callback before the deadline
  BadCallback,    // the request line could not be read or was empty
  StateMismatch,  // state absent or different
  MissingCode,    // right state, no code
  Http,           // detail: the HTTP client's error
  Status,         // status: the token endpoint's HTTP status
  Json,           // detail: the JSON parser's error
};

struct OauthClientError {
  OauthClientErrorKind kind = OauthClientErrorKind::BadCallback;
  std::string detail;
  std::uint16_t status = 0;

  static OauthClientError bind(std::string e) {
    return {OauthClientErrorKind::Bind, std::move(e), 0};
  }
  static OauthClientError timeout() { return {OauthClientErrorKind::Timeout, {}, 0}; }
  static OauthClientError bad_callback() { return {OauthClientErrorKind::BadCallback, {}, 0}; }
  static OauthClientError state_mismatch() { return {OauthClientErrorKind::StateMismatch, {}, 0}; }
  static OauthClientError missing_code() { return {OauthClientErrorKind::MissingCode, {}, 0}; }
  static OauthClientError http(std::string e) {
    return {OauthClientErrorKind::Http, std::move(e), 0};
  }
  static OauthClientError bad_status(std::uint16_t s) {
    return {OauthClientErrorKind::Status, {}, s};
  }
  static OauthClientError json(std::string e) {
    return {OauthClientErrorKind::Json, std::move(e), 0};
  }

  // The fixed Korean text shown to the user.
  std::string display() const;
  friend bool operator==(const OauthClientError&, const OauthClientError&) = default;
};

// PKCE material of one sign-in attempt.
struct Pkce {
  std::string verifier;   // 48 random bytes, base64url without padding (64 chars)
  std::string challenge;  // base64url(SHA-256(verifier)) without padding (43 chars)
  std::string state;      // 16 random bytes, base64url without padding (22 chars)

  // Fresh values from the operating system's random source.
  static Pkce generate();
  // The S256 challenge of a verifier.
  static std::string challenge_of(std::string_view verifier);
};

// Whole-request time-out of every token endpoint call.
inline constexpr std::chrono::milliseconds kTokenTimeout{15000};

// Binds 127.0.0.1:0, reads the assigned port, closes the listener.
kelvro_base::Result<std::uint16_t, OauthClientError> pick_free_port();

// Percent-encodes every byte except ASCII letters, digits and "-._~";
// hexadecimal digits are upper case.
std::string urlencode(std::string_view text);

// "{base}/oauth/authorize?redirect_uri=..&code_challenge=..&state=.." with
// every trailing "/" of base_url removed and the three values percent-encoded.
std::string build_authorize_url(std::string_view base_url, std::string_view redirect_uri,
                                const Pkce& pkce);

// The success and failure pages the listener answers with.
extern const std::string_view kCallbackSuccessPage;
extern const std::string_view kCallbackFailurePage;

// Parsed pieces of one callback request line.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
};

// The request target (second whitespace-separated word) of a request line,
// or "" when there is none.
std::string_view request_target(std::string_view request_line);
// The first value named `name` in a query string ("a=1&b=2"): "+" becomes a
// space, "%XX" with two hexadecimal digits becomes that byte, any other "%"
// stays; decoded bytes that are not valid UTF-8 give "". Pairs without "="
// are skipped; names are compared undecoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);
// code and state from a request line ("GET /callback?code=..&state=.. HTTP/1.1").
CallbackQuery parse_callback_line(std::string_view request_line);

struct ListenOptions {
  std::chrono::milliseconds poll_interval{50};
  std::chrono::milliseconds read_timeout{5000};
  // Called once the listener is bound, before the first accept (tests use it
  // to connect only after the port is open).
  std::function<void()> on_listening;
};

// Waits on 127.0.0.1:{port} for one callback connection until `timeout`
// has passed; returns the authorization code of a callback carrying the
// expected state. The listener is closed before returning, in every case.
// The code is a credential: it is handed over in a wiping holder and the
// request line it came in is zeroed.
kelvro_base::Result<kelvro_base::SecretString, OauthClientError> listen_for_code(
    std::uint16_t port, std::string_view expected_state, std::chrono::milliseconds timeout,
    const ListenOptions& options = {});

// The error text of a token answer that is not JSON. Fixed: the answer
// carries tokens, and the JSON reader's own message quotes its input.
inline constexpr std::string_view kTokenNotJsonText = "JSON 형식이 아님";

// Parses the token endpoint's JSON answer. The error names what is wrong
// (kTokenNotJsonText, a missing or mistyped member) and never quotes the
// answer.
kelvro_base::Result<TokenPair, std::string> parse_token_pair(std::string_view text);

// POSTs `members` as one JSON object (members in name order, Content-Type
// application/json) to "{base}/oauth/token" and reads the TokenPair.
// The member values are wiped from memory after the request.
kelvro_base::Result<TokenPair, OauthClientError> post_token(
    kelvro_base::HttpClient& http, std::string_view base_url,
    const std::map<std::string, kelvro_base::SecretString>& members,
    std::chrono::milliseconds timeout = kTokenTimeout);

// grant_type=authorization_code with code, code_verifier and redirect_uri.
kelvro_base::Result<TokenPair, OauthClientError> exchange_code(
    std::string_view base_url, const kelvro_base::SecretString& code, std::string_view verifier,
    std::string_view redirect_uri);
kelvro_base::Result<TokenPair, OauthClientError> exchange_code(
    kelvro_base::HttpClient& http, std::string_view base_url, const kelvro_base::SecretString& code,
    std::string_view verifier, std::string_view redirect_uri,
    std::chrono::milliseconds timeout = kTokenTimeout);

// grant_type=refresh_token with refresh_token.
kelvro_base::Result<TokenPair, OauthClientError> refresh(
    std::string_view base_url, const kelvro_base::SecretString& refresh_token);
kelvro_base::Result<TokenPair, OauthClientError> refresh(
    kelvro_base::HttpClient& http, std::string_view base_url,
    const kelvro_base::SecretString& refresh_token,
    std::chrono::milliseconds timeout = kTokenTimeout);

}  // namespace kelvro_core
