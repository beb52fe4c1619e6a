// GLib at run time: the keychain (libsecret) and the notifications (GIO) each
// load their library on first use rather than with the program, so that a
// process that never touches either (the command line with its secrets in
// the environment, the simulators) stays free of GLib's start-up cost. What
// both need for that lives here: loading a library once per process, the few
// GLib functions every call uses, an owner of a GError and a deadline that
// cancels a call nobody answers. Only this library's sources include it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kelvro_platform::glib {

// Looks `name` up in `lib` (and the libraries it depends on).
bool resolve_symbol(void* lib, const char* name, void*& out);

template <class Fn>
bool resolve(void* lib, const char* name, Fn& out) {
  void* found = nullptr;
  if (!resolve_symbol(lib, name, found)) return false;
  out = reinterpret_cast<Fn>(found);
  return true;
}

// The GLib, GObject and GIO functions the error owner and the deadline call.
struct CoreApi {
  void (*error_free)(GError*) = nullptr;
  GCancellable* (*cancellable_new)() = nullptr;
  void (*cancellable_cancel)(GCancellable*) = nullptr;
  void (*object_unref)(gpointer) = nullptr;
};

// Fills `out` from `lib`: false when a function is missing.
bool resolve_core(void* lib, CoreApi& out);

// Opens `soname` for the rest of the process (GLib does not support being
// unloaded); null with `error` set to "{what} could not be loaded: …".
void* open_library(const char* soname, std::string_view what, std::string& error);

// A table of functions and why it could not be filled: kept for every later
// call, since the library does not appear while the process runs.
template <class Api>
struct Loaded {
  Api api;
  std::string error;  // empty when `api` is usable
};

// Loads `soname` and fills an Api through `fill(lib, api)`; a library that
// lacks a function leaves an empty table and
// "{what} lacks a function this application needs".
template <class Api, class Fill>
Loaded<Api> load(const char* soname, std::string_view what, Fill fill) {
  Loaded<Api> l;
  void* lib = open_library(soname, what, l.error);
  if (!lib) return l;
  if (!fill(lib, l.api)) {
    l.api = Api{};
    l.error = std::string(what) + " lacks a function this application needs";
  }
  return l;
}

// Owns a GError.
class OwnedError {
 public:
  explicit OwnedError(const CoreApi& api) : api_(api) {}
  ~OwnedError() {
    if (e_) api_.error_free(e_);
  }
  OwnedError(const OwnedError&) = delete;
  OwnedError& operator=(const OwnedError&) = delete;

  GError** out() { return &e_; }
  const GError* get() const { return e_; }
  // GLib's message, or `fallback` when there is none.
  std::string message_or(std::string_view fallback) const {
    return e_ && e_->message ? std::string(e_->message) : std::string(fallback);
  }

 private:
  const CoreApi& api_;
  GError* e_ = nullptr;
};

// Cancels the call it guards when the time runs out, so that a service that
// takes the call and never answers (a keychain waiting on an unlock prompt,
// a bus that never finishes its handshake) cannot hold the caller forever.
class Deadline {
 public:
  Deadline(const CoreApi& api, std::chrono::milliseconds limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired();

 private:
  const CoreApi& api_;
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

// A time limit as the error texts give it: "30 s", or "400 ms" when it is
// no whole number of seconds.
std::string span_text(std::chrono::milliseconds limit);

}  // namespace kelvro_platform::glib
