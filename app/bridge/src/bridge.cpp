#include "app/bridge/src/bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/pages/src/page.hpp"
#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"

namespace kelvro_shell {

namespace {

constexpr std::string_view kTarget = "kelvro_shell::bridge";
constexpr std::string_view kIpcPrefix = "/ipc/";

using Clock = std::chrono::steady_clock;

// What a request head may be: a browser's is a kilobyte or two, cookies
// that other local services set on localhost included.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxHeadLines = 100;
// Connections open at once, whatever state they are in. A new one beyond
// this pushes out the oldest one that holds no worker.
constexpr std::size_t kMaxConnections = 256;
// Workers for requests whose token checked out, and for everything else
// (the UI files and every refusal).
constexpr std::size_t kCommandWorkers = 24;
constexpr std::size_t kOtherWorkers = 8;
// Requests on one connection before it is closed (the library's default,
// which its Keep-Alive header announces).
constexpr int kKeepAliveMax = CPPHTTPLIB_KEEPALIVE_MAX_COUNT;
// How long a kept-alive connection may wait for its next request (announced
// as "timeout=2" in the Keep-Alive header).
constexpr time_t kKeepAliveSeconds = 2;

std::string hex_of(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_command_path(std::string_view path) {
  return path.rfind(kIpcPrefix, 0) == 0 && path.size() > kIpcPrefix.size();
}

// Where a request goes, decided from its head alone, before any body is
// read: the same rules for the front stage (to pick a worker and to close
// a refused connection) and for the library's parsed request (which
// answers).
enum class Route { Asset, Command, Refused };

struct Verdict {
  Route route = Route::Refused;
  int status = 0;          // for Refused
  std::string_view allow;  // for 405

  static Verdict to(Route route) { return Verdict{route, 0, {}}; }
  static Verdict refuse(int status, std::string_view allow = {}) {
    return Verdict{Route::Refused, status, allow};
  }
};

struct HeadRules {
  std::uint16_t port = 0;
  const kelvro_base::SecretString* expected_authorization = nullptr;  // "Bearer " + token
  std::size_t max_body = 0;

  // `Head` gives method(), path(), count(name) and value(name) (the first
  // value, or empty).
  template <class Head>
  Verdict judge(const Head& head) const {
    const std::string suffix = ":" + std::to_string(port);
    const auto host = head.value("Host");
    const bool host_ok = host == "127.0.0.1" + suffix || host == "localhost" + suffix;
    bool origin_ok = true;
    if (head.count("Origin") > 0) {
      const auto origin = head.value("Origin");
      origin_ok = origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
    }
    if (!host_ok || !origin_ok) return Verdict::refuse(403);

    const auto method = head.method();
    const bool command = is_command_path(head.path());
    if (command && method != "POST") return Verdict::refuse(405, "POST");
    if (!command && method != "GET" && method != "HEAD") {
      return Verdict::refuse(405, "GET, HEAD, POST");
    }
    // The whole header value against "Bearer TOKEN" in constant time (the
    // length of a token is no secret: it is always 64 digits).
    if (command && (head.count("Authorization") != 1 ||
                    !expected_authorization->equals(head.value("Authorization")))) {
      return Verdict::refuse(401);
    }
    // A chunked body has no length to refuse it by; the UI never sends one.
    if (head.count("Transfer-Encoding") > 0) return Verdict::refuse(411);
    if (!command) return Verdict::to(Route::Asset);

    // A compressed or multipart body would pass through buffers of the
    // library's that are never wiped (and a compressed one grows beyond its
    // limit); the arguments are plain JSON.
    const auto type = head.value("Content-Type");
    if (head.count("Content-Encoding") > 0 ||
        std::string_view(type).substr(0, 10) == "multipart/") {
      return Verdict::refuse(415);
    }
    const std::size_t lengths = head.count("Content-Length");
    if (lengths == 0) return Verdict::refuse(411);
    if (lengths > 1) return Verdict::refuse(400);
    const auto given = head.value("Content-Length");
    const std::string_view text = trim_blanks(given);
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
      return Verdict::refuse(400);
    }
    if (std::stoull(std::string(text)) > max_body) return Verdict::refuse(413);
    return Verdict::to(Route::Command);
  }
};

// The library's parsed request, for the rules.
struct ParsedHead {
  const httplib::Request& req;
  std::string_view method() const { return req.method; }
  std::string_view path() const { return req.path; }
  std::size_t count(const char* name) const { return req.get_header_value_count(name); }
  std::string value(const char* name) const { return req.get_header_value(name); }
};

// A head as the front stage read it: the request line and the header
// lines, each ending in CRLF (a line without CR is skipped, as the library
// does).
class RawHead {
 public:
  explicit RawHead(std::string_view text) {
    std::size_t at = 0;
    bool first = true;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string_view::npos) nl = text.size() - 1;
      std::string_view line = text.substr(at, nl + 1 - at);
      at = nl + 1;
      if (line.size() < 2 || line[line.size() - 2] != '\r') continue;
      line.remove_suffix(2);
      if (first) {
        first = false;
        const auto sp = line.find(' ');
        method_ = line.substr(0, sp);
        if (sp != std::string_view::npos) {
          std::string_view target = line.substr(sp + 1);
          target = target.substr(0, target.find(' '));
          path_ = target.substr(0, target.find('?'));
        }
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      headers_.emplace_back(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
    }
  }
  std::string_view method() const { return method_; }
  std::string_view path() const { return path_; }
  std::size_t count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(headers_.begin(), headers_.end(),
                                                  [&](const auto& h) { return iequal(h.first, name); }));
  }
  std::string_view value(std::string_view name) const {
    for (const auto& h : headers_) {
      if (iequal(h.first, name)) return h.second;
    }
    return {};
  }

