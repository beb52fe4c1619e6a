// Order placement answers and order-state answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brokers/src/okx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // An answer that yields an id and one that yields an error take separate paths, and both are
  // exercised to the end.
  auto id = kelvro_brokers::parse_order_answer(body);
  if (id) {
    if (id->empty()) __builtin_trap();
  } else {
    (void)kelvro_brokers::outcome_unknown(id.error());
    (void)id.error().display();
  }
  // The order-state reader gets the same bytes whatever the first parser said.
  auto env = kelvro_brokers::parse_envelope(body);
  if (env) {
    auto st = kelvro_brokers::parse_order_state(*env);
    if (!st) (void)st.error().display();
  }
  return 0;
}
