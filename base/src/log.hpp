// Levelled logging facade: each line has a level, a target (the module path,
// such as "kelvro_brokers::okx"), a message and named fields. Without a sink
// attached, lines go nowhere. Secrets are never passed as fields.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvro_base::log {

enum class Level { Error, Warn, Info, Debug };
std::string_view level_name(Level l);

struct Field {
  std::string name;
  std::string value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The value of the named field, or "" when absent.
  std::string field(std::string_view name) const;
};

using Sink = std::function<void(const Record&)>;

// Replaces the process-wide sink (an empty function detaches it).
void set_sink(Sink sink);
bool has_sink();
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

inline void error(std::string_view target, std::string_view msg, std::vector<Field> f = {}) {
  emit(Level::Error, target, msg, std::move(f));
}
inline void warn(std::string_view target, std::string_view msg, std::vector<Field> f = {}) {
  emit(Level::Warn, target, msg, std::move(f));
}
inline void info(std::string_view target, std::string_view msg, std::vector<Field> f = {}) {
  emit(Level::Info, target, msg, std::move(f));
}
inline void debug(std::string_view target, std::string_view msg, std::vector<Field> f = {}) {
  emit(Level::Debug, target, msg, std::move(f));
}

}  // namespace kelvro_base::log
