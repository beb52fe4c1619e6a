/*
 * Installs a sink that copies log records into a list under the mutex the readers also take, so
 * threads may log during an assertion.
 */
#include "testing/src/log_capture.hpp"

namespace kelvro_testing {

using kelvro_base::log::Record;

CapturingSink::CapturingSink() {
  kelvro_base::log::set_sink([this](const Record& r) {
    std::lock_guard<std::mutex> lk(mu_);
    records_.push_back(r);
  });
}

// The sink captured `this`, so it is detached before the members are destroyed.
CapturingSink::~CapturingSink() { kelvro_base::log::set_sink(nullptr); }

std::vector<Record> CapturingSink::records() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_;
}

std::string CapturingSink::all_text() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out;
  for (const auto& r : records_) {
    out += r.target + " " + r.message;
    for (const auto& f : r.fields) out += " " + f.name + "=" + f.value;
    out += "\n";
  }
  return out;
}

}  // namespace kelvro_testing