 private:
  std::string_view method_;
  std::string_view path_;
  std::vector<std::pair<std::string_view, std::string_view>> headers_;
};

// Bytes read from a connection and not yet handed on: they may hold the
// token or a body's secret, so every buffer is wiped before it is released.
class WipingBuffer {
 public:
  WipingBuffer() = default;
  WipingBuffer(const WipingBuffer&) = delete;
  WipingBuffer& operator=(const WipingBuffer&) = delete;
  ~WipingBuffer() { release(); }

  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_.get(), size_}; }
  char* free_space() { return data_.get() + size_; }
  std::size_t room() const { return capacity_ - size_; }
  void added(std::size_t n) { size_ += n; }

  void grow_to(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto fresh = std::make_unique<char[]>(capacity);
    if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
    const std::size_t size = size_;
    release();
    data_ = std::move(fresh);
    capacity_ = capacity;
    size_ = size;
  }
  // Forgets the first n bytes (they were handed on).
  void consume(std::size_t n) {
    if (n == 0) return;
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    sodium_memzero(data_.get() + size_ - n, n);
    size_ -= n;
  }
  void release() {
    if (data_) sodium_memzero(data_.get(), capacity_);
    data_.reset();
    capacity_ = size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Waits until `fd` is ready for `events`, at most `timeout`.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One connection as the library sees it while it handles one request: the
// bytes the front stage already read come first, then the socket, each read
// and write waiting at most the I/O time-out.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, WipingBuffer& carried, std::chrono::milliseconds timeout)
      : fd_(fd), carried_(carried), timeout_(timeout) {}
  ~ConnectionStream() override { carried_.consume(used_); }
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  bool is_readable() const override {
    return used_ < carried_.size() || wait_for(fd_, POLLIN, timeout_);
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (used_ < carried_.size()) {
      const std::size_t n = std::min(size, carried_.size() - used_);
      std::memcpy(ptr, carried_.data() + used_, n);
      used_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (!wait_for(fd_, POLLIN, timeout_)) return -1;
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait_for(fd_, POLLOUT, timeout_)) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  template <class Get>
  void address(Get get, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) {
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) ip = text;
    port = ntohs(addr.sin_port);
  }

  int fd_;
  WipingBuffer& carried_;
  std::size_t used_ = 0;
  std::chrono::milliseconds timeout_;
};

// The library's request handling (request line, headers, routing, the
// answer) on a stream of ours; its own listening, accepting and keep-alive
// loop is not used.
class RequestProcessor : public httplib::Server {
 public:
  bool handle(httplib::Stream& stream, bool last, bool& closed) {
    return process_request(stream, last, closed, nullptr);
  }
};

struct Connection {
  int fd = -1;
  WipingBuffer buffer;
  std::size_t scanned = 0;  // bytes of `buffer` already split into lines
  std::size_t lines = 0;
  Clock::time_point opened;
  Clock::time_point deadline;
  int served = 0;
  bool lingering = false;  // answered and closing: what still comes is read and dropped
  bool refused = false;

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

// The fixed answer to a head over its limits (the library never sees it).
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "Content-Length: 3\r\n"
    "Content-Type: text/plain\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "\r\n"
    "431";

// The pages' own security headers, on every answer.
void set_common_headers(httplib::Response& res) {
  for (const auto& h : kelvro_pages::security_headers()) res.set_header(h.name, h.value);
}

void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  set_common_headers(res);
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

}  // namespace

