// The loopback bridge over real sockets: what it serves, what it refuses and
// that one slow or hostile client does not hold up the others.
#include "app/shell/src/bridge.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.hpp"

namespace kelvro_shell {
namespace {

using namespace std::chrono_literals;

// Answers "echo" with its arguments, "fail" with an error text (quotes and a
// line break in it), "slow" after a while, and records every call.
class EchoDispatcher : public IpcDispatcher {
 public:
  // The call is recorded before the answering thread starts, so once a client holds its reply the
  // call is already counted and tests can compare counts without waiting.
  void dispatch(std::string command, std::string args_json, IpcDone done) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(command);
    }
    // The thread captures copies of the command, the arguments and the callback, and not this, so
    // it may outlive the dispatcher. dispatch itself returns at once and the reply comes later
    // from the other thread.
    std::thread([command, args_json, done] {
      if (command == "echo") {
        // Arguments are pasted into the reply as JSON text, so an empty body has to become the
        // literal null; an empty result would leave the reply unparsable.
        done(IpcReply{true, args_json.empty() ? "null" : args_json});
      } else if (command == "slow") {
        // Must stay well above the 1000 ms limit in ASlowClientDoesNotHoldUpOthers, or a request
        // queued behind this one could still pass there.
        std::this_thread::sleep_for(1500ms);
        done(IpcReply{true, "\"late\""});
      } else {
        done(IpcReply{false, "코어 오류: \"따옴표\"\n두 줄"});
      }
    }).detach();
  }
  // Returns a copy made under the lock, so the caller can count or walk it while dispatch goes on
  // adding calls.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Names arrive without the leading slash, and a request for "/" is expected to ask for index.html.
// An empty optional is what the tests see as a 404.
std::optional<UiAsset> test_assets(std::string_view path) {
  if (path == "index.html") return UiAsset{"<!doctype html><title>Kelvro</title>", "text/html"};
  if (path == "report.js") return UiAsset{"'use strict';", "text/javascript"};
  return std::nullopt;
}

// A status of 0 means that no connection was made or that no HTTP/1.1 status line came back, so it
// cannot be mistaken for a real answer.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// Returns a connected socket that the caller has to close, or -1 when nothing accepts on that
// loopback port. The last checks of StopsCleanlyAndRefusesAPortInUse rely on the -1.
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
  return fd;
}

// Sends the request bytes as they are (so tests choose every header) and
// reads the whole answer; the request asks the server to close afterwards.
RawAnswer raw_request(std::uint16_t port, const std::string& request) {
  RawAnswer out;
  const int fd = connect_to(port);
  if (fd < 0) return out;
  std::size_t sent = 0;
  // send may take only part of a large request, such as the body of just over 1 MiB, so the rest
  // is sent from where it stopped. A failed send only ends the loop: a server that refuses early
  // may already have answered, and that answer is still read below.
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string all;
  char buf[4096];
  // Reads until the server closes, which is why request() adds Connection: close. On a kept-alive
  // connection this loop would wait for more bytes after the answer.
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto split = all.find("\r\n\r\n");
  // Without a blank line split is npos, so everything received becomes the head and the body stays
  // empty.
  out.head = all.substr(0, split);
  if (split != std::string::npos) out.body = all.substr(split + 4);
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9:
  // "HTTP/1.1 413 ..." gives 413.
  if (all.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(all.substr(9, 3));
  return out;
}

class BridgeTest : public ::testing::Test {
 protected:
  // No port is asked for; the one in use is read back from the bridge. A failed start is fatal
  // here, so no test body runs with an empty bridge pointer.
  void SetUp() override {
    dispatcher = std::make_shared<EchoDispatcher>();
    auto started = UiBridge::start(dispatcher, test_assets, kelvro_base::SecretString(kToken));
    ASSERT_TRUE(started) << started.error();
    bridge = std::move(*started);
    host = "127.0.0.1:" + std::to_string(bridge->port());
  }

  // Every line in headers must bring its own line break, because Content-Length follows directly.
  // Leaving a header out of that text is how the cases test a missing Host or token.
  std::string request(const std::string& method, const std::string& path,
                      const std::string& headers, const std::string& body = "") const {
    return method + " " + path + " HTTP/1.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }
  std::string auth() const { return "Authorization: Bearer " + std::string(kToken) + "\r\n"; }

  // A fixed token of the same form as new_bridge_token gives, so tests can build wrong variants of
  // it and search answers for it.
  static constexpr std::string_view kToken =
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::shared_ptr<EchoDispatcher> dispatcher;
  std::unique_ptr<UiBridge> bridge;
  std::string host;
};

TEST_F(BridgeTest, AnnouncesItsUrlWithTheTokenInTheFragment) {
  auto line = kelvro_base::parse_json(bridge->announce_line());
  ASSERT_TRUE(line);
  // The token stands after the #, a part of the URL that browsers keep to themselves and do not
  // send in the request.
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
    // Kept apart from the status because a failing command also answers 200; only the dispatcher's
    // record tells whether a command was run.
    bool dispatched;
  };
  const std::string h = "Host: " + host + "\r\n";
  const std::string local = "Host: localhost:" + std::to_string(bridge->port()) + "\r\n";
  // The shift binds before the or, so this is 1048576 | 1 = 1048577 spaces, one byte over 1 MiB.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one bridge and one dispatcher, so each looks at the growth of the record and
    // not at its total.
    const auto before = dispatcher->calls().size();
    const auto answer = raw_request(bridge->port(), request(c.method, c.path, c.headers, c.body));
    EXPECT_EQ(answer.status, c.status) << answer.head;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_EQ(dispatcher->calls().size() - before, c.dispatched ? 1u : 0u);
    // The token never travels back.
    EXPECT_EQ(answer.body.find(kToken), std::string::npos);
  }
}

