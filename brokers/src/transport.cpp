#include "brokers/src/transport.hpp"

#include <utility>

namespace kelvro_brokers {

using kelvro_base::fail;
using kelvro_base::Result;

std::string_view method_text(HttpMethod m) { return m == HttpMethod::Post ? "POST" : "GET"; }

namespace {

// RFC 9110 token characters.
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
      if (extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
  }
  return true;
}

// Visible characters, spaces and tabs; nothing that could end the header line.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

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
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value.expose()))
      return fail(TransportError::send("HTTP 헤더가 올바르지 않음: " + h.name));
    // Every header of a signed request is either a credential or derived
    // from one; none may reach a log.
    req.headers.emplace_back(h.name, h.value.expose(), true);
  }
  if (!request.body.empty()) req.body = request.body;
  auto resp = client_->send(req);
  if (!resp) return fail(TransportError::send(resp.error().message));
  return TransportResponse{resp->status, std::move(resp->body)};
}

}  // namespace kelvro_brokers
