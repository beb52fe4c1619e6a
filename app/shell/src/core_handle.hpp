// The one engine as every command, the run service and the scheduler reach
// it: a runtime that holds it or nothing (unconfigured), behind one lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "app/core/src/engine.hpp"
#include "app/shell/src/error.hpp"
#include "base/src/result.hpp"

namespace kelvro_shell {

// Either nothing (unconfigured) or the one engine.
class ShellRuntime {
 public:
  ShellRuntime() = default;
  explicit ShellRuntime(kelvro_core::KelvroCore core)
      : core_(std::make_unique<kelvro_core::KelvroCore>(std::move(core))) {}

  bool configured() const { return core_ != nullptr; }
  kelvro_core::KelvroCore* core() { return core_.get(); }
  const kelvro_core::KelvroCore* core() const { return core_.get(); }

 private:
  std::unique_ptr<kelvro_core::KelvroCore> core_;
};

// One lock around the runtime. A thread that throws while holding it leaves
// it poisoned: the engine may be half-way through a step, so from then on
// commands refuse it (LockPoisoned) and only the scheduler takes it over.
class CoreHandle {
 public:
  // Holds the lock for as long as it lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Leaving by an exception poisons the handle.
    ~Guard();

    ShellRuntime& runtime() { return handle_->runtime_; }
    // The engine, or null when unconfigured.
    kelvro_core::KelvroCore* core() { return handle_->runtime_.core(); }
    // Puts a new runtime in place; the previous engine is dropped.
    void replace(ShellRuntime runtime) { handle_->runtime_ = std::move(runtime); }
    // Drops the engine: unconfigured.
    void clear() { handle_->runtime_ = ShellRuntime(); }

   private:
    friend class CoreHandle;
    Guard(CoreHandle& handle, std::unique_lock<std::mutex> lock);
    CoreHandle* handle_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_;
  };

  CoreHandle() = default;
  explicit CoreHandle(ShellRuntime runtime) : runtime_(std::move(runtime)) {}
  CoreHandle(const CoreHandle&) = delete;
  CoreHandle& operator=(const CoreHandle&) = delete;

  // Waits for the lock; LockPoisoned (lock released again) when poisoned.
  kelvro_base::Result<Guard, ShellError> lock();
  // None while another thread holds it; LockPoisoned when poisoned.
  kelvro_base::Result<std::optional<Guard>, ShellError> try_lock();
  // Waits for the lock whether poisoned or not (the scheduler goes on).
  Guard lock_taking_over();
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  ShellRuntime runtime_;
};

}  // namespace kelvro_shell
