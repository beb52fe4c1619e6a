// Opening a web address: xdg-open, found on PATH, started with the address
// as its only argument and reaped in the background. A script on a private
// PATH stands in for it and records what it was given.
#include "app/platform/src/opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/src/environment.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so callers can poll for a record not yet
// written and pass over a process that has just gone from /proc.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so a script is complete before
  // anything runs it.
  std::ofstream(path, std::ios::binary) << text;
}

using kelvro_testing::EnvGuard;
using kelvro_testing::inherited_path;
using kelvro_testing::recording_browser;

// Returns void because a fatal gtest assertion needs that. A failed chmod ends this helper only,
// not the test that called it.
void install_program(const fs::path& path, const std::string& script, mode_t mode = 0755) {
  write_text(path, script);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Children of this process that have ended and not been reaped.
std::vector<int> zombie_children() {
  std::vector<int> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the folders in /proc with purely numeric names are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(it->path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or a ")", so fields are
    // counted from the last one: "12 (a) b) Z 7" gives state Z and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) out.push_back(std::stoi(name));
  }
  return out;
}

// The condition is tried before the clock is looked at, so it runs at least once even with a zero
// limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Browser : public ::testing::Test {
 public:  // the case tables arrange through these
  kelvro_testing::TempDir tmp_{"kelvro-opener-browser"};
  fs::path bin_ = tmp_.path() / "bin";
  fs::path args_ = tmp_.path() / "args";
  void SetUp() override { fs::create_directory(bin_); }
  std::vector<std::string> recorded_args() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(args_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(Browser, XdgOpenGetsTheUrlAsItsOnlyArgumentAndIsReaped) {
  install_program(bin_ / "xdg-open", recording_browser(args_, "exit 0"));
  // The private folder comes first so its xdg-open wins the search; the inherited path stays
  // behind it for the tools the script may need.
  EnvGuard path("PATH", bin_.string() + ":" + inherited_path());
  const fs::path planted = tmp_.path() / "planted";
  // Would run a command if a shell ever read it.
  const std::string url = "https://site.example/guide/okx?a=1&b=2 x;touch '" + planted.string() +
                          "' $(touch " + planted.string() + ")";
  ASSERT_TRUE(kelvro_platform::open_in_browser(url));
  // The program runs in the background, so its record may appear only after open_in_browser has
  // returned.
  ASSERT_TRUE(eventually([&] { return recorded_args().size() >= 2; }, 5s));
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"1", url}));
  // The address holds both a quoted `touch` after a semicolon and one in $(...); either would
  // create this file if a shell had read the address.
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_TRUE(eventually([] { return zombie_children().empty(); }, 5s))
      << "an opened browser left a zombie";
}

TEST_F(Browser, AProgramThatCannotStartIsTheOsError) {
  struct Case {
    const char* name;
    std::function<void(Browser&)> arrange;
    std::string error;
  };
  // The cases share one fixture and their order matters: the first needs bin_ still empty, and the
  // second puts a file without execute permission there.
  const std::vector<Case> cases = {
      {"not on PATH", [](Browser&) {}, "No such file or directory"},
      {"not executable",
       [](Browser& t) { install_program(t.bin_ / "xdg-open", "#!/bin/sh\nexit 0\n", 0644); },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    // PATH holds the private folder alone, so an xdg-open installed on the machine cannot be found
    // instead.
    EnvGuard path("PATH", bin_.string());
    auto opened = kelvro_platform::open_in_browser("https://site.example/guide/okx");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
}

}  // namespace
