#include "testing/src/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using kelvro_testing::TempDir;

TEST(TempDir, FreshPerObjectAndRemovedWithLockedContents) {
  fs::path kept;
  {
    TempDir a("kelvro-tempdir");
    TempDir b("kelvro-tempdir", TempDir::Medium::Memory);
    ASSERT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("kelvro-tempdir-", 0), 0u);
    EXPECT_EQ(a / "x", a.path() / "x");

    // A read-only directory holding a file, inside a directory without any
    // permission: what the journal's permission tests leave behind.
    fs::create_directories(a / "outer/inner");
    std::ofstream(a / "outer/inner/file") << "bytes";
    fs::permissions(a / "outer/inner", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(a / "outer", fs::perms::none);
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
