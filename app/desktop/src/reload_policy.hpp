// How often the window brings back a page whose web process died (killed
// for memory, or the renderer crashed): a few times are reloaded at once;
// past that the window stops and lets the user reload by hand, so a page
// that takes its process down as it loads cannot keep the machine busy.
// Nothing of the toolkit here, so the rule is tested on its own.
#pragma once

#include <chrono>
#include <vector>

namespace kelvro_desktop {

using ReloadClock = std::chrono::steady_clock;

struct ReloadPolicy {
  // At most this many automatic reloads...
  int max_reloads = 3;
  // ...within any window this long.
  std::chrono::milliseconds window{std::chrono::minutes(1)};
};

enum class AfterCrash {
  Reload,       // reload the page in a new web process
  ShowMessage,  // too many lately: show the plain message and its button
};

// What a web process death at `now` gets, given the times of the automatic
// reloads before it (any order; older ones are simply not counted).
AfterCrash after_web_process_crash(const ReloadPolicy& policy,
                                   const std::vector<ReloadClock::time_point>& earlier_reloads,
                                   ReloadClock::time_point now);

}  // namespace kelvro_desktop
