/*
 * Passes log records to a single process-wide sink guarded by a mutex. Callers install or detach
 * it at any time; emit copies it under the lock and then calls the copy.
 */
#include "base/src/log.hpp"

namespace kelvro_base::log {

namespace {
std::mutex g_mu;
Sink g_sink;
}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
  }
  return "?";
}

std::string Record::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return "";
}

void set_sink(Sink sink) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_sink = std::move(sink);
}

bool has_sink() {
  std::lock_guard<std::mutex> lk(g_mu);
  return static_cast<bool>(g_sink);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  Sink s;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_sink) return;
    s = g_sink;
  }
  // Called with the lock released, so a sink that logs or replaces the sink does not deadlock.
  s(Record{level, std::string(target), std::string(message), std::move(fields)});
}

}  // namespace kelvro_base::log
