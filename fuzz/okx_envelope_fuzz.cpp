// OKX answer envelopes: any body either unwraps to a data array or becomes
// an error value; never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brokers/src/okx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = kelvro_brokers::parse_envelope(body);
  if (!r) {
    (void)r.error().display();
    (void)r.error().to_broker().display();
  } else if (!r->is_array()) {
    __builtin_trap();
  }
  (void)kelvro_brokers::excerpt_chars(body, 200);
  return 0;
}
