// The sign-in callback's request line and its query values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/core/src/oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string_view target = kelvro_core::request_target(line);
  if (target.size() > line.size()) __builtin_trap();
  auto q = kelvro_core::parse_callback_line(line);
  // A decoded value is never longer than its encoded form.
  if (q.code && q.code->size() > line.size()) __builtin_trap();
  if (q.state && q.state->size() > line.size()) __builtin_trap();
  (void)kelvro_core::query_param(line, "code");
  (void)kelvro_core::urlencode(line);
  return 0;
}