TEST_F(BridgeTest, ServesTheEmbeddedFilesUnderItsPolicy) {
  // The requests in this test carry no Authorization header: the page has to load before its
  // script can use the token. The Host check still applies, as the last request shows.
  const std::string h = "Host: " + host + "\r\n";
  auto root = raw_request(bridge->port(), request("GET", "/", h));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<!doctype html><title>Kelvro</title>");
  EXPECT_NE(root.head.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(root.head.find("Content-Security-Policy: " + std::string(kBridgeContentSecurityPolicy)),
            std::string::npos);
  EXPECT_NE(root.head.find("X-Content-Type-Options: nosniff"), std::string::npos);

  EXPECT_EQ(raw_request(bridge->port(), request("GET", "/report.js", h)).body, "'use strict';");
  EXPECT_EQ(raw_request(bridge->port(), request("GET", "/nothing.js", h)).status, 404);
  // The raw socket sends the dots as written, where a client library might tidy the path before
  // the server saw it.
  EXPECT_EQ(raw_request(bridge->port(), request("GET", "/../etc/passwd", h)).status, 404);
  EXPECT_EQ(raw_request(bridge->port(), request("GET", "/", "Host: evil.example\r\n")).status, 403);
}

TEST_F(BridgeTest, ASlowClientDoesNotHoldUpOthers) {
  // One client sends half a request and stops; another runs a slow
  // command; a third still gets its answer at once.
  const int stalled = connect_to(bridge->port());
  ASSERT_GE(stalled, 0);
  // Ends after the Host line without the blank line that closes the headers, so the server keeps
  // waiting for the rest.
  const std::string partial = "POST /ipc/echo HTTP/1.1\r\nHost: " + host + "\r\n";
  ASSERT_GT(::send(stalled, partial.data(), partial.size(), MSG_NOSIGNAL), 0);

  std::thread slow([&] {
    raw_request(bridge->port(), request("POST", "/ipc/slow", "Host: " + host + "\r\n" + auth()));
  });
  // Gives the slow command time to get under way. About 1400 ms of its sleep are then left, so a
  // quick request stuck behind it would miss the 1000 ms limit.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  const auto quick = raw_request(
      bridge->port(), request("POST", "/ipc/echo", "Host: " + host + "\r\n" + auth(), "{}"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(quick.status, 200);
  EXPECT_LT(took, 1000ms);
  // The thread uses locals of this test by reference, so it has to end before they go away.
  slow.join();
  ::close(stalled);
}

TEST_F(BridgeTest, ConnectionsABrowserKeepsOpenDoNotHoldUpACommand) {
  // A page load leaves a dozen kept-alive connections idle; each one holds a
  // worker while it waits for its next request.
  std::vector<int> idle;
  // Has no Connection: close, and HTTP/1.1 keeps connections open by default, so each one stays
  // with the server after its answer.
  const std::string keep =
      "POST /ipc/echo HTTP/1.1\r\nHost: " + host + "\r\n" + auth() + "Content-Length: 2\r\n\r\n{}";
  for (int i = 0; i < 12; ++i) {
    const int fd = connect_to(bridge->port());
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, keep.data(), keep.size(), MSG_NOSIGNAL), 0);
    idle.push_back(fd);
  }
  // Time for the dozen requests to be answered, so that their connections are idle when the
  // measured one arrives.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = raw_request(
      bridge->port(), request("POST", "/ipc/echo", "Host: " + host + "\r\n" + auth(), "{}"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  // Closed only after the measurement; closing them earlier would free what they hold and the test
  // would prove nothing.
  for (const int fd : idle) ::close(fd);
}

TEST(Bridge, StopsCleanlyAndRefusesAPortInUse) {
  auto dispatcher = std::make_shared<EchoDispatcher>();
  auto first = UiBridge::start(dispatcher, test_assets, new_bridge_token());
  ASSERT_TRUE(first);
  BridgeOptions same;
  // Asks for the very port the running bridge has, so the second start must fail, and its error
  // has to name that port.
  same.port = (*first)->port();
  auto second = UiBridge::start(dispatcher, test_assets, new_bridge_token(), same);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find(std::to_string(same.port)), std::string::npos);
  (*first)->stop();
  (*first)->stop();
  // stop was called twice above, so a repeated stop has to be harmless, and afterwards nothing may
  // accept on the port.
  EXPECT_LT(connect_to(same.port), 0);
}

