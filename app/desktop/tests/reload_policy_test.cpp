/*
 * Runs a table of crash histories through after_web_process_crash and checks whether each ends in
 * a reload or in the message. A case lists the earlier reloads as ages, which the loop turns into
 * time points around one fixed instant, so no real clock or web process takes part.
 */
#include "app/desktop/src/reload_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kelvro_desktop::after_web_process_crash;
using kelvro_desktop::AfterCrash;
using kelvro_desktop::ReloadClock;
using kelvro_desktop::ReloadPolicy;
using namespace std::chrono_literals;

TEST(ReloadPolicy, AFewReloadsAMinuteThenTheMessage) {
  const ReloadClock::time_point t0{1h};
  struct Case {
    const char* name;
    ReloadPolicy policy;
    std::vector<std::chrono::milliseconds> reloads_before;  // how long before now
    AfterCrash want;
  };
  // The cases pin its numbers: ages 59s, 30s and 1s put three reloads in the window, so the
  // message comes; with 60s in place of 59s only two count, and the page is reloaded.
  const ReloadPolicy standard{};
  const Case cases[] = {
      {"the first death", standard, {}, AfterCrash::Reload},
      {"a second one at once", standard, {0ms}, AfterCrash::Reload},
      {"a third within the minute", standard, {50s, 1s}, AfterCrash::Reload},
      {"a fourth within the minute", standard, {59s, 30s, 1s}, AfterCrash::ShowMessage},
      {"the oldest just out of the window", standard, {60s, 30s, 1s}, AfterCrash::Reload},
      {"many long ago", standard, {10min, 9min, 8min, 7min, 2min}, AfterCrash::Reload},
      {"long ago and lately mixed", standard, {10min, 40s, 20s, 0ms}, AfterCrash::ShowMessage},
      {"a reload stamped in the future counts", standard, {-5s, 1s, 2s}, AfterCrash::ShowMessage},
      {"a policy of one", ReloadPolicy{1, 60s}, {1s}, AfterCrash::ShowMessage},
      {"a policy of one, later", ReloadPolicy{1, 60s}, {61s}, AfterCrash::Reload},
      {"a policy of none", ReloadPolicy{0, 60s}, {}, AfterCrash::ShowMessage},
  };
  for (const Case& c : cases) {
    std::vector<ReloadClock::time_point> before;
    // An age of -5s gives t0 + 5s, a stamp later than now.
    for (auto ago : c.reloads_before) before.push_back(t0 - ago);
    EXPECT_EQ(after_web_process_crash(c.policy, before, t0), c.want) << c.name;
  }
}

}  // namespace
