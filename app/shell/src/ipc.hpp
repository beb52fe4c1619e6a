// The command surface the web UI drives the application through: a command
// name and one JSON object of arguments in, a JSON result or an error text
// out. The desktop window and the loopback bridge both hand their calls to an
// IpcDispatcher, so the page sees the same commands in either host.
#pragma once

#include <functional>
#include <string>

namespace kelvro_shell {

// What one command answered: on success `body` is the result as JSON text;
// on failure it is the error's display text (plain text, not JSON).
struct IpcReply {
  bool ok = false;
  std::string body;
};

// Called exactly once per dispatched command, on a worker thread: a host
// with a UI thread moves the answer there itself.
using IpcDone = std::function<void(IpcReply)>;

class IpcDispatcher {
 public:
  virtual ~IpcDispatcher() = default;
  // Never blocks the caller for the command's work: the command runs on a
  // worker thread. `args_json` is the argument object's JSON text ("" or
  // "null" means no arguments).
  virtual void dispatch(std::string command, std::string args_json, IpcDone done) = 0;
  // For a host that already runs each request on a worker of its own (the
  // bridge): the answer, with the caller's thread blocked until it is there.
  // A dispatcher that can run the command right on the calling thread does
  // so, and the request then holds that one thread only; this default hands
  // it to dispatch and waits.
  virtual IpcReply call(std::string command, std::string args_json);
};

}  // namespace kelvro_shell
