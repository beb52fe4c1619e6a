// The product's one HTTP client: blocking requests over libcurl with a
// whole-request time-out, TLS verification on, no redirects followed and no
// verbose tracing.
//
// Every request passes HttpClient::send, which refuses, before a byte is
// sent, anything that could put a secret on the wire in clear text or
// smuggle a header: a URL that is neither https nor plain http to a literal
// loopback address, a URL with user information, a header name or value with
// control characters, a method other than GET or POST. Implementations only
// perform requests that passed; no caller can opt out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "base/src/secret.hpp"

namespace kelvro_base {

struct HttpHeader {
  std::string name;
  // Every value is held, wiped and kept out of logs as a secret: a header may
  // carry a token, a key, a passphrase or a signature.
  SecretString value;
  HttpHeader(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
};

// The default body limit of a request: answers larger than this are cut off
// with TooLarge.
inline constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  std::chrono::milliseconds timeout{15000};  // whole request
  // Answers whose body grows past this are cut off with TooLarge.
  std::size_t max_response_bytes = kMaxResponseBytes;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string header(std::string_view lower_name) const;
};

enum class HttpErrorKind {
  Timeout,
  Connect,
  Tls,
  TooLarge,
  Refused,  // refused before sending: the URL, a header or the method is not allowed
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  // libcurl's description or one of the fixed texts below; never contains a
  // header value, the URL or anything the server sent.
  std::string message;
  // When the failure came while reading the body (the status line and the
  // headers had arrived): that answer's status. 0 otherwise.
  std::uint16_t status = 0;
};

// The fixed texts of Refused.
inline constexpr std::string_view kUrlMalformedText = "URL 형식 오류 — 요청하지 않음";
inline constexpr std::string_view kUrlInsecureText =
    "https도 루프백 주소의 http도 아닌 URL — 비밀이 평문으로 나갈 수 있어 요청하지 않음";
inline constexpr std::string_view kUrlUserinfoText = "사용자 정보가 든 URL — 요청하지 않음";
inline constexpr std::string_view kHeaderInvalidText =
    "HTTP 헤더 이름이나 값에 허용되지 않는 문자 — 요청하지 않음";
inline constexpr std::string_view kMethodInvalidText = "지원하지 않는 HTTP 메서드 — 요청하지 않음";
// A POST whose kept-alive connection closed before any answer: the server
// may have acted on it (an order may have been placed), so it is not sent a
// second time; the caller's own rules decide what follows.
inline constexpr std::string_view kNotResentText =
    "응답 전에 연결이 끊김 — 서버가 이미 처리했을 수 있어 다시 보내지 않음";

// Whether a URL may carry secrets: https to any host, or http to a literal
// loopback host (127.0.0.0/8, [::1], localhost), and no user information.
// The URL is read by libcurl's own parser, the one that sends the request.
Status<HttpError> check_url(std::string_view url);

// The whole check HttpClient::send makes before anything is sent.
Status<HttpError> check_request(const HttpRequest& req);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // check_request, then perform. A refused request never reaches perform.
  Result<HttpResponse, HttpError> send(const HttpRequest& req);

 protected:
  virtual Result<HttpResponse, HttpError> perform(const HttpRequest& req) = 0;
};

struct CurlClientOptions {
  // Keeps each connection open after its request and sends the next request
  // to the same host over it, resuming TLS sessions for new ones. Off: every
  // request opens and closes a connection of its own (a full TCP and TLS
  // handshake each time).
  bool reuse_connections = true;
  // PEM certificates this client trusts for https, in place of the system's
  // store; empty: the system's store.
  std::string ca_certificates;
};

// libcurl behind the checks above. Safe to share between threads: each
// request runs on a libcurl handle of its own, taken from the client's idle
// ones (a handle keeps its open connections, so requests made one after
// another go over one connection per host); TLS sessions and DNS answers
// are shared between the handles. Every request starts from a handle whose
// options are all reset: nothing of one request (headers, body, method,
// time-out) is carried into the next.
//
// A POST is never sent twice: should a kept-alive connection close before
// any answer, libcurl would silently repeat the request on a new one; here
// that repeat is stopped and the request fails (kNotResentText). A GET is
// repeated once on a new connection, as libcurl does.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  explicit CurlHttpClient(CurlClientOptions options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Connections this client has opened so far (over https each one began
  // with a TLS handshake).
  std::uint64_t connections_opened() const;

 protected:
  Result<HttpResponse, HttpError> perform(const HttpRequest& req) override;

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string url_encode(std::string_view s);

}  // namespace kelvro_base