struct UiBridge::Impl {
  std::shared_ptr<IpcDispatcher> dispatcher;
  kelvro_base::SecretString token;
  kelvro_base::SecretString expected_authorization;  // "Bearer " + token
  BridgeOptions options;
  HeadRules rules;
  RequestProcessor server;
  std::uint16_t port = 0;
  int listener = -1;
  int wake = -1;  // an eventfd: a connection came back from a worker, or stop
  std::thread front;
  std::unique_ptr<httplib::ThreadPool> command_workers;
  std::unique_ptr<httplib::ThreadPool> other_workers;
  std::once_flag stopped;
  std::atomic<bool> stopping{false};

  // Between the front stage and the workers.
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> returned;  // back from a worker
  std::set<int> in_workers;                             // sockets a worker handles now
  std::size_t queued = 0;                               // handed on, not yet back
  bool front_done = false;

  ~Impl() {
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    auto page = kelvro_pages::page_response(req.path, kelvro_pages::kBridgeConnectSrc);
    if (!page) {
      plain(res, 404, "not found");
      return;
    }
    res.status = 200;
    for (const auto& h : page->headers) res.set_header(h.name, h.value);
    res.set_content(std::move(page->body), page->content_type);
  }

  // Runs only for a request the rules let through: the token checked out
  // and the body has a length within the limit.
  void serve_command(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& read_body) {
    const std::string command = req.path.substr(kIpcPrefix.size());
    const auto length = static_cast<std::size_t>(req.get_header_value<std::uint64_t>("Content-Length"));
    // The arguments may hold a key's secret: they are read straight into
    // the zeroing type, and each piece the library read them into is wiped
    // as soon as it is copied.
    kelvro_base::SecretString body;
    body.reserve(length);
    const bool complete = read_body([&](const char* data, std::size_t n) {
      const bool fits = body.size() + n <= length;
      if (fits) body.append(std::string_view(data, n));
      sodium_memzero(const_cast<char*>(data), n);
      return fits;
    });
    if (!complete || body.size() != length) {
      plain(res, 400, "bad request");
      return;
    }
    // Run on this worker, which waits for the answer anyway: a request holds
    // one thread. The dispatcher owns this copy and wipes it once the
    // command has read its arguments.
    const IpcReply reply = dispatcher->call(command, std::string(body.expose()));

    // The result is already JSON text; the error is plain text and is
    // written as a JSON string.
    std::string out;
    if (reply.ok) {
      out = "{\"ok\":true,\"result\":" + reply.body + "}";
    } else {
      out = "{\"ok\":false,\"error\":";
      kelvro_base::append_json_string(out, reply.body);
      out += "}";
    }
    res.status = 200;
    set_common_headers(res);
    res.set_content(out, "application/json; charset=utf-8");
  }

