// Keeps every log record emitted while it lives, for assertions on what was
// logged and, above all, on what never was.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/src/log.hpp"

namespace kelvro_testing {

// Attaches itself as the process-wide log sink; detaches on destruction.
class CapturingSink {
 public:
  CapturingSink();
  ~CapturingSink();
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;
  std::vector<kelvro_base::log::Record> records() const;
  // Every record's message and field values joined, for "never contains" checks.
  std::string all_text() const;

 private:
  mutable std::mutex mu_;
  std::vector<kelvro_base::log::Record> records_;
};

}  // namespace kelvro_testing
