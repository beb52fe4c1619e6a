// The loopback bridge over real sockets: what it serves, what it refuses and
// that one slow or hostile client does not hold up the others.
#include "app/bridge/src/bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/pages/src/page.hpp"
#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "testing/src/memory_scan.hpp"

namespace kelvro_shell {
namespace {

using namespace std::chrono_literals;

// Answers "echo" with its arguments, "fail" with an error text (quotes and a
// line break in it), "slow" after a while, and records every call and the
// thread it ran on. The bridge calls it synchronously on its own worker.
class EchoDispatcher : public IpcDispatcher {
 public:
  IpcReply call(std::string command, std::string args_json) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(command);
      threads_.push_back(std::this_thread::get_id());
    }
    if (command == "secret") {
      // As the command dispatcher does: the arguments go into the zeroing
      // type and the text handed over is wiped.
      const auto kept = kelvro_base::SecretString::take(args_json);
      return IpcReply{true, std::to_string(kept.size())};
    }
    if (command == "echo") return IpcReply{true, args_json.empty() ? "null" : args_json};
    if (command == "slow") {
      std::this_thread::sleep_for(1500ms);
      return IpcReply{true, "\"late\""};
    }
    return IpcReply{false, "코어 오류: \"따옴표\"\n두 줄"};
  }
  void dispatch(std::string command, std::string args_json, IpcDone done) override {
    {
      std::lock_guard lock(mu_);
      ++dispatched_;
    }
    std::thread([this, command, args_json, done] { done(call(command, args_json)); }).detach();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  int dispatched() {
    std::lock_guard lock(mu_);
    return dispatched_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
  int dispatched_ = 0;
};

struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A bridge that never answers fails a test instead of hanging it.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends the request bytes as they are (so tests choose every header) and
// reads the whole answer; the request asks the server to close afterwards.
RawAnswer raw_request(std::uint16_t port, const std::string& request) {
  RawAnswer out;
  const int fd = connect_to(port);
  if (fd < 0) return out;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string all;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto split = all.find("\r\n\r\n");
  out.head = all.substr(0, split);
  if (split != std::string::npos) out.body = all.substr(split + 4);
  if (all.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(all.substr(9, 3));
  return out;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher = std::make_shared<EchoDispatcher>();
    auto started = UiBridge::start(dispatcher, kelvro_base::SecretString(kToken));
    ASSERT_TRUE(started) << started.error();
    bridge = std::move(*started);
    host = "127.0.0.1:" + std::to_string(bridge->port());
  }

  std::string request(const std::string& method, const std::string& path,
                      const std::string& headers, const std::string& body = "") const {
    return method + " " + path + " HTTP/1.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }
  std::string auth() const { return "Authorization: Bearer " + std::string(kToken) + "\r\n"; }

  static constexpr std::string_view kToken =
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::shared_ptr<EchoDispatcher> dispatcher;
  std::unique_ptr<UiBridge> bridge;
  std::string host;
};

TEST_F(BridgeTest, AnnouncesItsUrlWithTheTokenInTheFragment) {
  auto line = kelvro_base::parse_json(bridge->announce_line());
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["url"], "http://" + host + "/#token=" + std::string(kToken));
  EXPECT_EQ((*line)["token"], kToken);
  EXPECT_EQ(line->size(), 2u);
}

TEST_F(BridgeTest, AnswersCommandsAndRefusesWhatIsNotOurs) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string headers;  // besides Content-Length and Connection
    std::string body;
    int status;
    std::string answer;  // expected body, when not empty
    bool dispatched;
  };
  const std::string h = "Host: " + host + "\r\n";
  const std::string local = "Host: localhost:" + std::to_string(bridge->port()) + "\r\n";
  const std::string big(std::size_t{1} << 20 | 1, ' ');
  const std::vector<Case> cases = {
      {"result", "POST", "/ipc/echo", h + auth(), R"({"a":1})", 200,
       R"({"ok":true,"result":{"a":1}})", true},
      {"empty body is no arguments", "POST", "/ipc/echo", h + auth(), "", 200,
       R"({"ok":true,"result":null})", true},
      {"error as a JSON string", "POST", "/ipc/fail", h + auth(), "{}", 200,
       R"({"ok":false,"error":"코어 오류: \"따옴표\"\n두 줄"})", true},
      {"localhost is the same bridge", "POST", "/ipc/echo", local + auth(), "{}", 200, "", true},
      {"own origin", "POST", "/ipc/echo", h + auth() + "Origin: http://" + host + "\r\n", "{}", 200,
       "", true},
      {"no token", "POST", "/ipc/echo", h, "{}", 401, "", false},
      {"wrong token", "POST", "/ipc/echo",
       h + "Authorization: Bearer " + std::string(63, '0') + "1\r\n", "{}", 401, "", false},
      {"token without Bearer", "POST", "/ipc/echo",
       h + "Authorization: " + std::string(kToken) + "\r\n", "{}", 401, "", false},
      {"two Authorization headers", "POST", "/ipc/echo", h + auth() + "Authorization: Bearer x\r\n",
       "{}", 401, "", false},
      {"another host", "POST", "/ipc/echo", "Host: evil.example:80\r\n" + auth(), "{}", 403, "",
       false},
      {"rebinding name on our port", "POST", "/ipc/echo",
       "Host: evil.example:" + std::to_string(bridge->port()) + "\r\n" + auth(), "{}", 403, "",
       false},
      {"no host", "POST", "/ipc/echo", auth(), "{}", 403, "", false},
      {"cross origin", "POST", "/ipc/echo", h + auth() + "Origin: https://evil.example\r\n", "{}",
       403, "", false},
      {"null origin", "POST", "/ipc/echo", h + auth() + "Origin: null\r\n", "{}", 403, "", false},
      {"oversized body", "POST", "/ipc/echo", h + auth(), big, 413, "", false},
      {"PUT", "PUT", "/ipc/echo", h + auth(), "{}", 405, "", false},
      {"DELETE", "DELETE", "/index.html", h + auth(), "", 405, "", false},
      {"OPTIONS", "OPTIONS", "/ipc/echo", h + auth(), "", 405, "", false},
      {"POST outside /ipc/", "POST", "/index.html", h + auth(), "{}", 405, "", false},
      {"POST to /ipc/ without a name", "POST", "/ipc/", h + auth(), "{}", 405, "", false},
      {"GET on the command path", "GET", "/ipc/echo", h + auth(), "", 405, "", false},
      {"HEAD on the command path", "HEAD", "/ipc/echo", h + auth(), "", 405, "", false},
      {"a chunked body", "POST", "/ipc/echo", h + auth() + "Transfer-Encoding: chunked\r\n",
       "2\r\n{}\r\n0\r\n\r\n", 411, "", false},
      {"a chunked body without the token", "POST", "/ipc/echo",
       h + "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", 401, "", false},
      {"a chunked GET", "GET", "/index.html", h + "Transfer-Encoding: chunked\r\n", "", 411, "",
       false},
      {"a compressed body", "POST", "/ipc/echo", h + auth() + "Content-Encoding: gzip\r\n", "{}",
       415, "", false},
      {"two lengths", "POST", "/ipc/echo", h + auth() + "Content-Length: 2\r\n", "{}", 400, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = dispatcher->calls().size();
    const auto answer = raw_request(bridge->port(), request(c.method, c.path, c.headers, c.body));
    EXPECT_EQ(answer.status, c.status) << answer.head;
    if (c.status == 405) {
      const bool command_path = c.path.rfind("/ipc/", 0) == 0 && c.path.size() > 5;
      EXPECT_NE(answer.head.find(command_path ? "\r\nAllow: POST\r\n" : "\r\nAllow: GET, HEAD, POST\r\n"),
                std::string::npos)
          << answer.head;
    }
    if (c.status == 401) {
      EXPECT_NE(answer.head.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos);
    }
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_EQ(dispatcher->calls().size() - before, c.dispatched ? 1u : 0u);
    // The token never travels back.
    EXPECT_EQ(answer.body.find(kToken), std::string::npos);
  }
}

