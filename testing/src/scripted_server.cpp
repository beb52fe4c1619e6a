/*
 * Runs a small HTTP server on the loopback interface that records requests and either answers them
 * with a fixed 200 or closes the connection, as scripted. One thread accepts and starts a worker
 * for each connection; a worker reads a request, records it, takes the next reply and loops, so a
 * connection can carry several requests. The mutex guards the script, the records and the list of
 * open descriptors. Received bytes are wiped after use, so the server leaves no copies for a
 * memory scan to find.
 */
#include "testing/src/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/src/crypto.hpp"

namespace kelvro_testing {

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into a false result instead of SIGPIPE.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ScriptedServer::ScriptedServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  // The acceptor goes first, so that no worker or descriptor is added afterwards. The shutdown
  // then wakes workers waiting on their sockets. They are joined without the mutex, which each
  // needs once more to leave.
  acceptor_.join();
  drop_connections();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ScriptedServer::script(std::deque<Reply> replies) {
  std::lock_guard<std::mutex> hold(mu_);
  replies_ = std::move(replies);
}

std::vector<ScriptedServer::Seen> ScriptedServer::seen() const {
  std::lock_guard<std::mutex> hold(mu_);
  return seen_;
}

int ScriptedServer::connections() const {
  std::lock_guard<std::mutex> hold(mu_);
  return accepted_;
}

void ScriptedServer::drop_connections() {
  std::lock_guard<std::mutex> hold(mu_);
  // Shuts down without closing: the worker sees the end of the stream and closes the descriptor
  // itself.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void ScriptedServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stopping_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> hold(mu_);
    const int id = ++accepted_;
    // Listed before its worker starts, so drop_connections() reaches the connection from the
    // beginning.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void ScriptedServer::serve(int fd, int id) {
  std::string buf;
  // Reserved once and never outgrown: a reallocation would leave received bytes behind in freed
  // memory. A request that does not fit ends the connection below.
  buf.reserve(64 * 1024);
  char chunk[4096];
  auto forget = [&] {
    // Every byte the buffer ever held, not only its current contents.
    buf.resize(buf.capacity());
    kelvro_base::secure_zero(buf.data(), buf.size());
    kelvro_base::secure_zero(chunk, sizeof chunk);
    buf.clear();
  };
  for (;;) {
    // One request: its head, then as many body bytes as it announces.
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    bool closed = false;
    while (!closed) {
      if (head_end == std::string::npos) {
        head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string head = buf.substr(0, head_end);
          std::transform(head.begin(), head.end(), head.begin(), lower);
          const auto cl = head.find("\r\ncontent-length:");
          // 17 is the length of "\r\ncontent-length:", and strtoul skips the space after it. The
          // leading line break ties the match to the start of a header line. Without the header,
          // need stays 0.
          if (cl != std::string::npos) need = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
          kelvro_base::secure_zero(head.data(), head.size());
        }
      }
      // The 4 is the blank line's "\r\n\r\n": a head of 60 bytes with a body of 5 is complete at
      // 69.
      if (head_end != std::string::npos && buf.size() >= head_end + 4 + need) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        if (stopping_) closed = true;
        continue;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0 || buf.size() + static_cast<std::size_t>(n) > buf.capacity()) {
        closed = true;
      } else {
        buf.append(chunk, static_cast<std::size_t>(n));
        kelvro_base::secure_zero(chunk, static_cast<std::size_t>(n));
      }
    }
    if (closed) break;
    Seen s;
    s.connection = id;
    const std::string_view text(buf.data(), head_end);
    const auto line_end = text.find("\r\n");
    const std::string_view line = text.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    s.method = std::string(line.substr(0, sp1));
    // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so the path is the 2 characters from 5.
    s.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = line_end + 2;
    while (pos < text.size()) {
      auto end = text.find("\r\n", pos);
      // The last header has no line break of its own, since `text` stops before the blank line.
      if (end == std::string_view::npos) end = text.size();
      const std::string_view h = text.substr(pos, end - pos);
      const auto colon = h.find(':');
      std::string name(h.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), lower);
      s.header_names.push_back(std::move(name));
      pos = end + 2;
    }
    s.body_size = need;
    // Wiped before the erase, and only after method, path and header names were copied out,
    // because `text` points into this buffer.
    kelvro_base::secure_zero(buf.data(), head_end + 4 + need);
    buf.erase(0, head_end + 4 + need);  // the rest is the next request's
    // Stays in force when the script has run out.
    Reply reply = Reply::Answer;
    {
      std::lock_guard<std::mutex> hold(mu_);
      seen_.push_back(std::move(s));
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
    }
    if (reply == Reply::Close || !write_all(fd, kAnswer)) break;
  }
  forget();
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Taken off the list before the close: the system may give the number to a new connection,
    // which drop_connections() would then hit.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace kelvro_testing
