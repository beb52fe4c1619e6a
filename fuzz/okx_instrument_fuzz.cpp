// Instrument and order-book answers: listed instrument facts and best quotes,
// where every accepted price is greater than zero.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brokers/src/okx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto env = kelvro_brokers::parse_envelope(body);
  if (!env) return 0;
  auto inst = kelvro_brokers::parse_instrument(*env);
  if (inst && inst->has_value()) (void)kelvro_brokers::fmt_decimal((*inst)->meta.lot_sz);
  auto q = kelvro_brokers::parse_books("XAAPL-USDT", *env);
  if (q && (!q->bid.is_positive() || !q->ask.is_positive())) __builtin_trap();
  return 0;
}
