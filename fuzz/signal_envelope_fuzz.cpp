// Signal server answers: the signed envelope and the backtest curve.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/core/src/source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto artifact = kelvro_core::decode_envelope(text);
  if (artifact) {
    // An accepted envelope must carry a signature of exactly 64 bytes; another length stops the
    // run.
    if (artifact->signature.size() != 64) __builtin_trap();
  } else {
    (void)artifact.error().display();
  }
  // The curve reader gets the same raw text, whether or not the envelope decoded.
  auto curve = kelvro_core::BacktestCurveResponse::parse(text);
  if (curve) {
    for (const auto& p : curve->points) (void)p.as_of.to_string();
  }
  return 0;
}
