#include "app/shell/src/bridge.hpp"

#include <httplib.h>
#include <sodium.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"

namespace kelvro_shell {

namespace {

constexpr std::string_view kTarget = "kelvro_shell::bridge";
constexpr std::string_view kIpcPrefix = "/ipc/";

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

// Waits for the one answer a dispatched command gives, on whichever thread
// it comes.
class ReplySlot {
 public:
  void put(IpcReply reply) {
    {
      std::lock_guard lock(mu_);
      reply_ = std::move(reply);
      done_ = true;
    }
    cv_.notify_all();
  }
  IpcReply take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return std::move(reply_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  IpcReply reply_;
};

void set_common_headers(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Cross-Origin-Resource-Policy", "same-origin");
  res.set_header("X-Frame-Options", "DENY");
}

void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  set_common_headers(res);
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// The texts of the inline elements named `tag` (those without a src
// attribute), in document order. The UI files are ours, so this reads only
// the plain form they are written in.
std::vector<std::string_view> inline_elements(std::string_view html, std::string_view tag) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  std::size_t at = 0;
  while ((at = html.find(open, at)) != std::string_view::npos) {
    const std::size_t tag_end = html.find('>', at);
    if (tag_end == std::string_view::npos) break;
    const std::string_view attributes = html.substr(at + open.size(), tag_end - at - open.size());
    const std::size_t end = html.find(close, tag_end);
    if (end == std::string_view::npos) break;
    const bool boundary = attributes.empty() || attributes.front() == ' ' ||
                          attributes.front() == '\n' || attributes.front() == '\t';
    if (boundary && attributes.find("src=") == std::string_view::npos) {
      out.push_back(html.substr(tag_end + 1, end - tag_end - 1));
    }
    at = end + close.size();
  }
  return out;
}

std::string hash_sources(std::string_view html, std::string_view tag) {
  std::string out;
  for (const auto text : inline_elements(html, tag)) {
    const auto digest = kelvro_base::sha256(text);
    out += " 'sha256-" +
           kelvro_base::base64_encode(
               std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
           "'";
  }
  return out;
}

}  // namespace

std::string ui_content_security_policy(std::string_view html) {
  return "default-src 'none'; script-src 'self'" + hash_sources(html, "script") +
         "; style-src 'self'" + hash_sources(html, "style") +
         "; img-src 'self' data:; font-src 'self'; connect-src 'self'; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'";
}

struct UiBridge::Impl {
  std::shared_ptr<IpcDispatcher> dispatcher;
  UiAssetLookup assets;
  kelvro_base::SecretString token;
  kelvro_base::SecretString expected_authorization;  // "Bearer " + token
  BridgeOptions options;
  httplib::Server server;
  std::uint16_t port = 0;
  std::thread thread;
  std::once_flag stopped;

  bool host_allowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  bool origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
  }

  // The whole header value against "Bearer TOKEN" in constant time (the
  // length of a token is no secret: it is always 64 digits).
  bool authorized(const httplib::Request& req) const {
    if (req.get_header_value_count("Authorization") != 1) return false;
    return expected_authorization.equals(req.get_header_value("Authorization"));
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    if (path == "/") path = "/index.html";
    const auto asset = assets ? assets(std::string_view(path).substr(1)) : std::nullopt;
    if (!asset) {
      plain(res, 404, "not found");
      return;
    }
    res.status = 200;
    set_common_headers(res);
    const bool html = asset->mime.rfind("text/html", 0) == 0;
    res.set_header("Content-Security-Policy", html ? ui_content_security_policy(asset->bytes)
                                                   : std::string(kBridgeContentSecurityPolicy));
    res.set_content(asset->bytes, asset->mime.c_str());
  }

  void serve_command(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      plain(res, 401, "unauthorized");
      return;
    }
    const std::string command = req.path.substr(kIpcPrefix.size());
    auto slot = std::make_shared<ReplySlot>();
    dispatcher->dispatch(command, req.body,
                         [slot](IpcReply reply) { slot->put(std::move(reply)); });
    const IpcReply reply = slot->take();

    // The result is already JSON text; the error is plain text and is
    // written as a JSON string.
    std::string body;
    if (reply.ok) {
      body = "{\"ok\":true,\"result\":" + reply.body + "}";
    } else {
      body = "{\"ok\":false,\"error\":";
      kelvro_base::append_json_string(body, reply.body);
      body += "}";
    }
    res.status = 200;
    set_common_headers(res);
    res.set_content(body, "application/json; charset=utf-8");
  }

  void configure() {
    server.set_payload_max_length(options.max_body);
    // An answer is small and written in pieces; waiting to coalesce them
    // would add a delayed-ACK round to every poll.
    server.set_tcp_nodelay(true);
    // Without SO_REUSEPORT, which the library sets by default: a second
    // bridge on a port already served must fail to bind, not share it.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const auto timeout = static_cast<time_t>(options.io_timeout.count());
    server.set_read_timeout(timeout, 0);
    server.set_write_timeout(timeout, 0);
    // A page load opens several connections and a browser keeps each open
    // between requests; each holds a worker while it waits. Idle
    // connections are let go soon and the pool is larger than what one
    // browser opens, so a command never queues behind idle connections.
    server.set_keep_alive_timeout(2);
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!host_allowed(req) || !origin_allowed(req)) {
        plain(res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
      const bool get = req.method == "GET" || req.method == "HEAD";
      const bool ipc = req.method == "POST" && req.path.rfind(kIpcPrefix, 0) == 0 &&
                       req.path.size() > kIpcPrefix.size();
      if (!get && !ipc) {
        res.set_header("Allow", "GET, HEAD, POST");
        plain(res, 405, "method not allowed");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serve_asset(req, res);
    });
    server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serve_command(req, res);
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // httplib's own refusals (an oversized body is 413) keep their status,
      // with a plain body instead of its default page.
      set_common_headers(res);
      if (res.body.empty()) res.set_content(std::to_string(res.status), "text/plain");
    });
  }
};

UiBridge::UiBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UiBridge::~UiBridge() { stop(); }

kelvro_base::Result<std::unique_ptr<UiBridge>, std::string> UiBridge::start(
    std::shared_ptr<IpcDispatcher> dispatcher, UiAssetLookup assets,
    kelvro_base::SecretString token, BridgeOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->dispatcher = std::move(dispatcher);
  impl->assets = std::move(assets);
  impl->expected_authorization = kelvro_base::SecretString("Bearer " + std::string(token.expose()));
  impl->token = std::move(token);
  impl->options = options;
  impl->configure();

  int bound = -1;
  if (options.port == 0) {
    bound = impl->server.bind_to_any_port("127.0.0.1");
  } else if (impl->server.bind_to_port("127.0.0.1", options.port)) {
    bound = options.port;
  }
  if (bound <= 0) {
    return kelvro_base::fail("127.0.0.1:" + std::to_string(options.port) +
                             "에 연결을 열 수 없습니다(이미 사용 중일 수 있음)");
  }
  impl->port = static_cast<std::uint16_t>(bound);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  // A stop before the serving loop is running would be lost (the library
  // only stops a running server), so start returns once it runs.
  for (int i = 0; i < 5000 && !impl->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
  std::call_once(impl_->stopped, [this] {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

kelvro_base::SecretString new_bridge_token() {
  std::array<std::uint8_t, 32> bytes{};
  kelvro_base::random_bytes(bytes.data(), bytes.size());
  std::string hex = hex_of(bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return kelvro_base::SecretString::take(hex);
}

}  // namespace kelvro_shell