  void configure() {
    rules.port = port;
    rules.expected_authorization = &expected_authorization;
    rules.max_body = options.max_body;
    server.set_payload_max_length(options.max_body);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Before the library reads any body.
      const Verdict v = rules.judge(ParsedHead{req});
      if (v.route != Route::Refused) return httplib::Server::HandlerResponse::Unhandled;
      switch (v.status) {
        case 403:
          plain(res, 403, "forbidden");
          break;
        case 401:
          res.set_header("WWW-Authenticate", "Bearer");
          plain(res, 401, "unauthorized");
          break;
        case 405:
          res.set_header("Allow", std::string(v.allow));
          plain(res, 405, "method not allowed");
          break;
        default:
          // Answered as the library answers its own refusals (below).
          res.status = v.status;
          break;
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serve_asset(req, res);
    });
    server.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& read_body) {
      serve_command(req, res, read_body);
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // The library's own refusals and the size refusals keep their status,
      // with a plain body instead of its default page.
      set_common_headers(res);
      if (res.body.empty()) res.set_content(std::to_string(res.status), "text/plain");
    });
  }

  // --- the front stage: one thread, every connection that holds no worker --

  std::vector<std::shared_ptr<Connection>> held;

  void wake_front() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
  }

  std::size_t open_connections() {
    std::lock_guard lock(mu);
    return held.size() + queued;
  }

  void accept_all() {
    for (int i = 0; i < 64; ++i) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // An answer is small and written in pieces; waiting to coalesce them
      // would add a delayed-ACK round to every poll.
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      if (open_connections() >= kMaxConnections) {
        // Room is made by closing the connection that has waited longest
        // for its head (or for its close); one a worker holds is never cut.
        auto oldest = std::min_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
          return a->opened < b->opened;
        });
        if (oldest == held.end()) {
          ::close(fd);
          continue;
        }
        held.erase(oldest);
      }
      auto c = std::make_shared<Connection>();
      c->fd = fd;
      c->opened = Clock::now();
      c->deadline = c->opened + options.head_timeout;
      held.push_back(std::move(c));
    }
  }

  enum class Progress { Waiting, Complete, TooLarge, Gone };

  // Reads what the socket has (at most up to the head limit) and looks for
  // the end of the head: the first empty line after the request line.
  Progress read_head(Connection& c, bool readable, std::size_t& head_end) {
    bool eof = false;
    while (readable) {
      if (c.buffer.room() == 0) {
        if (c.buffer.capacity() >= kMaxHeadBytes) break;
        c.buffer.grow_to(std::min(kMaxHeadBytes, std::max<std::size_t>(1024, c.buffer.capacity() * 2)));
      }
      const ssize_t n = ::recv(c.fd, c.buffer.free_space(), c.buffer.room(), 0);
      if (n > 0) {
        c.buffer.added(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) eof = true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) eof = true;
      break;
    }
    const std::string_view text = c.buffer.view();
    while (c.scanned < text.size()) {
      const std::size_t nl = text.find('\n', c.scanned);
      if (nl == std::string_view::npos) break;
      const std::size_t begin = c.scanned;
      c.scanned = nl + 1;
      ++c.lines;
      if (c.lines > 1 && nl - begin == 1 && text[begin] == '\r') {
        head_end = c.scanned;
        return Progress::Complete;
      }
      if (c.lines >= kMaxHeadLines) return Progress::TooLarge;
    }
    if (text.size() >= kMaxHeadBytes) return Progress::TooLarge;
    return eof ? Progress::Gone : Progress::Waiting;
  }

  // Answered or refused: no more requests are read; what the client still
  // sends (the rest of a refused body) is read and dropped for a while, so
  // that it receives the answer instead of a reset.
  void linger(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    c.buffer.release();
    c.deadline = Clock::now() + options.head_timeout;
  }

  // True when the connection is done with.
  bool drain(Connection& c) {
    std::array<char, 4096> scratch;
    bool done = false;
    for (;;) {
      const ssize_t n = ::recv(c.fd, scratch.data(), scratch.size(), 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    sodium_memzero(scratch.data(), scratch.size());
    return done;
  }

  // Returns true when the connection left the front stage (to a worker, or
  // closed).
  bool advance(const std::shared_ptr<Connection>& c, bool readable) {
    if (c->lingering) return readable && drain(*c);
    std::size_t head_end = 0;
    switch (read_head(*c, readable, head_end)) {
      case Progress::Waiting:
        return false;
      case Progress::Gone:
        return true;
      case Progress::TooLarge: {
        [[maybe_unused]] const auto n =
            ::send(c->fd, kHeadTooLarge.data(), kHeadTooLarge.size(), MSG_NOSIGNAL);
        linger(*c);
        return false;
      }
      case Progress::Complete:
        break;
    }
    const Verdict v = rules.judge(RawHead(c->buffer.view().substr(0, head_end)));
    c->refused = v.route == Route::Refused;
    c->scanned = 0;
    c->lines = 0;
    {
      std::lock_guard lock(mu);
      ++queued;
    }
    auto& pool = v.route == Route::Command ? *command_workers : *other_workers;
    pool.enqueue([this, c] { work(c); });
    return true;
  }

  void front_loop() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Connection>> polled;
    while (!stopping.load()) {
      std::vector<std::shared_ptr<Connection>> back;
      {
        std::lock_guard lock(mu);
        back.swap(returned);
      }
      for (auto& c : back) {
        // A pipelined request may already be here in full.
        if (!advance(c, false)) held.push_back(std::move(c));
      }
      const auto now = Clock::now();
      std::erase_if(held, [&](const auto& c) { return c->deadline <= now; });

      fds.clear();
      polled.clear();
      fds.push_back({wake, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      auto next = now + std::chrono::hours(1);
      for (const auto& c : held) {
        fds.push_back({c->fd, POLLIN, 0});
        polled.push_back(c);
        next = std::min(next, c->deadline);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      const int r = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake, &count, sizeof count);
      }
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        if (advance(polled[i], true)) {
          std::erase(held, polled[i]);
        }
      }
      if (fds[1].revents != 0) accept_all();
    }
    std::lock_guard lock(mu);
    front_done = true;
    held.clear();
    returned.clear();
  }

  // --- the workers -----------------------------------------------------------

  void give_back(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(mu);
      --queued;
      if (front_done) return;  // the last reference closes it
      returned.push_back(c);
    }
    wake_front();
  }

  void work(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(mu);
      if (stopping.load()) {
        --queued;
        return;
      }
      in_workers.insert(c->fd);
    }
    const bool last = c->refused || c->served + 1 >= kKeepAliveMax;
    bool closed = false;
    bool ok = false;
    {
      ConnectionStream stream(c->fd, c->buffer,
                              std::chrono::duration_cast<std::chrono::milliseconds>(options.io_timeout));
      ok = server.handle(stream, last, closed);
    }
    ++c->served;
    {
      std::lock_guard lock(mu);
      in_workers.erase(c->fd);
    }
    if (!ok) {
      std::lock_guard lock(mu);
      --queued;
      return;
    }
    if (closed || last) {
      linger(*c);
    } else {
      c->deadline = Clock::now() + options.head_timeout;
    }
    give_back(c);
  }

  void stop() {
    stopping.store(true);
    wake_front();
    if (front.joinable()) front.join();
    if (listener >= 0) ::close(listener);
    listener = -1;
    {
      // A worker waiting on a client lets go at once.
      std::lock_guard lock(mu);
      for (const int fd : in_workers) ::shutdown(fd, SHUT_RDWR);
    }
    if (command_workers) command_workers->shutdown();
    if (other_workers) other_workers->shutdown();
  }
};

