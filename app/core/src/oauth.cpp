#include "app/core/src/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/src/crypto.hpp"
#include "base/src/json.hpp"

namespace kelvro_core {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::SecretString;

// `detail` is shown for Bind, Http and Json, and `status` for Status alone. The return after the
// switch covers a value outside the enumerators.
std::string OauthClientError::display() const {
  switch (kind) {
    case OauthClientErrorKind::Bind:
      return "loopback 리스너 바인드 실패: " + detail;
    case OauthClientErrorKind::Timeout:
      return "콜백 대기 시간 초과";
    case OauthClientErrorKind::BadCallback:
      return "콜백 요청 파싱 실패";
    case OauthClientErrorKind::StateMismatch:
      return "state 불일치 (CSRF) — 요청 무시";
    case OauthClientErrorKind::MissingCode:
      return "code 파라미터 없음";
    case OauthClientErrorKind::Http:
      return "토큰 엔드포인트 요청 실패: " + detail;
    case OauthClientErrorKind::Status:
      return "토큰 엔드포인트 거부: HTTP " + std::to_string(status);
    case OauthClientErrorKind::Json:
      return "토큰 응답 파싱 실패: " + detail;
  }
  return "콜백 요청 파싱 실패";
}

// The S256 method of RFC 7636: the hash is taken over the verifier text as it is later sent, not
// over the random bytes behind it.
std::string Pkce::challenge_of(std::string_view verifier) {
  auto digest = kelvro_base::sha256(verifier);
  return kelvro_base::base64url_encode(kelvro_base::as_text(digest));
}

Pkce Pkce::generate() {
  // 48 bytes encode to 64 base64url characters with no padding, within the 43 to 128 that RFC 7636
  // allows for a verifier. The state gets 128 random bits.
  std::array<std::uint8_t, 48> v{};
  std::array<std::uint8_t, 16> s{};
  kelvro_base::random_bytes(v.data(), v.size());
  kelvro_base::random_bytes(s.data(), s.size());
  Pkce p;
  p.verifier = kelvro_base::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  p.challenge = challenge_of(p.verifier);
  p.state = kelvro_base::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
  // The raw bytes are as good as the verifier, so they are wiped; the state travels openly in the
  // authorize URL.
  kelvro_base::secure_zero(v.data(), v.size());
  return p;
}

namespace {

// Closes a socket descriptor when it goes out of scope.
class Fd {
 public:
  // A negative descriptor means that nothing is owned. Copying is deleted because two owners would
  // close the same number twice, the second time perhaps hitting a descriptor opened since.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the result.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Puts the number after the message, so error 98 ends in "(os error 98)" whatever the message text
// is.
std::string os_error(int err) {
  char buf[256];
  buf[0] = '\0';
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  return std::string(msg ? msg : "unknown error") + " (os error " + std::to_string(err) + ")";
}

// Port and address are stored in network byte order, hence htons and htonl. Port 0 asks the kernel
// to choose a free one when binding.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A TCP listener on 127.0.0.1:port; the error is the OS error text.
Result<int, std::string> bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  // Closes the socket on each error return below. The error text is built from errno before the
  // guard's close runs, so close cannot change the number reported.
  Fd guard(fd);
  // Lets the port be bound again while old connections on it are still in TIME_WAIT. The result is
  // not checked, since bind reports whether the port can be had.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(os_error(errno));
  if (::listen(fd, 128) != 0) return fail(os_error(errno));
  return guard.release();  // ownership passes to the caller
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Call only after is_hex has accepted the character: anything else falls through to the upper-case
// formula and gives a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes each sequence to its code point instead of checking only the byte pattern, because
// overlong forms and surrogates have a valid pattern. Lead bytes C0 and C1 could only start
// overlong forms and are refused at once.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char cc = byte(i + k);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 80 decodes to 0 and is overlong, ED A0 80 decodes to the surrogate U+D800, and F4 90
    // 80 80 decodes to 0x110000, past the last code point. Two-byte forms need no test, as C2
    // already starts at U+0080.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Length in bytes of a Unicode White_Space character at s[i], or 0.
std::size_t whitespace_len(std::string_view s, std::size_t i) {
  // Past the end this reads as 0, which matches none of the patterns, so a cut-off sequence is not
  // taken for white space.
  auto b = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  unsigned c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    unsigned d = b(i + 2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// send may take only part of the data, so the loop drops what was sent and goes on with the rest.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a browser that has already closed the connection would raise SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed answer does not change the outcome
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

constexpr std::size_t kLineBuffer = 8 * 1024;

// Reads one request line (up to and including "\n") within `timeout` in
// total. None when nothing usable arrived: a read error, the time-out, a
// line longer than the buffer, or bytes that are not UTF-8.
std::optional<std::string> read_request_line(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The line carries the authorization code: it is read into one buffer of
  // its largest size (no reallocation leaves a copy behind), and both buffers
  // are zeroed on the way out unless the line is handed on; the caller wipes
  // it then.
  std::string line;
  line.reserve(kLineBuffer);
  std::array<char, 1024> chunk{};
  // Declared after both buffers, so it is destroyed before them and still finds them alive on
  // every return path.
  struct Wipe {
    std::string& line;
    std::array<char, 1024>& chunk;
    // A returned line has been moved out and is empty here.
    ~Wipe() {
      kelvro_base::secure_zero(line.data(), line.size());
      kelvro_base::secure_zero(chunk.data(), chunk.size());
    }
  } wipe{line, chunk};
  for (;;) {
    // The time left is worked out anew each round, so a peer that sends one byte at a time cannot
    // stretch the total. Less than a millisecond truncates to 0 and counts as time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (pr == 0) return std::nullopt;
    // Peek so that nothing past the line is consumed, then take up to "\n".
    std::size_t room = kLineBuffer - line.size();
    // `room` is at least 1 here, because a full buffer returns at the end of the round; a result
    // of 0 therefore means end of stream and not a request for no bytes.
    ssize_t n = ::recv(fd, chunk.data(), std::min(room, chunk.size()), MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // end of stream: what was read is the line
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    auto nl = got.find('\n');
    // For "GET / HTTP/1.1\r\nHost" the "\n" is at index 15, so 16 bytes are taken and "Host" stays
    // in the socket.
    std::size_t take = nl == std::string_view::npos ? got.size() : nl + 1;
    ssize_t r = ::recv(fd, chunk.data(), take, 0);
    if (r <= 0) return std::nullopt;
    line.append(chunk.data(), static_cast<std::size_t>(r));
    // Tested before the size check, so a line that fills the buffer exactly and ends in "\n" is
    // still accepted.
    if (nl != std::string_view::npos) break;
    if (line.size() >= kLineBuffer) return std::nullopt;  // no line end within the buffer
  }
  // Checked on the whole line and not on each chunk, since a character may be split between two
  // reads.
  if (!valid_utf8(line)) return std::nullopt;
  // The result is built before `wipe` runs, so the wipe does not reach the text handed on.
  return std::optional<std::string>(std::move(line));
}

// Sends one complete response. The length counts bytes, which matters because the pages hold
// Korean text in UTF-8.
void answer(int fd, bool good) {
  std::string_view body = good ? kCallbackSuccessPage : kCallbackFailurePage;
  std::string response = "HTTP/1.1 ";
  response += good ? "200 OK" : "400 Bad Request";
  response += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  response += std::to_string(body.size());
  response += "\r\nConnection: close\r\n\r\n";
  response += body;
  write_all(fd, response);
}

// The result is a view into the caller's text and must not outlive it. A base made of slashes
// alone becomes empty.
std::string_view trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

}  // namespace

// Both pages are fixed text; no part of the request is echoed, so a callback cannot put markup
// into them.
const std::string_view kCallbackSuccessPage =
    "<!doctype html><meta charset=utf-8><body style='font-family:sans-serif;padding:2rem'>"
    "<h3>Kelvro 구독 인증 완료</h3><p>이 창을 닫고 앱으로 돌아가세요.</p></body>";
const std::string_view kCallbackFailurePage =
    "<!doctype html><meta charset=utf-8><body style='font-family:sans-serif;padding:2rem'>"
    "<h3>인증 실패</h3><p>요청이 유효하지 않습니다. 앱에서 다시 시도하세요.</p></body>";

// Binds to port 0, then asks the socket which port the kernel gave it. The guard closes the socket
// on return, so the number is not reserved: listen_for_code binds it again and reports Bind if
// something else has taken it.
Result<std::uint16_t, OauthClientError> pick_free_port() {
  auto fd = bind_loopback(0);
  if (!fd) return fail(OauthClientError::bind(fd.error()));
  Fd guard(*fd);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(OauthClientError::bind(os_error(errno)));
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

// Works byte by byte and keeps only the unreserved characters of RFC 3986. ":" becomes "%3A", a
// space "%20" and not "+", and a three-byte UTF-8 character becomes three escapes.
std::string urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a negative char would index before the start of `hex`.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Only the challenge goes into the URL. The verifier stays with the caller until exchange_code,
// which is what ties the later token request to this login.
std::string build_authorize_url(std::string_view base_url, std::string_view redirect_uri,
                                const Pkce& pkce) {
  std::string url(trim_trailing_slashes(base_url));
  url += "/oauth/authorize?redirect_uri=";
  url += urlencode(redirect_uri);
  url += "&code_challenge=";
  url += urlencode(pkce.challenge);
  url += "&state=";
  url += urlencode(pkce.state);
  return url;
}

// For "GET /cb?code=a HTTP/1.1" this gives "/cb?code=a"; with fewer than two words it gives an
// empty view. The result points into `line`, which must stay alive and unwiped while it is used.
std::string_view request_target(std::string_view line) {
  // The second word, words separated by runs of Unicode white space.
  std::size_t i = 0;
  int word = 0;
  while (i < line.size()) {
    std::size_t w;
    while (i < line.size() && (w = whitespace_len(line, i)) > 0) i += w;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && whitespace_len(line, i) == 0) ++i;
    if (++word == 2) return line.substr(start, i - start);
  }
  return {};
}

// The first pair with the name wins. None means no such pair or one without "=", while "code="
// gives an empty string. The name is compared as written, without decoding.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view raw = pair.substr(eq + 1);
      std::string out;
      // Decoding never lengthens the text, so this reservation is enough and no reallocation
      // leaves part of a code behind.
      out.reserve(raw.size());
      for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
          out.push_back(' ');
        } else if (c == '%' && i + 2 < raw.size() && is_hex(raw[i + 1]) && is_hex(raw[i + 2])) {
          // "a%2Fb+c" decodes to "a/b c". A "%" without two hex digits after it, as in "%zz" or a
          // final "%2", is kept as it stands.
          out.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
          i += 2;
        } else {
          out.push_back(c);
        }
      }
      // Escapes can produce bytes that are not UTF-8 even when the line was; such a parameter
      // counts as present but empty.
      if (!valid_utf8(out)) return std::string();
      return out;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Only the query plays a part, not the method or the path. Without a "?" both members are none.
// They are strings of their own, so the line can be wiped afterwards.
CallbackQuery parse_callback_line(std::string_view request_line) {
  std::string_view target = request_target(request_line);
  auto q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  return CallbackQuery{query_param(query, "code"), query_param(query, "state")};
}

// Serves a single connection: the first one accepted decides the result, good or bad. `timeout`
// covers the wait for it, and reading its line has a limit of its own, so the call may last about
// the sum of the two.
Result<SecretString, OauthClientError> listen_for_code(std::uint16_t port,
                                                       std::string_view expected_state,
                                                       std::chrono::milliseconds timeout,
                                                       const ListenOptions& options) {
  auto bound = bind_loopback(port);
  if (!bound) return fail(OauthClientError::bind(bound.error()));
  Fd listener(*bound);
  // A blocking accept would ignore the deadline. Non-blocking, it returns EAGAIN while no one is
  // waiting, and the loop can look at the clock.
  int flags = ::fcntl(listener.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(OauthClientError::bind(os_error(errno)));
  // Called once the socket listens, so a browser opened from here can connect even before the
  // first accept: the kernel queues the connection.
  if (options.on_listening) options.on_listening();

  auto deadline = std::chrono::steady_clock::now() + timeout;
  int conn_fd = -1;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(OauthClientError::timeout());
    conn_fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_fd >= 0) break;
    // Saved at once, because later calls may change errno.
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      std::this_thread::sleep_for(options.poll_interval);
      continue;
    }
    if (err == EINTR) continue;
    return fail(OauthClientError::bind(os_error(err)));
  }
  Fd conn(conn_fd);
  // The accepted socket is blocking; reads are bounded by poll below.
  int cflags = ::fcntl(conn.get(), F_GETFL, 0);
  if (cflags >= 0) ::fcntl(conn.get(), F_SETFL, cflags & ~O_NONBLOCK);

