/*
 * Fetches signed artifacts and backtest curves from the signal server and turns the JSON answers
 * into typed values. Both public fetches check the strategy id first, then go through fetch_body,
 * which sends the GET, renews a refused token at most once and maps the status to a body, none or
 * an error. The body then goes to decode_envelope or BacktestCurveResponse::parse. The parsers
 * report plain strings, which the layer above wraps as Unavailable. A renewal overwrites the
 * tokens held by the object, so later requests use the new pair.
 */
#include "app/core/src/source.hpp"

#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"

namespace kelvro_core {

using kelvro_artifact::UnverifiedArtifact;
using kelvro_base::fail;
using kelvro_base::Json;
using kelvro_base::Result;
using kelvro_base::SecretString;

namespace {

constexpr std::string_view kTarget = "kelvro_core::source";

std::string type_error(const Json& v, std::string_view expected) {
  return "invalid type: " + std::string(kelvro_base::json_type_name(v)) + ", expected " +
         std::string(expected);
}

// Reads a required string member of an object.
Result<std::string, std::string> string_member(const Json& obj, const char* key) {
  // Callers have already checked that obj is an object, so end() means the key is absent. A member
  // that is present but null passes this test and fails the string test below.
  auto it = obj.find(key);
  if (it == obj.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(type_error(*it, "a string") + " for `" + key + "`");
  return it->get<std::string>();
}

// "=" is left out on purpose: base64_error counts trailing padding separately, so an "=" anywhere
// else is reported as an invalid symbol.
bool in_b64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Why a text is not canonical standard Base64 (it was already refused).
std::string base64_error(std::string_view text) {
  std::size_t pad_start = text.size();
  while (pad_start > 0 && text[pad_start - 1] == '=') --pad_start;
  // Only the part before the trailing "=" run is scanned. "QQ=A" has no trailing padding, so its
  // "=" is reported as symbol 61 at offset 2.
  for (std::size_t i = 0; i < pad_start; ++i) {
    if (!in_b64_alphabet(text[i]))
      return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
             std::to_string(i) + ".";
  }
  if (text.size() % 4 != 0) return "Invalid input length";
  // "Q===" has a valid length of 4 but three padding characters, so it ends here.
  if (text.size() - pad_start > 2) return "Invalid padding";
  // What is left is a last symbol with non-zero unused bits: "QR==" gives symbol 82, offset 1. The
  // tests against 0 keep an empty text from indexing before its start.
  return "Invalid last symbol " +
         std::to_string(pad_start > 0 ? static_cast<unsigned char>(text[pad_start - 1]) : 0) +
         ", offset " + std::to_string(pad_start > 0 ? pad_start - 1 : 0) + ".";
}

}  // namespace

std::string SourceError::display() const {
  switch (kind) {
    case SourceErrorKind::Unavailable:
      return "서버 응답 없음: " + detail;
    case SourceErrorKind::Denied:
      return "신호 서버가 접근 토큰을 거부했습니다 (HTTP " + std::to_string(status) + ")";
    case SourceErrorKind::ReauthRequired:
      return "로그인 세션이 만료되었습니다 — 구독 인증을 다시 해주세요";
  }
  // Reached only when kind holds a value outside the enumerators; it falls back to the Unavailable
  // text.
  return "서버 응답 없음: " + detail;
}

// The payload is read before the signature, so an envelope that lacks both is reported as missing
// `payload_b64`.
Result<SignedPayloadBody, std::string> SignedPayloadBody::parse(std::string_view text) {
  auto parsed = kelvro_base::parse_json(text);
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return fail(type_error(v, "struct SignedPayloadBody"));
  auto payload = string_member(v, "payload_b64");
  if (!payload) return fail(payload.error());
  auto signature = string_member(v, "signature_b64");
  if (!signature) return fail(signature.error());
  return SignedPayloadBody{std::move(*payload), std::move(*signature)};
}

Result<UnverifiedArtifact, SourceError> decode_envelope(std::string_view text) {
  auto body = SignedPayloadBody::parse(text);
  if (!body) return fail(SourceError::unavailable("응답 계약 불일치(JSON): " + body.error()));
  auto payload = kelvro_base::base64_decode(body->payload_b64);
  if (!payload)
    return fail(
        SourceError::unavailable("payload_b64 디코딩 실패: " + base64_error(body->payload_b64)));
  auto signature = kelvro_base::base64_decode(body->signature_b64);
  if (!signature)
    return fail(SourceError::unavailable("signature_b64 디코딩 실패: " +
                                         base64_error(body->signature_b64)));
  // This test has to come before the copy below, which writes as many bytes as were decoded into a
  // signature field of fixed size.
  if (signature->size() != 64) return fail(SourceError::unavailable("서명 길이 64바이트 아님"));
  UnverifiedArtifact out;
  // The payload is handed on byte for byte and not parsed here, because a signature holds only for
  // the exact bytes that were signed.
  out.payload.assign(payload->begin(), payload->end());
  std::copy(signature->begin(), signature->end(), out.signature.begin());
  return out;
}

// All or nothing: one bad point fails the whole response, so a caller never sees a shortened
// curve. An empty "points" array is accepted and gives a curve without points.
Result<BacktestCurveResponse, std::string> BacktestCurveResponse::parse(std::string_view text) {
  auto parsed = kelvro_base::parse_json(text);
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return fail(type_error(v, "struct BacktestCurveResponse"));
  auto id = string_member(v, "strategy_id");
  if (!id) return fail(id.error());
  auto pts = v.find("points");
  if (pts == v.end()) return fail(std::string("missing field `points`"));
  if (!pts->is_array()) return fail(type_error(*pts, "a sequence") + " for `points`");
  BacktestCurveResponse out;
  out.strategy_id = std::move(*id);
  out.points.reserve(pts->size());
  std::size_t index = 0;
  for (const Json& p : *pts) {
    // Built before the checks so that each error in this pass can name the zero-based position. If
    // the second point lacks its equity, the text is "missing field `equity` in points[1]".
    std::string where = " in points[" + std::to_string(index++) + "]";
    if (!p.is_object()) return fail(type_error(p, "struct BacktestCurvePoint") + where);
    auto as_of = string_member(p, "as_of");
    if (!as_of) return fail(as_of.error() + where);
    auto date = kelvro_base::CalendarDate::parse(*as_of);
    if (!date) return fail("invalid date `" + *as_of + "` for `as_of`: " + date.error() + where);
    auto equity = string_member(p, "equity");
    if (!equity) return fail(equity.error() + where);
    out.points.push_back(BacktestCurvePoint{*date, std::move(*equity)});
  }
  return out;
}

// Characters with a meaning in a query, such as "&", "=" and "%", are refused, so an accepted id
// can be appended to the URL without escaping: "abc_1" passes, "a&b" does not.
bool is_valid_strategy_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<HttpSource, SourceError> HttpSource::create(std::string base_url, SecretString access_token,
                                                   std::string strategy_id) {
  std::shared_ptr<kelvro_base::HttpClient> http;
  // The client's constructor reports failure by throwing; it is turned into an error value here so
  // that callers handle one kind of failure.
  try {
    http = std::make_shared<kelvro_base::CurlHttpClient>();
  } catch (const std::exception& e) {
    return fail(SourceError::unavailable(std::string("HTTP 클라이언트 생성 실패: ") + e.what()));
  }
  return HttpSource(std::move(base_url), std::move(access_token), std::move(strategy_id),
                    std::move(http), kSourceTimeout);
}

// With the slashes stripped, fetch_body can append a path that starts with "/" and get exactly one
// between them. The empty() test ends the loop for a base_url made only of slashes, where back()
// would be undefined.
HttpSource::HttpSource(std::string base_url, SecretString access_token, std::string strategy_id,
                       std::shared_ptr<kelvro_base::HttpClient> http,
                       std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      access_token_(std::move(access_token)),
      strategy_id_(std::move(strategy_id)),
      http_(std::move(http)),
      timeout_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Callable only on an expiring object, whose contents move into the result; the source object must
// not be used for requests afterwards.
HttpSource HttpSource::with_refresher(TokenRefresher refresher) && {
  refresher_ = std::move(refresher);
  return std::move(*this);
}

void HttpSource::set_refresher(TokenRefresher refresher) { refresher_ = std::move(refresher); }

Result<HttpSource::Reply, SourceError> HttpSource::get(const std::string& url) {
  // http_ is null if the constructor was given a null pointer, or after this object has been moved
  // from.
  if (!http_) return fail(SourceError::unavailable("요청 실패: no HTTP client"));
  kelvro_base::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = timeout_;
  {
    // One buffer of its final size, so no partial copy of the token is left
    // behind by a reallocation; zeroed once the header holds it.
    constexpr std::string_view kScheme = "Bearer ";
    std::string bearer;
    bearer.reserve(kScheme.size() + access_token_.size());
    bearer.append(kScheme).append(access_token_.expose());
    req.headers.emplace_back("Authorization", bearer);
    kelvro_base::secure_zero(bearer.data(), bearer.size());
  }
  auto resp = http_->send(req);
  if (resp) return Reply{resp->status, std::move(resp->body)};
  // The answer's status had arrived and its body could not be read: the
  // status still decides (a refused token is renewed, a 404 is none), and
  // only a successful answer turns this into a body-read failure.
  if (resp.error().status != 0) return Reply{resp.error().status, fail(resp.error().message)};
  return fail(SourceError::unavailable("요청 실패: " + resp.error().message));
}

// The path must start with "/", since base_url_ has no trailing one. With the default time-out the
// first GET, the renewal and the repeat are each handed 15 s, so the time-outs add up to 45 s.
Result<std::optional<std::string>, SourceError> HttpSource::fetch_body(std::string_view path) {
  const std::string url = base_url_ + std::string(path);
  auto resp = get(url);
  if (!resp) return fail(resp.error());

  // Without a refresher a refusal skips this block and becomes Denied further down.
  if ((resp->status == 401 || resp->status == 403) && refresher_) {
    kelvro_base::log::debug(kTarget, "signal server refused the token; renewing it once",
                            {{"status", std::to_string(resp->status)}});
    // http_ can be dereferenced because get has already failed for a null client.
    auto pair = refresh(*http_, refresher_->base_url, refresher_->refresh_token, timeout_);
    if (!pair) {
      // A Status error from the renewal asks the user to sign in again. Other kinds stay
      // Unavailable, so a connection problem does not end the session. Either way the stored
      // tokens are unchanged.
      if (pair.error().kind == OauthClientErrorKind::Status)
        return fail(SourceError::reauth_required());
      return fail(SourceError::unavailable("토큰 갱신 실패: " + pair.error().display()));
    }
    // Both tokens are stored before the callback runs, so a callback that throws still leaves this
    // object with the new pair.
    access_token_ = pair->access_token;
    refresher_->refresh_token = pair->refresh_token;
    if (refresher_->on_refresh) {
      // The callback's outcome does not concern the request.
      try {
        refresher_->on_refresh(*pair);
      } catch (...) {
        kelvro_base::log::warn(kTarget, "token refresh callback failed");
      }
    }
    // get reads access_token_ anew, so the repeat carries the renewed token. There is no loop: a
    // second 401 falls through to Denied(401).
    resp = get(url);
    if (!resp) return fail(resp.error());
  }

  const std::uint16_t status = resp->status;
  if (status >= 200 && status <= 299) {
    if (!resp->body)
      return fail(SourceError::unavailable("응답 본문 읽기 실패: " + resp->body.error()));
    // An empty 2xx body is still a value, an empty string, and so stays distinct from the none of
    // a 404.
    return std::optional<std::string>(std::move(*resp->body));
  }
  if (status == 401 || status == 403) return fail(SourceError::denied(status));
  // A success holding an empty optional, not an error; fetch_signed and fetch_backtest_curve pass
  // it on without parsing.
  if (status == 404) return std::optional<std::string>();
  return fail(SourceError::unavailable("HTTP " + std::to_string(status)));
}

Result<std::optional<UnverifiedArtifact>, SourceError> HttpSource::fetch_signed(
    std::string_view path) {
  auto body = fetch_body(path);
  if (!body) return fail(body.error());
  if (!body->has_value()) return std::optional<UnverifiedArtifact>();
  auto artifact = decode_envelope(**body);
  if (!artifact) return fail(artifact.error());
  return std::optional<UnverifiedArtifact>(std::move(*artifact));
}

Result<std::optional<UnverifiedArtifact>, SourceError> HttpSource::fetch_artifact() {
  // The id goes into the query as it is, so only plain ids are sent at all.
  if (!is_valid_strategy_id(strategy_id_))
    return fail(SourceError::unavailable("invalid strategy id"));
  return fetch_signed("/v1/artifact/latest?strategy_id=" + strategy_id_);
}

// Works from its own argument and leaves strategy_id_ alone, so showing another strategy's curve
// does not change what fetch_artifact asks for.
Result<std::optional<BacktestCurveResponse>, SourceError> HttpSource::fetch_backtest_curve(
    std::string_view strategy_id) {
  if (!is_valid_strategy_id(strategy_id))
    return fail(SourceError::unavailable("invalid strategy id"));
  auto body = fetch_body("/v1/backtest/curve?strategy_id=" + std::string(strategy_id));
  if (!body) return fail(body.error());
  if (!body->has_value()) return std::optional<BacktestCurveResponse>();
  auto curve = BacktestCurveResponse::parse(**body);
  if (!curve)
    return fail(SourceError::unavailable("curve response JSON invalid: " + curve.error()));
  // Keeps a curve from being shown under the wrong strategy. The comparison is exact, so an answer
  // for "a1" to a request for "A1" is refused.
  if (curve->strategy_id != strategy_id)
    return fail(SourceError::unavailable("curve response strategy does not match request"));
  return std::optional<BacktestCurveResponse>(std::move(*curve));
}

}  // namespace kelvro_core
