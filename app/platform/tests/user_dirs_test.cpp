// The user's download folder: what a stand-in for xdg-user-dir prints, taken
// only when it is a usable absolute path, within the time-out, else the
// fallback under the home folder.
#include "app/platform/src/user_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/src/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kelvro_platform::UserDirQuery;

// A stand-in program: a shell script with this body, its first argument in $1.
UserDirQuery stand_in(const kelvro_testing::TempDir& dir, const std::string& name,
                      const std::string& body, std::chrono::milliseconds timeout = 2000ms) {
  const fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return UserDirQuery{script.string(), timeout};
}

TEST(UserDirs, TakesOnlyAUsableAnswer) {
  kelvro_testing::TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::optional<fs::path> want;
  };
  const std::vector<Case> cases = {
      {"the folder for the name asked",
       "[ \"$1\" = DOWNLOAD ] && echo '/home/u/받은 파일' || echo /wrong", fs::path("/home/u/받은 파일")},
      {"only the first line", "printf '/a/b\\n/c/d\\n'", fs::path("/a/b")},
      {"a relative answer", "echo Downloads", std::nullopt},
      {"nothing printed", "true", std::nullopt},
      {"a failing program", "echo /a/b; exit 3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = stand_in(dir, "dirs.sh", c.body);
    EXPECT_EQ(kelvro_platform::query_user_dir("DOWNLOAD", q), c.want);
  }
  EXPECT_EQ(kelvro_platform::query_user_dir("DOWNLOAD", {(dir / "absent").string(), 2000ms}),
            std::nullopt);
}

TEST(UserDirs, AProgramThatHangsIsKilledAtTheTimeOut) {
  kelvro_testing::TempDir dir;
  auto q = stand_in(dir, "slow.sh", "echo /a/b; exec sleep 30", 300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kelvro_platform::query_user_dir("DOWNLOAD", q), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(UserDirs, DownloadFolderFallsBackUnderTheHome) {
  kelvro_testing::TempDir dir;
  const fs::path home = "/home/u";
  EXPECT_EQ(kelvro_platform::download_dir(home, stand_in(dir, "a.sh", "echo /data/dl")),
            fs::path("/data/dl"));
  // The desktop answers the home itself when no download folder is set.
  EXPECT_EQ(kelvro_platform::download_dir(home, stand_in(dir, "b.sh", "echo /home/u/")),
            fs::path("/home/u/Downloads"));
  EXPECT_EQ(kelvro_platform::download_dir(home, stand_in(dir, "c.sh", "exit 1")),
            fs::path("/home/u/Downloads"));
  EXPECT_EQ(kelvro_platform::download_dir(std::nullopt, stand_in(dir, "d.sh", "exit 1")),
            std::nullopt);
  EXPECT_EQ(kelvro_platform::download_dir(std::nullopt, stand_in(dir, "e.sh", "echo /")),
            std::nullopt);
}

}  // namespace
