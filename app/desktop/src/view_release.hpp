// How long a hidden window keeps its web view. The view and the WebKit
// processes behind it are most of the application's memory, and the
// application spends most of its life hidden (started at login, the window
// closed): a while after the window was hidden the view is dropped, and
// showing the window makes a new one. The page holds nothing the
// application does not, so nothing is lost with it. Nothing of the toolkit
// here, so the rule is tested on its own.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kelvro_desktop {

// The delay the application uses.
inline constexpr std::chrono::milliseconds kViewReleaseDelay{std::chrono::seconds(60)};

// The environment variable that shortens the delay, in whole seconds, for
// measuring the memory of a show/hide cycle without waiting a minute each
// time. It cannot lengthen it or turn the release off.
inline constexpr std::string_view kViewReleaseSetting = "KELVRO_VIEW_RELEASE_SECONDS";
inline constexpr int kViewReleaseMinSeconds = 1;

// The delay for the setting's value: the default when it is unset or empty;
// a whole number of seconds from kViewReleaseMinSeconds up to the default;
// none for anything else (the caller says so and keeps the default).
std::optional<std::chrono::milliseconds> view_release_delay(const char* setting);

}  // namespace kelvro_desktop
