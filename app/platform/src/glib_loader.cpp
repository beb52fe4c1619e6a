/*
 * Binds GLib functions at run time and limits how long a call into GLib may block. open_library
 * yields the handle and resolve_core fills a function table from it; a Deadline keeps a reference
 * to that table, which therefore has to outlive it. Its watcher thread shares done_ and expired_
 * with the owner under mu_.
 */
#include "app/platform/src/glib_loader.hpp"

#include <dlfcn.h>

namespace kelvro_platform::glib {

bool resolve_symbol(void* lib, const char* name, void*& out) {
  out = dlsym(lib, name);
  return out != nullptr;
}

bool resolve_core(void* lib, CoreApi& out) {
  return resolve(lib, "g_error_free", out.error_free) &&
         resolve(lib, "g_cancellable_new", out.cancellable_new) &&
         resolve(lib, "g_cancellable_cancel", out.cancellable_cancel) &&
         resolve(lib, "g_object_unref", out.object_unref);
}

void* open_library(const char* soname, std::string_view what, std::string& error) {
  // Never unloaded: GLib does not support being unloaded.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    error = std::string(what) + " could not be loaded: " + (why ? why : "unknown error");
  }
  return lib;
}

Deadline::Deadline(const CoreApi& api, std::chrono::milliseconds limit)
    : api_(api), cancellable_(api.cancellable_new()) {
  watcher_ = std::thread([this, limit] {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate also covers a destructor that sets done_ before the wait begins: the watcher
    // then leaves at once without cancelling.
    if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
      expired_ = true;
      api_.cancellable_cancel(cancellable_);
    }
  });
}

Deadline::~Deadline() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  // Joined before the unref, because the watcher may still be using the cancellable.
  watcher_.join();
  api_.object_unref(cancellable_);
}

bool Deadline::expired() {
  std::lock_guard<std::mutex> lock(mu_);
  return expired_;
}

std::string span_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace kelvro_platform::glib