TEST(Bridge, TokensAreFreshHexOf64Digits) {
  const auto a = new_bridge_token();
  const auto b = new_bridge_token();
  // 64 hex digits stand for 32 bytes.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.expose().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace kelvro_shell

namespace kelvro_shell {
namespace {

TEST(UiPolicy, AllowsExactlyTheInlineElementsOfThePage) {
  struct Case {
    std::string name;
    std::string html;
    std::string script_src;
    std::string style_src;
  };
  // The hash covers the exact text between the tags, line breaks and indentation included, so
  // changing one space in a sample needs a new hash. Linked scripts add none, as 'self' already
  // covers them.
  const std::vector<Case> cases = {
      {"no inline elements", "<script src=\"report.js\"></script><p>x</p>", "'self'", "'self'"},
      {"one inline script beside linked ones",
       "<script src=\"report.js\"></script><script>\n  'use strict';\n  start();\n</script>"
       "<script src=\"explorer.js\"></script>",
       "'self' 'sha256-ShJ6WnkSzA95OJ5GdK/Xz/IdvPic5EnhAHsL7AEH+EA='", "'self'"},
      {"inline style", "<style>body{color:red}</style>", "'self'",
       "'self' 'sha256-FcQqt3aNlV7AZnGV4zkQRVeCeJOxbMPnQSx258L803E='"},
      {"an unclosed script allows nothing", "<script>alert(1)", "'self'", "'self'"},
      {"a tag that only begins like script", "<scripty>x</scripty>", "'self'", "'self'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string policy = ui_content_security_policy(c.html);
    // The closing semicolon is part of the search, so an extra source fails the case: "script-src
    // 'self';" is not found in a policy that goes on with a hash after 'self'.
    EXPECT_NE(policy.find("script-src " + c.script_src + ";"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src " + c.style_src + ";"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  }
  // Ties the function to the constant the bridge test looks for: with nothing inline, both have to
  // be the same text.
  EXPECT_EQ(ui_content_security_policy("<p></p>"), kBridgeContentSecurityPolicy);
}

}  // namespace
}  // namespace kelvro_shell
