// Writing a file in one step: the exact mode, the replacement of whatever
// was under the target's name, and no temporary left behind after a failure.
#include "base/src/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/src/files.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_testing::mode_of;
using kelvro_testing::read_file;
using kelvro_testing::write_file;
using kelvro_base::AtomicFile;
using kelvro_base::FileWriteError;
using kelvro_base::write_file_atomically;

// Sorted because directory iteration has no fixed order. The tests compare whole listings, so a
// leftover temporary shows up as an extra name.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The umask of the process for the life of the value.
class Umask {
 public:
  // umask returns the old mask as it sets the new one, which is what the destructor puts back. The
  // mask belongs to the whole process, not to one thread.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(AtomicFile, WritesTheContentWithExactlyTheModeAskedFor) {
  struct Case {
    const char* name;
    mode_t umask;
    mode_t mode;
  };
  // Under umask 077 a file created with 0644 would end up as 0600, so the second case passes only
  // if the mode is applied regardless of the umask.
  const Case cases[] = {
      {"owner only under a lax umask", 0, 0600},
      {"readable by all under a strict umask", 077, 0644},
      {"executable", 022, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvro_testing::TempDir dir("kelvro-atomic");
    const fs::path target = dir / "file";
    {
      // Limited to the write, so the listing and the removal of the directory run under the usual
      // umask.
      Umask mask(c.umask);
      ASSERT_TRUE(write_file_atomically(target, "content\n", c.mode));
    }
    EXPECT_EQ(read_file(target), "content\n");
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"file"});
  }
}

TEST(AtomicFile, ReplacesWhateverIsUnderTheTargetsNameWithoutWritingThroughIt) {
  kelvro_testing::TempDir dir("kelvro-atomic");
  const fs::path target = dir / "file";

  // An existing file: replaced whole, its looser mode not kept.
  write_file(target, std::string(5000, 'o'));
  // Set explicitly, because the umask may have removed bits when the file was created.
  fs::permissions(target, fs::perms(0666));
  // Three bytes replace 5000, so writing over the old file without truncating it would leave a
  // visible tail.
  ASSERT_TRUE(write_file_atomically(target, "new", 0600));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);

  // A symbolic link: the link itself is replaced, what it points at stays.
  const fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere, "precious");
  // create_symlink fails when the name already exists.
  fs::remove(target);
  fs::create_symlink(elsewhere, target);
  ASSERT_TRUE(write_file_atomically(target, "newer", 0600));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_EQ(read_file(elsewhere), "precious");
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"elsewhere", "file"}));
}

TEST(AtomicFile, AFailureLeavesNoTemporaryAndTheOldContentInPlace) {
  struct Case {
    const char* name;
    // Runs before the listing is taken, so whatever it creates counts as the state to be
    // preserved.
    std::function<fs::path(const fs::path&)> arrange;  // gives the target
    FileWriteError::Step step;
  };
  // With the directory missing, no temporary can be created at all. The second case fails only at
  // the rename, when a temporary already exists, so it is the one that exercises the clean-up.
  const std::vector<Case> cases = {
      {"directory missing", [](const fs::path& d) { return d / "missing" / "file"; },
       FileWriteError::Step::Create},
      {"a non-empty directory under the name",
       [](const fs::path& d) {
         // A regular file cannot be renamed over a directory, which forces the failure at the last
         // step.
         fs::create_directory(d / "file");
         write_file(d / "file" / "keep", "x");
         return d / "file";
       },
       FileWriteError::Step::Rename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvro_testing::TempDir dir("kelvro-atomic");
    write_file(dir / "other", "other");
    const fs::path target = c.arrange(dir.path());
    const auto before = entries_of(dir.path());
    auto r = write_file_atomically(target, "content", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_EQ(entries_of(dir.path()), before);
    // True for the second case only; its inner file shows that the directory was left alone.
    if (fs::is_directory(dir / "file")) {
      EXPECT_EQ(read_file(dir / "file" / "keep"), "x");
    }
  }

  // Dropped before the commit: the temporary goes with it.
  kelvro_testing::TempDir dir("kelvro-atomic");
  write_file(dir / "file", "old");
  {
    // Leaving this scope without a commit destroys the object, and that must remove the temporary.
    auto file = AtomicFile::create(dir / "file");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
    // It has to share the target's directory, as a rename works only within one file system.
    EXPECT_EQ(file->temporary_path().parent_path(), dir.path());
    // rfind from position 0 is a prefix test, so the rest of the name is left open.
    EXPECT_EQ(file->temporary_path().filename().string().rfind("file.tmp-", 0), 0u);
    // Half-written content is already readable by the owner only.
    EXPECT_EQ(mode_of(file->temporary_path()), 0600u);
  }
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"file"});
  EXPECT_EQ(read_file(dir / "file"), "old");
}

TEST(AtomicFile, ErrorsHaveTheStepsFixedText) {
  // The expected text calls strerror too, so the test does not depend on the platform's wording.
  EXPECT_EQ((FileWriteError{FileWriteError::Step::Create, ENOENT}.display()),
            "임시 파일을 만들 수 없음: " + std::string(std::strerror(ENOENT)));
  // reason() is the system's text alone, without the prefix that display() puts before it.
  EXPECT_EQ((FileWriteError{FileWriteError::Step::Rename, EISDIR}.reason()),
            std::string(std::strerror(EISDIR)));
}

}  // namespace
