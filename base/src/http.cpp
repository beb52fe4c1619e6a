#include "base/src/http.hpp"

#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/src/crypto.hpp"

namespace kelvro_base {

namespace {

// libcurl writes each request (its header lines with keys, signatures and
// passphrases, and its body) into buffers of its own and frees them without
// clearing them, so freed heap would keep those secrets for as long as
// nothing reuses the memory. Every block libcurl lets go of is zeroed first.
void wiping_free(void* p) {
  if (p == nullptr) return;
  secure_zero(p, malloc_usable_size(p));
  std::free(p);
}

void* wiping_malloc(size_t n) { return std::malloc(n); }

void* wiping_calloc(size_t count, size_t n) { return std::calloc(count, n); }

// Never grown in place: the old block is copied, zeroed and freed, so a
// buffer that grows leaves no earlier copy behind.
void* wiping_realloc(void* p, size_t n) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    wiping_free(p);
    return nullptr;
  }
  void* grown = std::malloc(n);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, p, std::min(malloc_usable_size(p), n));
  wiping_free(p);
  return grown;
}

char* wiping_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

struct CurlGlobal {
  CurlGlobal() {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc,
                         wiping_strdup, wiping_calloc);
  }
};

void ensure_global() {
  static CurlGlobal g;
  (void)g;
}

HttpError refused(std::string_view text) {
  return HttpError{HttpErrorKind::Refused, std::string(text), 0};
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL; none when the part is absent.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

// Parsed by libcurl with the flags of the request itself (the handle is what
// the request uses), so that what is checked is exactly what libcurl connects
// to. No scheme guessing: a URL without one is malformed, not plain http.
Result<UrlHandle, HttpError> parse_url(std::string_view url) {
  ensure_global();
  if (url.find('\0') != std::string_view::npos) return fail(refused(kUrlMalformedText));
  UrlHandle u(curl_url());
  if (!u) return fail(refused(kUrlMalformedText));
  const std::string text(url);  // libcurl wants a NUL-terminated string
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return fail(refused(kUrlMalformedText));
  return u;
}

// Four decimal octets without leading zeros, the first one 127. libcurl has
// already rewritten other IPv4 spellings (127.1, 0x7f.0.0.1, 2130706433) into
// this form; anything else is not taken for loopback.
bool is_ipv4_loopback(std::string_view host) {
  int octets[4];
  for (int k = 0; k < 4; ++k) {
    std::size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    octets[k] = value;
    if (k < 3) {
      if (dot == std::string_view::npos) return false;
      host.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return false;
    }
  }
  return octets[0] == 127;
}

bool is_loopback_host(std::string_view host) {
  return iequals_ascii(host, "localhost") || host == "[::1]" || is_ipv4_loopback(host);
}

// Whether a parsed URL may carry secrets; the scheme ("http" or "https")
// when it may.
Result<std::string, HttpError> check_parsed(CURLU* u) {
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return fail(refused(kUrlMalformedText));
  // User information would travel as a Basic credential, and is the usual
  // way to make a foreign host look like a local one.
  if (url_part(u, CURLUPART_USER) || url_part(u, CURLUPART_PASSWORD) ||
      url_part(u, CURLUPART_OPTIONS))
    return fail(refused(kUrlUserinfoText));
  if (*scheme == "https") return *scheme;
  if (*scheme == "http" && is_loopback_host(*host)) return *scheme;
  return fail(refused(kUrlInsecureText));
}

// RFC 9110 token characters.
bool valid_token(std::string_view n) {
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

// Visible characters, spaces and tabs: nothing that could end the header
// line and start another.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The request's header lines as libcurl keeps them (its own copies). The
// lines carry tokens, keys and signatures, so every copy is zeroed before
// it is freed.
class HeaderLines {
 public:
  HeaderLines() = default;
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  ~HeaderLines() {
    for (curl_slist* p = list_; p != nullptr; p = p->next)
      if (p->data != nullptr) secure_zero(p->data, std::strlen(p->data));
    curl_slist_free_all(list_);
  }
  // False when libcurl could not copy the line (the list is kept).
  bool append(const char* line) {
    curl_slist* next = curl_slist_append(list_, line);
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct Sink {
  std::size_t limit = kMaxResponseBytes;
  std::string body;
  bool too_large = false;
  std::uint16_t status = 0;   // of the last status line seen
  bool headers_done = false;  // the final answer's headers have all arrived
  std::vector<std::pair<std::string, std::string>> headers;
  bool post = false;
  int sends = 0;                // times libcurl was about to send the request
  bool resend_stopped = false;  // a POST's repeat on a new connection was stopped
};

int on_before_sending(void* user, char*, char*, int, int) {
  auto* s = static_cast<Sink*>(user);
  if (++s->sends > 1 && s->post) {
    s->resend_stopped = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  if (n > s->limit - s->body.size()) {
    s->too_large = true;
    return 0;  // aborts the transfer
  }
  s->body.append(ptr, n);
  return n;
}

// "HTTP/1.1 200 OK" -> 200; 0 when the line does not read as a status line.
std::uint16_t status_of(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int v = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    v = v * 10 + (line[i] - '0');
  }
  return static_cast<std::uint16_t>(v);
}

size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  auto colon = line.find(':');
  if (line.rfind("HTTP/", 0) == 0) {
    s->headers.clear();  // a new response (after 100-continue) starts over
    s->status = status_of(line);
    s->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    // The end of a header block; an interim (1xx) answer is followed by
    // another one.
    if (s->status >= 200) s->headers_done = true;
  } else if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    s->headers.emplace_back(std::move(name), std::string(v));
  }
  return n;
}

}  // namespace

std::string HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return "";
}

