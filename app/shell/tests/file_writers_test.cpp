// Every writer of a file the application keeps (settings.json, the login
// item, install-id) against entries planted where it writes: a symbolic
// link under the temporary name the writers used to use, and one under the
// target's own name. The files the links point at stay byte for byte as they
// were, the write succeeds and the target becomes a plain file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/platform/src/autostart.hpp"
#include "app/shell/src/settings.hpp"
#include "app/telemetry/src/telemetry.hpp"
#include "testing/src/files.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_testing::mode_of;
using kelvro_testing::read_file;
using kelvro_testing::write_file;

struct Writer {
  const char* name;
  // The file it writes, under the test's directory.
  std::function<fs::path(const fs::path& root)> target;
  // Writes it; the error text when that failed.
  std::function<std::optional<std::string>(const fs::path& root)> write;
};

std::vector<Writer> writers() {
  return {
      {"settings.json", [](const fs::path& root) { return root / "settings.json"; },
       [](const fs::path& root) -> std::optional<std::string> {
         kelvro_shell::ShellSettings s;
         s.strategy_id = "value_tilt_k10";
         auto saved = kelvro_shell::save_settings(root, s);
         if (!saved) return saved.error().display();
         return std::nullopt;
       }},
      {"login item",
       [](const fs::path& root) {
         return root / "config" / "autostart" / "io.kelvro.Kelvro.desktop";
       },
       [](const fs::path& root) -> std::optional<std::string> {
         const std::string config = (root / "config").string();
         kelvro_platform::XdgAutostart a(
             [config](std::string_view name) -> std::optional<std::string> {
               if (name == "XDG_CONFIG_HOME") return config;
               return std::nullopt;
             },
             []() -> kelvro_base::Result<fs::path, std::string> {
               return fs::path("/usr/bin/kelvro");
             });
         auto enabled = a.enable(true);
         if (!enabled) return enabled.error();
         return std::nullopt;
       }},
      {"install-id", [](const fs::path& root) { return root / "install-id"; },
       [](const fs::path& root) -> std::optional<std::string> {
         // Nothing is sent: only the id is read or written.
         auto reporter = kelvro_telemetry::ErrorReporter::load(root, "0.3.7", "http://127.0.0.1:9");
         if (read_file(root / "install-id") != reporter->install_id())
           return std::string("install-id not written");
         return std::nullopt;
       }},
  };
}

TEST(FileWriters, NeverWriteThroughALinkPlantedWhereTheyWrite) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    kelvro_testing::TempDir tmp("kelvro-writers");
    const fs::path target = w.target(tmp.path());
    fs::create_directories(target.parent_path());
    const fs::path victim_of_temp = tmp / "victim-of-temporary";
    const fs::path victim_of_target = tmp / "victim-of-target";
    write_file(victim_of_temp, "not yours\n");
    write_file(victim_of_target, "not yours either\n");
    fs::permissions(victim_of_temp, fs::perms(0640));
    fs::permissions(victim_of_target, fs::perms(0640));
    const fs::path planted_temp = target.string() + ".tmp";
    fs::create_symlink(victim_of_temp, planted_temp);
    fs::create_symlink(victim_of_target, target);

    const auto failed = w.write(tmp.path());
    EXPECT_FALSE(failed) << *failed;

    EXPECT_EQ(read_file(victim_of_temp), "not yours\n");
    EXPECT_EQ(read_file(victim_of_target), "not yours either\n");
    EXPECT_EQ(mode_of(victim_of_temp), 0640u);
    EXPECT_EQ(mode_of(victim_of_target), 0640u);
    EXPECT_TRUE(fs::is_symlink(planted_temp));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_FALSE(read_file(target).empty());
    // Nothing of the writer's own is left beside the target.
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
}

TEST(FileWriters, AnEntryLeftUnderTheOldTemporaryNameDoesNotStopThem) {
  for (const Writer& w : writers()) {
    for (const bool directory : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (directory ? ", directory" : ", file"));
      kelvro_testing::TempDir tmp("kelvro-writers");
      const fs::path target = w.target(tmp.path());
      fs::create_directories(target.parent_path());
      const fs::path left = target.string() + ".tmp";
      if (directory) {
        fs::create_directory(left);
        write_file(left / "keep", "x");
      } else {
        write_file(left, std::string(10000, 'z'));
      }
      const auto failed = w.write(tmp.path());
      EXPECT_FALSE(failed) << *failed;
      EXPECT_TRUE(fs::is_regular_file(target));
      if (directory) {
        EXPECT_EQ(read_file(left / "keep"), "x");
      } else {
        EXPECT_EQ(read_file(left), std::string(10000, 'z'));
      }
    }
  }
}

}  // namespace