TEST_F(BridgeTest, ACommandRunsOnTheRequestsOwnWorker) {
  // Called, not dispatched: the bridge's worker runs the command itself
  // instead of holding a second thread to wait for it.
  const auto answer = raw_request(
      bridge->port(), request("POST", "/ipc/echo", "Host: " + host + "\r\n" + auth(), "{}"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true,"result":{}})");
  const auto threads = dispatcher->threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(dispatcher->dispatched(), 0);
}

TEST_F(BridgeTest, ServesTheEmbeddedFilesUnderItsPolicy) {
  const std::string h = "Host: " + host + "\r\n";
  // Each file with the bytes and every header of the pages' one answer,
  // connect-src 'self' being the bridge's own.
  const std::pair<const char*, const char*> files[] = {
      {"/", "index.html"}, {"/index.html", "index.html"}, {"/report.js", "report.js"}};
  for (const auto& [path, file] : files) {
    SCOPED_TRACE(path);
    const auto want = kelvro_pages::page_response(file, kelvro_pages::kBridgeConnectSrc);
    ASSERT_TRUE(want.has_value());
    const auto got = raw_request(bridge->port(), request("GET", path, h));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, want->body);
    // Every header line, the last one too, ends in CRLF.
    const std::string lines = got.head + "\r\n";
    EXPECT_NE(lines.find("\r\nContent-Type: " + want->content_type + "\r\n"),
              std::string::npos)
        << got.head;
    for (const auto& header : want->headers) {
      EXPECT_NE(lines.find("\r\n" + header.name + ": " + header.value + "\r\n"),
                std::string::npos)
          << header.name << "\n"
          << got.head;
    }
  }
  EXPECT_NE(raw_request(bridge->port(), request("GET", "/", h))
                .head.find("connect-src 'self'; "),
            std::string::npos);

  EXPECT_EQ(raw_request(bridge->port(), request("GET", "/nothing.js", h)).status, 404);
  EXPECT_EQ(raw_request(bridge->port(), request("GET", "/../etc/passwd", h)).status, 404);
  EXPECT_EQ(raw_request(bridge->port(), request("GET", "/", "Host: evil.example\r\n")).status, 403);
}