Status<HttpError> check_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error());
  auto scheme = check_parsed(parsed->get());
  if (!scheme) return fail(scheme.error());
  return {};
}

Status<HttpError> check_request(const HttpRequest& req) {
  if (req.method != "GET" && req.method != "POST") return fail(refused(kMethodInvalidText));
  for (const auto& h : req.headers)
    if (!valid_token(h.name) || !valid_header_value(h.value.expose()))
      return fail(refused(kHeaderInvalidText));
  return check_url(req.url);
}

Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& req) {
  if (auto ok = check_request(req); !ok) return fail(ok.error());
  return perform(req);
}

// Whether the system's trust store can be read from its bundle file alone.
// libcurl keeps a store it read in memory for the handle's later
// connections, but only when it comes from one file: with the certificate
// directory named as well (as Debian's libcurl does) it reads the whole
// store again for every new connection. The bundle and the directory are
// made from the same certificates by update-ca-certificates, so the
// directory is left out when the bundle is there.
bool system_bundle_suffices() {
  static const bool suffices = [] {
    CURL* c = curl_easy_init();
    if (c == nullptr) return false;
    char* bundle = nullptr;
    const bool named = curl_easy_getinfo(c, CURLINFO_CAINFO, &bundle) == CURLE_OK &&
                       bundle != nullptr && bundle[0] == '/';
    const bool readable = named && ::access(bundle, R_OK) == 0;
    curl_easy_cleanup(c);
    return readable;
  }();
  return suffices;
}

// How long a kept connection may have been idle and still be used: the
// requests of one cycle follow each other within seconds.
constexpr long kMaxIdleSeconds = 30;

