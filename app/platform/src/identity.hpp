// The name the desktop knows this application by: its desktop entry, its
// icon and its data directory are all named after it.
#pragma once

#include <string_view>

namespace kelvro_platform {

inline constexpr std::string_view kApplicationId = "io.kelvro.Kelvro";

}  // namespace kelvro_platform
