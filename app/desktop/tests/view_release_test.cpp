/*
 * Checks view_release_delay row by row: unset or empty gives the default, whole seconds from 1 to
 * 60 are taken as given, and the rest yield nullopt.
 */
#include "app/desktop/src/view_release.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using kelvro_desktop::kViewReleaseDelay;
using kelvro_desktop::view_release_delay;
using namespace std::chrono_literals;

TEST(ViewRelease, TheSettingOnlyShortensTheDelay) {
  struct Case {
    const char* setting;
    // nullopt marks a refused setting, which is distinct from the default returned for an unset
    // one.
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {nullptr, kViewReleaseDelay},
      {"", kViewReleaseDelay},
      {"1", 1s},
      {"5", 5s},
      {"60", 60s},
      // Longer than the default, or never: refused, the default stays.
      {"61", std::nullopt},
      {"3600", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      // Only a plain whole number of seconds.
      {"2.5", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
      {"+5", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // A null setting is swapped for text because streaming a null char pointer is undefined.
    EXPECT_EQ(view_release_delay(c.setting), c.want) << (c.setting ? c.setting : "(unset)");
  }
  EXPECT_EQ(kViewReleaseDelay, 60s);
}

}  // namespace
