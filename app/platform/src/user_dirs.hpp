// The user's own folders as the desktop names them (downloads, ...).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvro_platform {

// How a folder is asked for: the program (searched on PATH) that prints it
// and how long it may take.
struct UserDirQuery {
  std::string program = "xdg-user-dir";
  std::chrono::milliseconds timeout{2000};
};

// Runs `program NAME` by argument vector (never a shell), standard input
// from /dev/null and its errors discarded, and returns the first line it
// prints when that is an absolute path. None when the program is missing,
// fails, prints nothing usable or outlasts the time-out (it is then killed).
std::optional<std::filesystem::path> query_user_dir(std::string_view name,
                                                    const UserDirQuery& query = {});

// Where downloads go: what the desktop names for DOWNLOAD, unless it names
// the home folder itself (what the desktop answers when no download folder
// is set), else "{home}/Downloads". None without a home.
std::optional<std::filesystem::path> download_dir(const std::optional<std::filesystem::path>& home,
                                                  const UserDirQuery& query = {});

// $HOME when it is an absolute path.
std::optional<std::filesystem::path> home_dir();

}  // namespace kelvro_platform
