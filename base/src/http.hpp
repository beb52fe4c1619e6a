// The product's one HTTP client: blocking requests over libcurl with a
// whole-request time-out, TLS verification on, no redirects followed and no
// verbose tracing. Header values marked sensitive are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "base/src/secret.hpp"

namespace kelvro_base {

struct HttpHeader {
  std::string name;
  SecretString value;  // held as a secret: header values may be tokens or signatures
  bool sensitive = false;
  HttpHeader(std::string n, std::string_view v, bool s = false)
      : name(std::move(n)), value(v), sensitive(s) {}
};

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  std::chrono::milliseconds timeout{15000};  // whole request
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string header(std::string_view lower_name) const;
};

enum class HttpErrorKind { Timeout, Connect, Tls, TooLarge, Other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;  // libcurl's description; never contains header values
};

// Answers larger than this are cut off with TooLarge.
inline constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse, HttpError> send(const HttpRequest& req) = 0;
};

class CurlHttpClient final : public HttpClient {
 public:
  Result<HttpResponse, HttpError> send(const HttpRequest& req) override;
};

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string url_encode(std::string_view s);

}  // namespace kelvro_base
