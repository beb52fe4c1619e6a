#include "app/shell/src/core_handle.hpp"

#include <exception>

namespace kelvro_shell {

using kelvro_base::fail;
using kelvro_base::Result;

CoreHandle::Guard::Guard(CoreHandle& handle, std::unique_lock<std::mutex> lock)
    : handle_(&handle), lock_(std::move(lock)), exceptions_on_entry_(std::uncaught_exceptions()) {}

CoreHandle::Guard::~Guard() {
  // More exceptions in flight than when the lock was taken: this holder is
  // being unwound, and the engine may be half-way through a step.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_on_entry_)
    handle_->poisoned_.store(true);
}

Result<CoreHandle::Guard, ShellError> CoreHandle::lock() {
  std::unique_lock<std::mutex> held(mu_);
  if (poisoned_.load()) return fail(ShellError::lock_poisoned());
  return Guard(*this, std::move(held));
}

Result<std::optional<CoreHandle::Guard>, ShellError> CoreHandle::try_lock() {
  std::unique_lock<std::mutex> held(mu_, std::try_to_lock);
  if (!held.owns_lock()) return std::optional<Guard>();
  if (poisoned_.load()) return fail(ShellError::lock_poisoned());
  return std::optional<Guard>(Guard(*this, std::move(held)));
}

CoreHandle::Guard CoreHandle::lock_taking_over() {
  return Guard(*this, std::unique_lock<std::mutex>(mu_));
}

}  // namespace kelvro_shell