  auto line = read_request_line(conn.get(), options.read_timeout);
  // An empty line means the peer closed without sending anything. No page is sent on this path.
  if (!line || line->empty()) return fail(OauthClientError::bad_callback());

  CallbackQuery q = parse_callback_line(*line);
  // The query now holds decoded copies, so the raw line with the code in it is no longer needed.
  kelvro_base::secure_zero(line->data(), line->size());
  // The code goes straight into a wiping holder; the decoded text is zeroed.
  std::optional<SecretString> code;
  if (q.code) code = SecretString::take(*q.code);
  // A missing state counts as a mismatch.
  bool state_ok = q.state.has_value() && *q.state == expected_state;
  bool good = state_ok && code.has_value();
  // The browser gets its page before the result is returned, while `conn` is still open.
  answer(conn.get(), good);
  if (good) return std::move(*code);
  // State is judged before the code, so a callback with neither gives StateMismatch and not
  // MissingCode.
  if (!state_ok) return fail(OauthClientError::state_mismatch());
  return fail(OauthClientError::missing_code());
}

// The errors name members and JSON types but no values, so token text does not reach an error
// message. Members other than the three read here are ignored.
Result<TokenPair, std::string> parse_token_pair(std::string_view text) {
  auto parsed = kelvro_base::parse_json(text);
  // The reader's own message quotes what it was reading, which here may be
  // a token; only the fixed text goes into the error.
  if (!parsed) return fail(std::string(kTokenNotJsonText));
  kelvro_base::Json& v = *parsed;
  if (!v.is_object())
    return fail("invalid type: " + std::string(kelvro_base::json_type_name(v)) +
                ", expected struct TokenPair");
  // Takes the string out of the parsed document through a mutable reference, which is why `v` is
  // not const.
  auto take_string = [&](const char* key) -> Result<SecretString, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string())
      return fail("invalid type: " + std::string(kelvro_base::json_type_name(*it)) +
                  ", expected a string for `" + key + "`");
    return SecretString::take(it->get_ref<std::string&>());
  };
  auto access = take_string("access_token");
  if (!access) return fail(access.error());
  auto refresh_tok = take_string("refresh_token");
  if (!refresh_tok) return fail(refresh_tok.error());
  auto it = v.find("expires_in");
  if (it == v.end()) return fail(std::string("missing field `expires_in`"));
  // A negative number, a fraction or a number in quotes is refused, so the conversion to 64 bits
  // below cannot wrap.
  if (!it->is_number_unsigned())
    return fail("invalid type: " + std::string(kelvro_base::json_type_name(*it)) +
                ", expected u64 for `expires_in`");
  TokenPair pair;
  pair.access_token = std::move(*access);
  pair.refresh_token = std::move(*refresh_tok);
  pair.expires_in = it->get<std::uint64_t>();
  return pair;
}