// The client's libcurl handles. In reuse mode idle handles are kept, each
// with the connections it opened; otherwise every request gets a new handle
// that forbids keeping its connection and is cleaned up after it.
struct CurlHttpClient::Handles {
  explicit Handles(CurlClientOptions o) : options(std::move(o)) {
    ensure_global();
    if (!options.reuse_connections) return;
    share = curl_share_init();
    if (share == nullptr) return;  // each handle then keeps only its own sessions
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Handles::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Handles::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    // The handles first: a share still in use cannot be cleaned up.
    for (CURL* c : idle) curl_easy_cleanup(c);
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Handles*>(self)->locks[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Handles*>(self)->locks[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  // The most recently used idle handle (its connections are the likeliest
  // to be still open), or a new one.
  CURL* take() {
    if (options.reuse_connections) {
      std::lock_guard<std::mutex> hold(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    CURL* c = curl_easy_init();
    if (c != nullptr && share != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, share);
    return c;
  }

  // Every option of the request just made is dropped at once (libcurl's
  // copies of strings are freed, and so wiped); the open connections, the
  // TLS sessions and the DNS answers stay.
  void give_back(CURL* c) {
    if (!options.reuse_connections) {
      curl_easy_cleanup(c);
      return;
    }
    curl_easy_reset(c);
    std::lock_guard<std::mutex> hold(mu);
    idle.push_back(c);
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  const CurlClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, kLocks> locks;
  std::mutex mu;
  std::vector<CURL*> idle;
  std::atomic<std::uint64_t> connects{0};
};

CurlHttpClient::CurlHttpClient() : CurlHttpClient(CurlClientOptions{}) {}

CurlHttpClient::CurlHttpClient(CurlClientOptions options)
    : handles_(std::make_unique<Handles>(std::move(options))) {}

CurlHttpClient::~CurlHttpClient() = default;

std::uint64_t CurlHttpClient::connections_opened() const { return handles_->connects.load(); }

Result<HttpResponse, HttpError> CurlHttpClient::perform(const HttpRequest& req) {
  // The URL is parsed once more and this very handle given to libcurl, so the
  // request goes where the check looked.
  auto url = parse_url(req.url);
  if (!url) return fail(url.error());
  auto scheme = check_parsed(url->get());
  if (!scheme) return fail(scheme.error());
  Sink sink;
  sink.limit = req.max_response_bytes;
  sink.post = req.method == "POST";
  HeaderLines hdrs;
  for (const auto& h : req.headers) {
    // Built in one buffer of its final size, so no partial copy of the value
    // is left behind by a reallocation, then zeroed.
    std::string line;
    line.reserve(h.name.size() + 2 + h.value.size());
    line.append(h.name).append(": ").append(h.value.expose());
    bool ok = hdrs.append(line.c_str());
    secure_zero(line.data(), line.size());
    if (!ok) return fail(HttpError{HttpErrorKind::Other, "out of memory", 0});
  }
  // libcurl adds "Expect: 100-continue" to larger POSTs; never wanted here.
  if (!hdrs.append("Expect:")) return fail(HttpError{HttpErrorKind::Other, "out of memory", 0});
  Handles& pool = *handles_;
  // Declared after the header lines and the sink: the handle goes back (its
  // options reset) before what they point to is freed.
  std::unique_ptr<CURL, std::function<void(CURL*)>> easy(
      pool.take(), [&pool](CURL* h) { pool.give_back(h); });
  if (!easy) return fail(HttpError{HttpErrorKind::Other, "curl_easy_init failed", 0});
  CURL* c = easy.get();
  // A handle from the idle ones had its options reset when it was given
  // back; reset again so that nothing at all is inherited.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_CURLU, url->get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 would hand the header lines to nghttp2, whose header tables live
  // outside the zeroing allocator above.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Plain http only ever goes to this machine: a proxy from the environment
  // would carry it, and its secrets, elsewhere.
  if (*scheme == "http") curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!pool.options.ca_certificates.empty()) {
    // These certificates alone: neither the system's bundle nor its
    // certificate directory is consulted for this client.
    curl_blob blob{const_cast<char*>(pool.options.ca_certificates.data()),
                   pool.options.ca_certificates.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  } else if (pool.options.reuse_connections && system_bundle_suffices()) {
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (pool.options.reuse_connections) {
    // A connection idle for longer is not used again: between two scheduled
    // cycles a router on the way may have forgotten it without a word, and a
    // request sent into such a connection would wait out its whole time-out.
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  } else {
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  // Called just before each time the request is sent; a second time means
  // libcurl is about to repeat it on a new connection.
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_before_sending);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &sink);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  long opened = 0;
  if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0)
    pool.connects += static_cast<std::uint64_t>(opened);
  easy.reset();
  // A failure after the headers arrived is a failure to read the body of an
  // answer whose status is known.
  const std::uint16_t body_status = sink.headers_done ? sink.status : 0;
  if (sink.too_large)
    return fail(HttpError{HttpErrorKind::TooLarge, "response too large", body_status});
  if (sink.resend_stopped)
    return fail(HttpError{HttpErrorKind::Other, std::string(kNotResentText), 0});
  if (rc != CURLE_OK) {
    HttpErrorKind k = HttpErrorKind::Other;
    if (rc == CURLE_OPERATION_TIMEDOUT)
      k = HttpErrorKind::Timeout;
    else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
      k = HttpErrorKind::Connect;
    else if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION ||
             rc == CURLE_SSL_CACERT_BADFILE)
      k = HttpErrorKind::Tls;
    return fail(HttpError{k, curl_easy_strerror(rc), body_status});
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
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (keep) {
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
