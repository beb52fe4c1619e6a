// settings.json as a damaged or hand-edited file could hold it: the reader
// must answer with settings or a parse detail, and what it accepts must be
// written back to a text that reads as the same settings (the token, which
// is never written, aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/src/settings.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kelvro_shell::parse_settings(text);
  if (!parsed) return 0;
  auto written = kelvro_shell::settings_text(*parsed);
  // Text the reader accepted is UTF-8, so it can always be written again.
  check(written.has_value());
  auto again = kelvro_shell::parse_settings(*written);
  check(again.has_value());
  kelvro_shell::ShellSettings expected = std::move(*parsed);
  expected.token.reset();
  check(*again == expected);
  return 0;
}
