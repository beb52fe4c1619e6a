// The login item as a desktop entry. Where desktop-file-utils and gio are
// installed, the written file is checked by desktop-file-validate and its
// Exec line is actually launched, so the quoting is proven by the program
// receiving exactly its own path and "--hidden".
#include "app/platform/src/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_platform::XdgAutostart;

// The map is moved into the closure, so the reader owns its variables and outlives the argument. A
// name outside the map gives nullopt, as an unset variable would, while a name mapped to "" gives
// an empty string; the XDG_CONFIG_HOME cases need that difference.
kelvro_platform::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The path is captured by copy and the reader never fails; AMissingExecutableIsAnError uses its
// own lambda for the failing case.
XdgAutostart::ExecutableReader exe_at(fs::path p) {
  return [p]() -> kelvro_base::Result<fs::path, std::string> { return p; };
}

// A file that cannot be opened reads as an empty string. The launch test relies on this when it
// polls for output that may not exist yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The answer is the exit code of the shell's own `command -v`. The name is pasted into the shell
// text unquoted, so callers pass plain literal names.
bool have(const char* program) {
  return kelvro_testing::run_process({"/bin/sh", "-c", std::string("command -v ") + program})
             .exit_code == 0;
}

TEST(XdgConfigHome, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;  // none: an error
  };
  const Case cases[] = {
      {"absolute XDG_CONFIG_HOME wins",
       {{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/h"}},
       "/x/conf"},
      {"unset falls back to HOME", {{"HOME", "/h"}}, "/h/.config"},
      {"empty counts as unset", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config"},
      {"relative is ignored", {{"XDG_CONFIG_HOME", "conf"}, {"HOME", "/h"}}, "/h/.config"},
      {"dot-relative is ignored", {{"XDG_CONFIG_HOME", "./conf"}, {"HOME", "/h"}}, "/h/.config"},
      {"no HOME at all", {}, std::nullopt},
      {"relative HOME", {{"HOME", "h"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = kelvro_platform::xdg_config_home(env_of(c.env));
    if (c.want) {
      // Stops the test before the dereference below could touch a missing value. The error text is
      // only evaluated when the assertion fails.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->string(), *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

TEST(DesktopExecArgument, QuotesAndEscapesReservedCharacters) {
  struct Case {
    std::string arg;
    std::optional<std::string> want;  // as written in the file
  };
  // Two layers of escaping are at work in the wanted text. A dollar sign gets a backslash inside
  // the quotes, and the value escape doubles that backslash, so the file holds two before $HOME;
  // one backslash in the path becomes two, then four. A percent sign is doubled but does not by
  // itself bring quotes, while a space or an apostrophe does. Newline and tab have no accepted
  // form and give nullopt.
  const Case cases[] = {
      {"/usr/bin/kelvro", "/usr/bin/kelvro"},
      {"/opt/My Apps/kelvro", "\"/opt/My Apps/kelvro\""},
      // \" inside the quotes, and its backslash doubled by the value escape.
      {"/opt/a\"b/kelvro", "\"/opt/a\\\\\"b/kelvro\""},
      {"/opt/it's/kelvro", "\"/opt/it's/kelvro\""},
      {"/opt/$HOME/kelvro", "\"/opt/\\\\$HOME/kelvro\""},
      {"/opt/a\\b/kelvro", "\"/opt/a\\\\\\\\b/kelvro\""},
      {"/opt/100%/kelvro", "/opt/100%%/kelvro"},
      {"/opt/100% x/kelvro", "\"/opt/100%% x/kelvro\""},
      {"/opt/한글/kelvro", "/opt/한글/kelvro"},
      {"", "\"\""},
      {"/opt/a\nb/kelvro", std::nullopt},
      {"/opt/a\tb/kelvro", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are compared as optionals, so a refused argument matches only a case that wants
    // nullopt.
    EXPECT_EQ(kelvro_platform::desktop_exec_argument(c.arg), c.want) << c.arg;
  }
}

TEST(AutostartEntry, NamesTheProgramAndStartsItHidden) {
  auto text = kelvro_platform::autostart_entry_text("/opt/kelvro/kelvro");
  ASSERT_TRUE(text.has_value()) << text.error();
  // A backward search that starts at position 0 can match only there, so this checks that the
  // group header opens the file.
  EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
  // Each text carries its newline, so a line with anything extra at its end would not match.
  for (const char* line :
       {"Type=Application\n", "Name=Kelvro\n", "Exec=/opt/kelvro/kelvro --hidden\n",
        "Icon=io.kelvro.Kelvro\n", "X-GNOME-Autostart-enabled=true\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
  // A bare program name is refused; the Exec line is built from a full path.
  EXPECT_FALSE(kelvro_platform::autostart_entry_text("kelvro").has_value());
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared and each path is built from the one
  // before, so dir_ has to stay first and entry_ last.
  kelvro_testing::TempDir dir_{"kelvro-autostart"};
  fs::path config_ = dir_.path() / "config";
  fs::path entry_ = config_ / "autostart" / "io.kelvro.Kelvro.desktop";

  XdgAutostart make(fs::path exe = "/usr/bin/kelvro") {
    // HOME points at a folder that should not exist, so a wrong fallback from XDG_CONFIG_HOME
    // cannot reach the real settings of whoever runs the test.
    return XdgAutostart(env_of({{"XDG_CONFIG_HOME", config_.string()}, {"HOME", "/nonexistent"}}),
                        exe_at(std::move(exe)));
  }
};

TEST_F(XdgAutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  auto a = make();
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable(true).has_value());
  EXPECT_TRUE(fs::exists(entry_));
  EXPECT_EQ(a.is_enabled(), true);
  struct stat st {};
  ASSERT_EQ(::stat(entry_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the owner may write,
  // everyone may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_.parent_path()), fs::directory_iterator()),
            1);

  // Enabling again replaces the entry rather than failing on it.
  ASSERT_TRUE(a.enable(true).has_value());
  EXPECT_EQ(a.is_enabled(), true);

  ASSERT_TRUE(a.enable(false).has_value());
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_EQ(a.is_enabled(), false);
  // Disabling what is not there is no failure.
  EXPECT_TRUE(a.enable(false).has_value());
}

TEST_F(XdgAutostartTest, AnEntrySwitchedOffByTheUserReadsAsDisabled) {
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/kelvro --hidden\n", true},
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/kelvro --hidden\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/kelvro\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nType=Application\nHidden=false\nExec=kelvro\n", true},
      // Hidden in another group is not the entry's.
      {"[Desktop Entry]\nExec=kelvro\n[Desktop Action x]\nHidden=true\n", true},
      {"not a desktop file\n", false},
      {"[Desktop Entry]\nType=Application\n", false},
      {"", false},
  };
  // One object serves all cases while the file changes underneath it, so is_enabled has to look at
  // the file on each call and not remember an answer.
  auto a = make();
  // Nothing calls enable here, so the folder has to be made by hand before the entry can be
  // written.
  fs::create_directories(entry_.parent_path());
  for (const auto& [text, want] : cases) {
    // The temporary stream is closed at the end of this statement, which puts the whole text on
    // disk before is_enabled reads it.
    std::ofstream(entry_, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(a.is_enabled(), want) << text;
  }
}

TEST_F(XdgAutostartTest, AnUnwritableFolderIsAnErrorText) {
  if (::geteuid() == 0) {
    // Root writes anywhere; a file where the folder should be still fails.
    fs::create_directories(config_);
    std::ofstream(config_ / "autostart") << "x";
  } else {
    fs::create_directories(config_ / "autostart");
    // Read and execute let the owner list and enter the folder, but creating a file in it needs
    // the write permission left out here.
    fs::permissions(config_ / "autostart", fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto a = make();
  auto r = a.enable(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("자동 실행"), std::string::npos) << r.error();
  // The message has to name the place that failed, not just say that something did.
  EXPECT_NE(r.error().find(config_.string()), std::string::npos) << r.error();
  // Gives the owner full access again so that the temporary tree can be removed.
  fs::permissions(config_, fs::perms::owner_all);
  // In the root branch "autostart" is a plain file, so there are no folder permissions to restore.
  if (fs::is_directory(config_ / "autostart")) {
    fs::permissions(config_ / "autostart", fs::perms::owner_all);
  }
}

TEST_F(XdgAutostartTest, AMissingExecutableIsAnError) {
  XdgAutostart a(env_of({{"XDG_CONFIG_HOME", config_.string()}}),
                 []() -> kelvro_base::Result<fs::path, std::string> {
                   return kelvro_base::fail(std::string("no exe"));
                 });
  auto r = a.enable(true);
  ASSERT_FALSE(r.has_value());
  // The reader's error comes through unchanged, and the next check shows that nothing was written
  // before it was noticed.
  EXPECT_EQ(r.error(), "no exe");
  EXPECT_FALSE(fs::exists(entry_));
}

TEST(XdgAutostartDefaults, UseThisProgramsPath) {
  kelvro_testing::TempDir dir{"kelvro-autostart"};
  // No executable reader is passed, so the default one is under test.
  XdgAutostart a(env_of({{"XDG_CONFIG_HOME", dir.path().string()}}));
  ASSERT_TRUE(a.enable(true).has_value());
  const std::string text = read_file(dir.path() / "autostart" / "io.kelvro.Kelvro.desktop");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The expected path goes through the same quoting as the entry, so the test also holds when the
  // build folder has a space or a percent sign in its name.
  EXPECT_NE(text.find("Exec=" + *kelvro_platform::desktop_exec_argument(self) + " --hidden\n"),
            std::string::npos)
      << text;
}

// Programs at awkward paths: the entry must validate and, launched the way a
// session launches it, hand the program its own path and "--hidden".
TEST_F(XdgAutostartTest, EntriesValidateAndLaunchWithTheExactArguments) {
  if (!have("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  // Without gio the entries are still validated; only the launch is left out.
  const bool can_launch = have("gio");
  const char* names[] = {"plain",        "with space",  "with \"quote\"", "it's",
                         "dollar $HOME", "back\\slash", "100%",           "한글 폴더"};
  for (const char* name : names) {
    const fs::path bin_dir = dir_.path() / "bin" / name;
    fs::create_directories(bin_dir);
    const fs::path exe = bin_dir / "kelvro";
    const fs::path out = dir_.path() / "argv.txt";
    // Removes the record of the previous name, so the wait below cannot be satisfied by old
    // output.
    fs::remove(out);
    {
      std::ofstream script(exe);
      // The script writes its own path and then each argument on a line of its own. For "with
      // space" the record is the path ending in "/bin/with space/kelvro", then "--hidden"; a path
      // split at the space would show up as a difference.
      script << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '"
             << out.string() << "'\n";
    }
    fs::permissions(exe, fs::perms::owner_all);

    auto a = make(exe);
    ASSERT_TRUE(a.enable(true).has_value()) << name;
    // The entry's path is handed to the shell as $0 and not pasted into the command text, so it
    // needs no quoting of its own.
    auto v = kelvro_testing::run_process(
        {"/bin/sh", "-c", "desktop-file-validate \"$0\"", entry_.string()});
    EXPECT_EQ(v.exit_code, 0) << name << "\n" << v.out << v.err << read_file(entry_);
    // The validator may print remarks and still exit with 0, so its output has to be empty too.
    EXPECT_EQ(v.out + v.err, "") << name;

    // GLib looks the program up by the Exec text before expanding %%, so it
    // cannot load an entry for a path with a percent sign; the entry is
    // still what the format asks for, which the validator has checked.
    if (!can_launch || std::string_view(name).find('%') != std::string_view::npos) continue;
    auto l = kelvro_testing::run_process({"/bin/sh", "-c", "gio launch \"$0\"", entry_.string()});
    ASSERT_EQ(l.exit_code, 0) << name << ": " << l.err;
    // gio launch does not wait for the program.
    for (int i = 0; i < 100 && read_file(out).find("--hidden") == std::string::npos; ++i) {
      // At most 100 waits of 50 ms, about 5 seconds. Running out is not reported here; the
      // comparison below then fails.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(read_file(out), exe.string() + "\n--hidden\n") << name;
  }
}

}  // namespace
