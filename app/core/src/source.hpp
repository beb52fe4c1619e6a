// The signal source: fetches a strategy's latest signed artifact, and
// backtest curves for display, from the signal server with a bearer token.
//
// A token refused with 401 or 403 is renewed once through the token endpoint
// (when a refresher is attached) and the request repeated once. Nothing is
// verified here: the artifact is handed on as received (payload bytes and a
// 64-byte signature) for the artifact verification to judge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/src/oauth.hpp"
#include "artifact/src/schema.hpp"
#include "base/src/http.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"

namespace kelvro_core {

enum class SourceErrorKind {
  Unavailable,     // detail: what went wrong
  Denied,          // status: 401 or 403
  ReauthRequired,  // the refresh token was refused; sign in again
};

struct SourceError {
  SourceErrorKind kind = SourceErrorKind::Unavailable;
  std::string detail;
  std::uint16_t status = 0;

  static SourceError unavailable(std::string detail) {
    return {SourceErrorKind::Unavailable, std::move(detail), 0};
  }
  static SourceError denied(std::uint16_t status) { return {SourceErrorKind::Denied, {}, status}; }
  static SourceError reauth_required() { return {SourceErrorKind::ReauthRequired, {}, 0}; }

  // The fixed Korean text shown to the user.
  std::string display() const;
  friend bool operator==(const SourceError&, const SourceError&) = default;
};

// The envelope of a signed document: {"payload_b64": .., "signature_b64": ..}
// (both standard Base64 with canonical padding); other members are ignored.
struct SignedPayloadBody {
  std::string payload_b64;
  std::string signature_b64;
  // The error is the JSON reader's text.
  static kelvro_base::Result<SignedPayloadBody, std::string> parse(std::string_view text);
};

// Decodes an envelope's text into an artifact, with the detail texts of
// Unavailable on failure (used by fetch_signed; public for tools and fuzzing).
kelvro_base::Result<kelvro_artifact::UnverifiedArtifact, SourceError> decode_envelope(
    std::string_view text);

struct BacktestCurvePoint {
  kelvro_base::CalendarDate as_of;
  std::string equity;  // passed on exactly as the server sent it
};

// {"strategy_id": .., "points": [{"as_of": "YYYY-MM-DD", "equity": ".."}, ..]};
// other members are ignored.
struct BacktestCurveResponse {
  std::string strategy_id;
  std::vector<BacktestCurvePoint> points;  // in server order
  static kelvro_base::Result<BacktestCurveResponse, std::string> parse(std::string_view text);
};

// What the engine calls. none = the server has no artifact for the strategy.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
  virtual kelvro_base::Result<std::optional<kelvro_artifact::UnverifiedArtifact>, SourceError>
  fetch_artifact() = 0;
  // The strategy whose artifacts fetch_artifact asks for; the user changes
  // it between cycles.
  virtual void set_strategy_id(std::string strategy_id) = 0;
  virtual std::string strategy_id() const = 0;
};

// Renews a refused access token. The callback receives every new pair (the
// shell stores it); its outcome is not looked at.
struct TokenRefresher {
  std::string base_url;  // the server URL; "/oauth/token" is appended
  kelvro_base::SecretString refresh_token;
  std::function<void(const TokenPair&)> on_refresh;
};

// Whole-request time-out of every signal server request.
inline constexpr std::chrono::milliseconds kSourceTimeout{15000};

class HttpSource final : public SignalSource {
 public:
  // The production source over libcurl with the 15-second time-out. No
  // request is made. Fails with Unavailable "HTTP 클라이언트 생성 실패: .."
  // when the client cannot be built.
  static kelvro_base::Result<HttpSource, SourceError> create(std::string base_url,
                                                             kelvro_base::SecretString access_token,
                                                             std::string strategy_id);
  // With an injected transport (tests, tools). Trailing "/" of base_url are
  // removed.
  HttpSource(std::string base_url, kelvro_base::SecretString access_token, std::string strategy_id,
             std::shared_ptr<kelvro_base::HttpClient> http,
             std::chrono::milliseconds timeout = kSourceTimeout);

  HttpSource(HttpSource&&) noexcept = default;
  HttpSource& operator=(HttpSource&&) noexcept = default;

  // Attaches a refresher, replacing any previous one.
  HttpSource with_refresher(TokenRefresher refresher) &&;
  void set_refresher(TokenRefresher refresher);
  bool has_refresher() const { return refresher_.has_value(); }

  // The shell replaces the strategy between cycles.
  void set_strategy_id(std::string strategy_id) override { strategy_id_ = std::move(strategy_id); }
  std::string strategy_id() const override { return strategy_id_; }
  const std::string& base_url() const { return base_url_; }

  // "/v1/artifact/latest?strategy_id={id}" (id as it is). An id that is not
  // non-empty ASCII letters, digits and "_" is refused before any request.
  kelvro_base::Result<std::optional<kelvro_artifact::UnverifiedArtifact>, SourceError>
  fetch_artifact() override;

  // "/v1/backtest/curve?strategy_id={id}"; the id must be non-empty ASCII
  // letters, digits and "_" (checked before any request).
  kelvro_base::Result<std::optional<BacktestCurveResponse>, SourceError> fetch_backtest_curve(
      std::string_view strategy_id);

  // GET base_url + path with the bearer token; 2xx gives the body, 404 none,
  // 401/403 Denied (after one refresh-and-repeat when a refresher is
  // attached), anything else Unavailable "HTTP {status}".
  kelvro_base::Result<std::optional<std::string>, SourceError> fetch_body(std::string_view path);
  // fetch_body, then the envelope decoded into an unverified artifact.
  kelvro_base::Result<std::optional<kelvro_artifact::UnverifiedArtifact>, SourceError> fetch_signed(
      std::string_view path);

 private:
  // One answer: its status, and its body or why the body could not be read.
  struct Reply {
    std::uint16_t status = 0;
    kelvro_base::Result<std::string, std::string> body;
  };
  // GET with the bearer token. Fails only when no status arrived.
  kelvro_base::Result<Reply, SourceError> get(const std::string& url);

  std::string base_url_;
  kelvro_base::SecretString access_token_;
  std::string strategy_id_;
  std::optional<TokenRefresher> refresher_;
  std::shared_ptr<kelvro_base::HttpClient> http_;
  std::chrono::milliseconds timeout_;
};

// True for a non-empty id of ASCII letters, digits and "_".
bool is_valid_strategy_id(std::string_view id);

}  // namespace kelvro_core