UiBridge::UiBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UiBridge::~UiBridge() { stop(); }

namespace {

// 127.0.0.1:port, listening; the port actually bound, or -1.
int listen_on_loopback(std::uint16_t port, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Without SO_REUSEPORT: a second bridge on a port already served must
  // fail to bind, not share it.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    fd = -1;
    return -1;
  }
  return ntohs(addr.sin_port);
}

}  // namespace

kelvro_base::Result<std::unique_ptr<UiBridge>, std::string> UiBridge::start(
    std::shared_ptr<IpcDispatcher> dispatcher, kelvro_base::SecretString token,
    BridgeOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->dispatcher = std::move(dispatcher);
  impl->expected_authorization = kelvro_base::SecretString("Bearer " + std::string(token.expose()));
  impl->token = std::move(token);
  impl->options = options;

  const int bound = listen_on_loopback(options.port, impl->listener);
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bound <= 0 || impl->wake < 0) {
    return kelvro_base::fail("127.0.0.1:" + std::to_string(options.port) +
                             "에 연결을 열 수 없습니다(이미 사용 중일 수 있음)");
  }
  impl->port = static_cast<std::uint16_t>(bound);
  impl->configure();
  impl->command_workers = std::make_unique<httplib::ThreadPool>(kCommandWorkers);
  impl->other_workers = std::make_unique<httplib::ThreadPool>(kOtherWorkers);
  Impl* raw = impl.get();
  // The socket listens already, so a connection made before the thread
  // runs waits in the backlog.
  impl->front = std::thread([raw] { raw->front_loop(); });
  kelvro_base::log::info(kTarget, "UI 브리지 시작", {{"port", std::to_string(bound)}});
  return std::unique_ptr<UiBridge>(new UiBridge(std::move(impl)));
}

std::uint16_t UiBridge::port() const { return impl_->port; }

std::string UiBridge::announce_line() const {
  const std::string token(impl_->token.expose());
  std::string line = "{\"url\":";
  kelvro_base::append_json_string(
      line, "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + token);
  line += ",\"token\":";
  kelvro_base::append_json_string(line, token);
  line += "}";
  return line;
}

void UiBridge::stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] { impl_->stop(); });
}

kelvro_base::SecretString new_bridge_token() {
  std::array<std::uint8_t, 32> bytes{};
  kelvro_base::random_bytes(bytes.data(), bytes.size());
  std::string hex = hex_of(bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return kelvro_base::SecretString::take(hex);
}

}  // namespace kelvro_shell
