/*
 * Checks that a data directory has one lock holder at a time: a second acquire fails while the
 * first lock lives, another directory is unaffected, and destroying the holder frees the
 * directory. A directory that does not exist gives an error.
 */
#include "app/platform/src/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "testing/src/temp_dir.hpp"

namespace kelvro_platform {
namespace {

TEST(InstanceLock, OneHolderPerDirectoryUntilItLetsGo) {
  kelvro_testing::TempDir dir;
  std::optional<InstanceLock> first;
  {
    auto r = InstanceLock::acquire(dir.path());
    ASSERT_TRUE(r) << r.error();
    // Moved into the optional so the lock outlives this block and reset() can release it at a
    // chosen moment.
    first.emplace(std::move(*r));
  }
  auto second = InstanceLock::acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("이미 이 데이터 디렉터리"), std::string::npos) << second.error();

  kelvro_testing::TempDir other;
  EXPECT_TRUE(InstanceLock::acquire(other.path()));

  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(dir.path()));

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kInstanceLockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLock, AMissingDirectoryIsAnError) {
  kelvro_testing::TempDir dir;
  auto r = InstanceLock::acquire(dir.path() / "absent");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("실행 잠금 파일을 열 수 없습니다"), std::string::npos);
}

}  // namespace
}  // namespace kelvro_platform
