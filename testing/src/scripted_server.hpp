// An HTTP/1.1 server on 127.0.0.1 for the HTTP client's connection tests:
// it keeps connections open, answers each request as scripted (an answer,
// or closing the connection without one), and records every request with
// the connection it came on. What it reads is zeroed once parsed, so a scan
// of the process's memory finds only what the client kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvro_testing {

class ScriptedServer {
 public:
  enum class Reply {
    Answer,  // 200 with the body "ok", the connection kept open
    Close,   // the request is read whole, then the connection is closed unanswered
  };
  struct Seen {
    int connection = 0;  // 1 for the first connection accepted, and so on
    std::string method;
    std::string path;
    std::vector<std::string> header_names;  // lower-cased, values not kept
    std::size_t body_size = 0;
  };

  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/x") const;
  // Replies to the next requests, in order; once used up, every request is
  // answered.
  void script(std::deque<Reply> replies);
  std::vector<Seen> seen() const;
  int connections() const;
  // Closes every open connection at once, as a server that restarts does.
  void drop_connections();

 private:
  void accept_loop();
  void serve(int fd, int id);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<Seen> seen_;
  std::vector<int> open_fds_;
  int accepted_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kelvro_testing
