#include "app/desktop/src/reload_policy.hpp"

namespace kelvro_desktop {

AfterCrash after_web_process_crash(const ReloadPolicy& policy,
                                   const std::vector<ReloadClock::time_point>& earlier_reloads,
                                   ReloadClock::time_point now) {
  int recent = 0;
  for (const auto t : earlier_reloads) {
    // A reload stamped after `now` (it cannot be, on a monotonic clock) is
    // counted rather than trusted away.
    if (now - t < policy.window) ++recent;
  }
  return recent < policy.max_reloads ? AfterCrash::Reload : AfterCrash::ShowMessage;
}

}  // namespace kelvro_desktop
