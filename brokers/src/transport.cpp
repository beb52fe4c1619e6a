/*
 * Sends a signed request as one blocking HTTP call and returns its status and body, or a
 * TransportError. The factories chain from okx() through with_base_url() to with_client(), which
 * checks client and base URL before the private constructor stores them. send() relies on those
 * checks, so a moved-from transport, its client gone, must not send.
 */
#include "brokers/src/transport.hpp"

#include <utility>

namespace kelvro_brokers {

using kelvro_base::fail;
using kelvro_base::Result;

std::string_view method_text(HttpMethod m) { return m == HttpMethod::Post ? "POST" : "GET"; }

NetTransport::NetTransport(std::string base, std::chrono::milliseconds timeout,
                           std::unique_ptr<kelvro_base::HttpClient> client)
    : base_url_(std::move(base)), timeout_(timeout), client_(std::move(client)) {}

Result<NetTransport, TransportError> NetTransport::okx() {
  return with_base_url(std::string(kOkxBaseUrl), kTimeout);
}

Result<NetTransport, TransportError> NetTransport::with_base_url(
    std::string base_url, std::chrono::milliseconds timeout) {
  return with_client(std::move(base_url), timeout, std::make_unique<kelvro_base::CurlHttpClient>());
}

Result<NetTransport, TransportError> NetTransport::with_client(
    std::string base_url, std::chrono::milliseconds timeout,
    std::unique_ptr<kelvro_base::HttpClient> client) {
  if (!client) return fail(TransportError::send("HTTP 클라이언트 없음"));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (base_url.rfind("https://", 0) != 0 && base_url.rfind("http://", 0) != 0)
    return fail(TransportError::send("지원하지 않는 기본 URL: " + base_url));
  return NetTransport(std::move(base_url), timeout, std::move(client));
}

Result<TransportResponse, TransportError> NetTransport::send(const SignedRequest& request) {
  kelvro_base::HttpRequest req;
  req.method = std::string(method_text(request.method));
  req.url = base_url_ + request.path;
  req.timeout = timeout_;
  // The HTTP client refuses a header that could split the request, and a
  // URL that would carry the credentials in clear text, before sending.
  req.headers.reserve(request.headers.size());
  // Header values leave their secret wrapper here, so req must not be logged.
  for (const auto& h : request.headers) req.headers.emplace_back(h.name, h.value.expose());
  if (!request.body.empty()) req.body = request.body;
  auto resp = client_->send(req);
  if (!resp) return fail(TransportError::send(resp.error().message));
  return TransportResponse{resp->status, std::move(resp->body)};
}

}  // namespace kelvro_brokers
