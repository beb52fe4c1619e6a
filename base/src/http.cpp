#include "base/src/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/src/crypto.hpp"

namespace kelvro_base {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_global() {
  static CurlGlobal g;
  (void)g;
}

struct Sink {
  std::string body;
  bool too_large = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  if (s->body.size() + n > kMaxResponseBytes) {
    s->too_large = true;
    return 0;  // aborts the transfer
  }
  s->body.append(ptr, n);
  return n;
}

size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    s->headers.emplace_back(std::move(name), std::string(v));
  } else if (line.rfind("HTTP/", 0) == 0) {
    s->headers.clear();  // a new response (after 100-continue) starts over
  }
  return n;
}

}  // namespace

std::string HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return "";
}

Result<HttpResponse, HttpError> CurlHttpClient::send(const HttpRequest& req) {
  ensure_global();
  CURL* c = curl_easy_init();
  if (!c) return fail(HttpError{HttpErrorKind::Other, "curl_easy_init failed"});
  Sink sink;
  curl_slist* hdrs = nullptr;
  for (const auto& h : req.headers) {
    std::string line = h.name + ": " + std::string(h.value.expose());
    hdrs = curl_slist_append(hdrs, line.c_str());
    secure_zero(line.data(), line.size());
  }
  // libcurl adds "Expect: 100-continue" to larger POSTs; never wanted here.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  curl_slist_free_all(hdrs);
  if (sink.too_large) return fail(HttpError{HttpErrorKind::TooLarge, "response too large"});
  if (rc != CURLE_OK) {
    HttpErrorKind k = HttpErrorKind::Other;
    if (rc == CURLE_OPERATION_TIMEDOUT)
      k = HttpErrorKind::Timeout;
    else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
      k = HttpErrorKind::Connect;
    else if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION)
      k = HttpErrorKind::Tls;
    return fail(HttpError{k, curl_easy_strerror(rc)});
  }
  HttpResponse resp;
  resp.status = static_cast<std::uint16_t>(status);
  resp.body = std::move(sink.body);
  resp.headers = std::move(sink.headers);
  return resp;
}

std::string url_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

}  // namespace kelvro_base
