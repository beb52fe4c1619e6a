// The command surface served headless on loopback, so the web UI runs in any
// browser: the embedded UI files by GET (as kelvro_pages answers them, the
// window's very headers with connect-src 'self'), and every command by
// POST /ipc/{command} with a bearer token that only the person who started
// the bridge has seen (it is printed once and travels in the URL fragment,
// which browsers never send to a server).
//
// Only this machine's own pages may talk to it: it listens on 127.0.0.1,
// answers only requests addressed to 127.0.0.1:PORT or localhost:PORT (a DNS
// name rebound to 127.0.0.1 carries its own Host and is refused), and a
// request with an Origin must come from the bridge's own origin.
//
// Any local process can connect, so nothing a client without the token
// sends may cost much: one thread reads every connection's request head
// (within a total deadline, capped in size and lines) without holding a
// worker, refuses what is not ours before any body is read, and only then
// hands the request to a worker. Requests whose token checked out have
// workers of their own, so clients without it cannot take them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/shell/src/ipc.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"

namespace kelvro_shell {

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::size_t max_body = std::size_t{1} << 20;
  // How long one read or write of a request's body or answer may wait.
  std::chrono::seconds io_timeout{10};
  // How long a client may take to send a whole request head, and how long
  // a kept-alive connection may wait for its next one.
  std::chrono::milliseconds head_timeout{2000};
};

class UiBridge {
 public:
  // Binds 127.0.0.1:port and starts serving on a thread of its own. The
  // error is the reason the port could not be bound.
  static kelvro_base::Result<std::unique_ptr<UiBridge>, std::string> start(
      std::shared_ptr<IpcDispatcher> dispatcher, kelvro_base::SecretString token,
      BridgeOptions options = {});
  ~UiBridge();
  UiBridge(const UiBridge&) = delete;
  UiBridge& operator=(const UiBridge&) = delete;

  std::uint16_t port() const;
  // The one line printed at start:
  // {"url":"http://127.0.0.1:PORT/#token=TOKEN","token":"TOKEN"}
  std::string announce_line() const;
  // Stops accepting and waits for the serving thread; idempotent.
  void stop();

  struct Impl;

 private:
  explicit UiBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A fresh bridge token: 32 random bytes as 64 hexadecimal digits.
kelvro_base::SecretString new_bridge_token();

}  // namespace kelvro_shell
