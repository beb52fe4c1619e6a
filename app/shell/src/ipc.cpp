#include "app/shell/src/ipc.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace kelvro_shell {

namespace {

// The one answer of a dispatched command, on whichever thread it comes.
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

}  // namespace

IpcReply IpcDispatcher::call(std::string command, std::string args_json) {
  // Shared with the callback: put() may still be notifying after take()
  // has returned and this frame is gone.
  auto slot = std::make_shared<ReplySlot>();
  dispatch(std::move(command), std::move(args_json),
           [slot](IpcReply reply) { slot->put(std::move(reply)); });
  return slot->take();
}

}  // namespace kelvro_shell
