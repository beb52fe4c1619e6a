/*
 * Parses a setting's text strictly into a bounded delay, without logging a refusal itself.
 */
#include "app/desktop/src/view_release.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

namespace kelvro_desktop {

std::optional<std::chrono::milliseconds> view_release_delay(const char* setting) {
  if (setting == nullptr || *setting == '\0') return kViewReleaseDelay;
  const char* end = setting + std::strlen(setting);
  int seconds = 0;
  const auto [stop, ec] = std::from_chars(setting, end, seconds);
  // "5s" parses as 5 but leaves stop before end; a number too big for int sets ec.
  if (ec != std::errc() || stop != end) return std::nullopt;
  // 60000 ms gives 60, so "60" passes and "61" does not.
  const auto most = std::chrono::duration_cast<std::chrono::seconds>(kViewReleaseDelay).count();
  if (seconds < kViewReleaseMinSeconds || seconds > most) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace kelvro_desktop