TEST_F(BridgeTest, ASlowClientDoesNotHoldUpOthers) {
  // One client sends half a request and stops; another runs a slow
  // command; a third still gets its answer at once.
  const int stalled = connect_to(bridge->port());
  ASSERT_GE(stalled, 0);
  const std::string partial = "POST /ipc/echo HTTP/1.1\r\nHost: " + host + "\r\n";
  ASSERT_GT(::send(stalled, partial.data(), partial.size(), MSG_NOSIGNAL), 0);

  std::thread slow([&] {
    raw_request(bridge->port(), request("POST", "/ipc/slow", "Host: " + host + "\r\n" + auth()));
  });
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  const auto quick = raw_request(
      bridge->port(), request("POST", "/ipc/echo", "Host: " + host + "\r\n" + auth(), "{}"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(quick.status, 200);
  EXPECT_LT(took, 1000ms);
  slow.join();
  ::close(stalled);
}

TEST_F(BridgeTest, ConnectionsABrowserKeepsOpenDoNotHoldUpACommand) {
  // A page load leaves a dozen kept-alive connections idle; each one holds a
  // worker while it waits for its next request.
  std::vector<int> idle;
  const std::string keep =
      "POST /ipc/echo HTTP/1.1\r\nHost: " + host + "\r\n" + auth() + "Content-Length: 2\r\n\r\n{}";
  for (int i = 0; i < 12; ++i) {
    const int fd = connect_to(bridge->port());
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, keep.data(), keep.size(), MSG_NOSIGNAL), 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = raw_request(
      bridge->port(), request("POST", "/ipc/echo", "Host: " + host + "\r\n" + auth(), "{}"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  for (const int fd : idle) ::close(fd);
}

TEST_F(BridgeTest, ALengthIsRequiredForACommand) {
  const std::string head = "POST /ipc/echo HTTP/1.1\r\nHost: " + host + "\r\n" + auth() +
                           "Connection: close\r\n\r\n{}";
  EXPECT_EQ(raw_request(bridge->port(), head).status, 411);
  EXPECT_TRUE(dispatcher->calls().empty());
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Sends `head`, then `piece` over and over up to `total` bytes, from a
// thread of its own, while this thread reads the answer; the sender stops
// when the bridge closes the connection. Nothing is allocated per piece, so
// what this process's memory does is the bridge's.
RawAnswer flood(std::uint16_t port, const std::string& head, std::size_t total,
                const std::string& piece) {
  RawAnswer out;
  const int fd = connect_to(port);
  if (fd < 0) return out;
  std::thread sender([&] {
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
    std::size_t sent = 0;
    while (sent < total) {
      const auto n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string all;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  out.head = all.substr(0, all.find("\r\n\r\n"));
  if (all.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(all.substr(9, 3));
  return out;
}

TEST_F(BridgeTest, RefusesHugeRequestsBeforeReadingThem) {
  // Each one is refused from its head, before its body (or the rest of its
  // head) is read, so the bridge's memory does not grow with it.
  const std::string h = "Host: " + host + "\r\n";
  const std::string wrong = "Authorization: Bearer " + std::string(63, '0') + "1\r\n";
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "X-Line: 1\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::size_t total;
    std::string piece;
    int status;
  };
  const std::vector<Case> cases = {
      {"256 MiB chunked without the token",
       "POST /ipc/echo HTTP/1.1\r\n" + h + wrong + "Transfer-Encoding: chunked\r\n\r\n",
       std::size_t{256} << 20, chunk, 401},
      {"256 MiB chunked with the token",
       "POST /ipc/echo HTTP/1.1\r\n" + h + auth() + "Transfer-Encoding: chunked\r\n\r\n",
       std::size_t{256} << 20, chunk, 411},
      {"256 MiB announced with the token",
       "POST /ipc/echo HTTP/1.1\r\n" + h + auth() + "Content-Length: 268435456\r\n\r\n",
       std::size_t{256} << 20, chunk, 413},
      {"a million header lines", "GET / HTTP/1.1\r\n" + h, std::size_t{1'000'000} * 12,
       lines,
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = resident_bytes();
    const auto answer = flood(bridge->port(), c.head, c.total, c.piece);
    const std::size_t after = resident_bytes();
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_LT(after, before + (std::size_t{8} << 20)) << "grew by " << (after - before) / 1024 << " KiB";
  }
  EXPECT_TRUE(dispatcher->calls().empty());
}

TEST_F(BridgeTest, TricklingClientsDoNotHoldUpCommands) {
  // 64 connections without the token each send a byte of a request head
  // every half second, and open again when they are closed; meanwhile the
  // state poll with the token is answered at once, every time.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string slow = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
    std::vector<int> fds(64, -1);
    std::vector<std::size_t> sent(64, 0);
    while (!done.load()) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) {
          fds[i] = connect_to(bridge->port());
          sent[i] = 0;
        }
        const char byte = sent[i] < slow.size() ? slow[sent[i]] : 'a';
        if (fds[i] >= 0 && ::send(fds[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ++sent[i];
        } else if (fds[i] >= 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
      for (int t = 0; t < 10 && !done.load(); ++t) std::this_thread::sleep_for(50ms);
    }
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  std::this_thread::sleep_for(300ms);
  std::vector<std::chrono::steady_clock::duration> took;
  int answered = 0;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = raw_request(
        bridge->port(), request("POST", "/ipc/echo", "Host: " + host + "\r\n" + auth(), "{}"));
    took.push_back(std::chrono::steady_clock::now() - start);
    if (answer.status == 200) ++answered;
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  trickle.join();
  EXPECT_EQ(answered, static_cast<int>(took.size()));
  EXPECT_GE(took.size(), 20u);
  // Blocked, a poll waits seconds; on a busy machine one may be a little
  // late, so the bound is on nine in ten, and none waits long.
  std::sort(took.begin(), took.end());
  const auto ninth = took[took.size() * 9 / 10];
  EXPECT_LT(ninth, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(ninth).count()
                          << " ms";
  EXPECT_LT(took.back(), 1s);
}

// The local end of the socket `fd` is the bridge's port and its remote end
// the local end of `client`.
bool accepted_from(int fd, std::uint16_t port, int client) {
  sockaddr_in local{}, peer{}, mine{};
  socklen_t a = sizeof local, b = sizeof peer, c = sizeof mine;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) == 0 &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) == 0 &&
         ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &c) == 0 &&
         local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
         peer.sin_port == mine.sin_port;
}

TEST_F(BridgeTest, AcceptedConnectionsAreClosedOnExec) {
  // A program the application starts with exec (the updater restarting
  // it) must not inherit a client's connection.
  const int client = connect_to(bridge->port());
  ASSERT_GE(client, 0);
  int found = -1;
  for (int attempt = 0; attempt < 200 && found < 0; ++attempt) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      if (fd != client && accepted_from(fd, bridge->port(), client)) found = fd;
    }
    if (found < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(found, 0);
  EXPECT_NE(::fcntl(found, F_GETFD) & FD_CLOEXEC, 0);
  ::close(client);
}

TEST_F(BridgeTest, LeavesNoCopyOfACommandsArguments) {
  // The release suite runs it; see memory_scan.hpp.
  if (kelvro_testing::memory_scan_is_meaningless()) GTEST_SKIP() << "memory scan in a sanitizer build";
  // A fresh secret, so that no copy of it is anywhere before the call.
  std::array<std::uint8_t, 24> bytes{};
  kelvro_base::random_bytes(bytes.data(), bytes.size());
  std::string secret = "S";
  for (const auto b : bytes) secret += static_cast<char>('a' + b % 26);
  sodium_memzero(bytes.data(), bytes.size());

  // Built in one buffer that never grows, so the test leaves no copy of
  // its own behind.
  const std::string open = R"({"apiKey":"k","secret":")";
  const std::string close = R"(","passphrase":"p"})";
  const std::string head = "POST /ipc/secret HTTP/1.1\r\nHost: " + host + "\r\n" + auth() +
                           "Content-Length: " +
                           std::to_string(open.size() + secret.size() + close.size()) +
                           "\r\nConnection: close\r\n\r\n";
  std::string req;
  req.reserve(head.size() + open.size() + secret.size() + close.size());
  req.append(head).append(open).append(secret).append(close);
  const auto answer = raw_request(bridge->port(), req);
  sodium_memzero(req.data(), req.size());
  EXPECT_EQ(answer.status, 200) << answer.head;
  // The connection is closed and its worker is done.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(kelvro_testing::copies_in_memory(secret), 0u);
  sodium_memzero(secret.data(), secret.size());
}

TEST(Bridge, StopsCleanlyAndRefusesAPortInUse) {
  auto dispatcher = std::make_shared<EchoDispatcher>();
  auto first = UiBridge::start(dispatcher, new_bridge_token());
  ASSERT_TRUE(first);
  BridgeOptions same;
  same.port = (*first)->port();
  auto second = UiBridge::start(dispatcher, new_bridge_token(), same);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find(std::to_string(same.port)), std::string::npos);
  (*first)->stop();
  (*first)->stop();
  EXPECT_LT(connect_to(same.port), 0);
}

TEST(Bridge, TokensAreFreshHexOf64Digits) {
  const auto a = new_bridge_token();
  const auto b = new_bridge_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.expose().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace kelvro_shell