// Shared by both grants: builds the JSON body, sends it and sorts the outcome into Http, Status,
// Json or a token pair.
Result<TokenPair, OauthClientError> post_token(kelvro_base::HttpClient& http,
                                               std::string_view base_url,
                                               const std::map<std::string, SecretString>& members,
                                               std::chrono::milliseconds timeout) {
  kelvro_base::HttpRequest req;
  req.method = "POST";
  req.url = std::string(trim_trailing_slashes(base_url)) + "/oauth/token";
  req.timeout = timeout;
  req.headers.emplace_back("Content-Type", "application/json");
  // std::map keeps the members in name order. The body carries a code or a
  // refresh token: it is built in one buffer large enough for the worst case
  // of escaping, so no reallocation leaves a partial copy behind.
  std::size_t most = 2;
  for (const auto& [name, value] : members) most += 6 * (name.size() + value.size()) + 6;
  std::string body;
  body.reserve(most);
  body.push_back('{');
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) body.push_back(',');
    first = false;
    kelvro_base::append_json_string(body, name);
    body.push_back(':');
    kelvro_base::append_json_string(body, value.expose());
  }
  body.push_back('}');
  // Moving hands over the reserved buffer, so the wipe after the send clears the memory the body
  // was built in.
  req.body = std::move(body);
  auto resp = http.send(req);
  kelvro_base::secure_zero(req.body.data(), req.body.size());
  if (!resp) {
    // The status is looked at before the body: a refusal whose body could
    // not be read is still a refusal.
    const std::uint16_t st = resp.error().status;
    // Status 0 means no status line arrived. That case, and a 2xx answer whose body could not be
    // read, both become Http.
    if (st != 0 && (st < 200 || st > 299)) return fail(OauthClientError::bad_status(st));
    return fail(OauthClientError::http(resp.error().message));
  }
  if (resp->status < 200 || resp->status > 299)
    return fail(OauthClientError::bad_status(resp->status));
  auto pair = parse_token_pair(resp->body);
  // Wiped before the result is looked at, so a body that failed to parse is cleared as well.
  kelvro_base::secure_zero(resp->body.data(), resp->body.size());
  if (!pair) return fail(OauthClientError::json(pair.error()));
  return std::move(*pair);
}

// `verifier` must be the one whose challenge went into the authorize URL, and `redirect_uri` the
// same text as there, or the server is bound to refuse the code. In name order the body holds
// code, code_verifier, grant_type, redirect_uri.
Result<TokenPair, OauthClientError> exchange_code(
    kelvro_base::HttpClient& http, std::string_view base_url, const SecretString& code,
    std::string_view verifier, std::string_view redirect_uri, std::chrono::milliseconds timeout) {
  std::map<std::string, SecretString> members;
  members.emplace("grant_type", SecretString("authorization_code"));
  members.emplace("code", code);
  members.emplace("code_verifier", SecretString(verifier));
  members.emplace("redirect_uri", SecretString(redirect_uri));
  return post_token(http, base_url, members, timeout);
}

// Uses a new client for this one call; an exception from making it passes through to the caller.
Result<TokenPair, OauthClientError> exchange_code(std::string_view base_url,
                                                  const SecretString& code,
                                                  std::string_view verifier,
                                                  std::string_view redirect_uri) {
  kelvro_base::CurlHttpClient http;
  return exchange_code(http, base_url, code, verifier, redirect_uri, kTokenTimeout);
}

// The answer goes through the same parser as the code exchange, so it must carry a new
// refresh_token too; without one the result is a Json error. On success the caller gets a full
// pair to put in place of the old one.
Result<TokenPair, OauthClientError> refresh(kelvro_base::HttpClient& http,
                                            std::string_view base_url,
                                            const SecretString& refresh_token,
                                            std::chrono::milliseconds timeout) {
  std::map<std::string, SecretString> members;
  members.emplace("grant_type", SecretString("refresh_token"));
  members.emplace("refresh_token", refresh_token);
  return post_token(http, base_url, members, timeout);
}

Result<TokenPair, OauthClientError> refresh(std::string_view base_url,
                                            const SecretString& refresh_token) {
  kelvro_base::CurlHttpClient http;
  return refresh(http, base_url, refresh_token, kTokenTimeout);
}

}  // namespace kelvro_core
