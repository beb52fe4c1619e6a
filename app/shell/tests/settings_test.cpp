// settings.json on real files in temporary directories: its written form,
// every way a file can fail to load, atomic replacement, the lock that keeps
// concurrent writers from losing changes, the startup view and file modes.
#include "app/shell/src/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_shell::load_runtime_settings;
using kelvro_shell::load_settings;
using kelvro_shell::RuntimeSettings;
using kelvro_shell::save_settings;
using kelvro_shell::ShellError;
using kelvro_shell::ShellSettings;
using kelvro_shell::update_settings;

using kelvro_testing::TempDir;

// Binary mode and a whole-buffer copy keep every byte, so comparisons are exact. A file that
// cannot be opened gives an empty string, the same result as an empty file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncation leaves exactly the bytes of the text, and since it is written by length rather than
// up to a terminator, an embedded NUL reaches the file too.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The 07777 mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
// result compares directly with a value such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // 0xFFFF is larger than 07777 can hold, so a failed stat can never pass for an expected mode.
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Fields in order: account id, broker, masked label, keyring reference. The keyring reference only
// names an entry; no API key is part of the settings.
kelvro_core::AccountMasked okx_account() { return {"44700000001", "okx", "4***1", "okx-api-key"}; }

// Serves as expected output for a save and as input for a load. Key order, the two-space indent
// and the missing final newline are all part of the comparison.
constexpr const char* kAllUnset = R"({
  "server_url": null,
  "token_storage": null,
  "token": null,
  "strategy_id": null,
  "auto_rebalance": null,
  "budget_cap_usdt": null,
  "okx_account": null,
  "okx_region": null,
  "okx_demo_trading": null
})";

// Saves each case, compares the file's bytes, then loads it back, so the writer and the reader are
// checked against each other as well as against the fixed text.
TEST(SettingsFile, WrittenFormIsByteForByteFixed) {
  struct Case {
    const char* name;
    ShellSettings settings;
    std::string text;
  };
  ShellSettings full;
  full.server_url = "https://signal.example";
  full.token_storage = "keyring";
  // Set in memory on purpose: the expected text still has a null token, which shows that saving
  // leaves it out instead of failing.
  full.token = kelvro_base::SecretString("never-written");
  full.strategy_id = "성장형";
  full.auto_rebalance = false;
  full.budget_cap_usdt = "250.5";
  full.okx_account = okx_account();
  full.okx_account->keyring_ref = "okx-api-key-eea-demo";
  full.okx_region = "eea";
  full.okx_demo_trading = true;
  ShellSettings quoted;
  quoted.strategy_id = "a\"b\\c\n\x01";
  const std::vector<Case> cases = {
      {"all unset", ShellSettings{}, kAllUnset},
      {"every field set; the token stays out", full,
       R"({
  "server_url": "https://signal.example",
  "token_storage": "keyring",
  "token": null,
  "strategy_id": "성장형",
  "auto_rebalance": false,
  "budget_cap_usdt": "250.5",
  "okx_account": {
    "account_id": "44700000001",
    "broker": "okx",
    "masked_label": "4***1",
    "keyring_ref": "okx-api-key-eea-demo"
  },
  "okx_region": "eea",
  "okx_demo_trading": true
})"},
      {"JSON escapes", quoted, R"({
  "server_url": null,
  "token_storage": null,
  "token": null,
  "strategy_id": "a\"b\\c\n\u0001",
  "auto_rebalance": null,
  "budget_cap_usdt": null,
  "okx_account": null,
  "okx_region": null,
  "okx_demo_trading": null
})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(save_settings(dir.path(), c.settings));
    // A fresh directory per case means that these bytes can only come from this save.
    EXPECT_EQ(read_text(dir.path() / "settings.json"), c.text);
    // No temporary left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    auto back = load_settings(dir.path());
    // Two layers are checked: the load succeeded, and it found a file. An absent file passes the
    // first and fails the second.
    ASSERT_TRUE(back && *back);
    ShellSettings expected = c.settings;
    // The token was not written, so it cannot come back; every other field must survive the round
    // trip unchanged.
    expected.token.reset();
    EXPECT_TRUE(**back == expected);
  }
}

// A missing key and a null key load alike, as an unset field, and keys outside the known set are
// skipped at the top level and inside the account.
TEST(SettingsFile, LoadsWhatTheShapeAllows) {
  struct Case {
    const char* name;
    std::string text;
    ShellSettings expected;
  };
  ShellSettings only_auto;
  only_auto.auto_rebalance = true;
  ShellSettings with_token;
  // The capital K must come back as written: this field is kept as text, whereas okx_region in
  // capitals is refused as a parse error.
  with_token.token_storage = "Keyring";
  // Loading accepts a token that saving would never write, so a file edited by hand still works
  // until the next write.
  with_token.token = kelvro_base::SecretString("tok-123");
  ShellSettings with_account;
  with_account.okx_account = okx_account();
  const std::vector<Case> cases = {
      {"empty object", "{}", ShellSettings{}},
      {"all null", kAllUnset, ShellSettings{}},
      {"only the switch", R"({"auto_rebalance": true})", only_auto},
      {"unknown keys ignored", R"({"auto_rebalance": true, "theme": {"x": [1, 2]}, "v": 3})",
       only_auto},
      {"a token kept in the file by hand", R"({"token_storage":"Keyring","token":"tok-123"})",
       with_token},
      {"each region and demo trading",
       R"({"okx_region": "us", "okx_demo_trading": false, "auto_rebalance": true})",
       [] {
         // A lambda called on the spot builds the expected value inside the table, leaving the
         // fields it does not name unset.
         ShellSettings x;
         x.okx_region = "us";
         x.okx_demo_trading = false;
         x.auto_rebalance = true;
         return x;
       }()},
      {"the global region, demo trading on", R"({"okx_region": "global", "okx_demo_trading": true})",
       [] {
         ShellSettings x;
         x.okx_region = "global";
         x.okx_demo_trading = true;
         return x;
       }()},
      {"extra key inside the account",
       R"({"okx_account":{"account_id":"44700000001","broker":"okx","masked_label":"4***1",)"
       R"("keyring_ref":"okx-api-key","note":"x"}})",
       with_account},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path() / "settings.json", c.text);
    auto loaded = load_settings(dir.path());
    // Streams the error first, so a refused case shows its cause before the dereferences below are
    // reached.
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE(**loaded == c.expected);
  }
}

// No file is a success holding nothing, not an error. Callers can therefore tell a first run from
// a damaged file.
TEST(SettingsFile, AbsentFileIsNoneAndStartupDefaults) {
  TempDir dir;
  auto loaded = load_settings(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(load_runtime_settings(dir.path()), RuntimeSettings{});
  // A data directory that does not exist yet reads the same way.
  EXPECT_FALSE(load_settings(dir.path() / "missing")->has_value());
}

// Each bad file is put through three paths: the strict load reports it, the startup view falls
// back to defaults, and an update refuses to touch it. Most cases also hold a valid auto_rebalance
// of true, so a startup view that kept the readable half would show the switch on.
TEST(SettingsFile, EveryUnreadableFileFailsItsReadersButNotStartup) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because the NUL case must keep all 29 bytes: 24 for
    // the object, one NUL and four for the text after it.
    std::string text;
    std::string prefix;
    std::string mentions;
  };
  // The two prefixes separate a file whose content was refused from one that could not be taken in
  // at all; only the oversized case expects the second.
  const std::string parse = "셸 설정 저장/조회 오류: settings.json 파싱 실패: ";
  const std::string read = "셸 설정 저장/조회 오류: settings.json 읽기 실패: ";
  // Valid JSON whose one string already has kMaxSettingsBytes characters, so the text around it
  // pushes the file over the limit. Size is the only thing wrong with it, and the failure must be
  // a read error, not a parse error.
  const std::string big = R"({"strategy_id":")" +
                          std::string(kelvro_shell::kMaxSettingsBytes, 'a') +
                          R"(","auto_rebalance":true})";
  const std::vector<Case> cases = {
      {"not JSON", "auto_rebalance = true", parse, ""},
      {"empty file", "", parse, ""},
      {"truncated", R"({"auto_rebalance": tr)", parse, ""},
      {"trailing text", R"({"auto_rebalance": true} x)", parse, ""},
      {"a list, not an object", "[true]", parse, "expected an object"},
      {"server_url a number", R"({"server_url": 5, "auto_rebalance": true})", parse, "server_url"},
      {"switch as text", R"({"auto_rebalance": "true"})", parse, "auto_rebalance"},
      {"cap as a number", R"({"auto_rebalance": true, "budget_cap_usdt": 100})", parse,
       "budget_cap_usdt"},
      {"token a number", R"({"auto_rebalance": true, "token": 1})", parse, "token"},
      {"account as text", R"({"auto_rebalance": true, "okx_account": "okx"})", parse,
       "okx_account"},
      {"account without keyring_ref",
       R"({"auto_rebalance": true, "okx_account": {"account_id":"1","broker":"okx",)"
       R"("masked_label":"***"}})",
       parse, "keyring_ref"},
      {"account id a number",
       R"({"auto_rebalance": true, "okx_account": {"account_id":1,"broker":"okx",)"
       R"("masked_label":"***","keyring_ref":"okx-api-key"}})",
       parse, "account_id"},
      {"duplicate key", R"({"auto_rebalance": true, "auto_rebalance": false})", parse,
       "auto_rebalance"},
      {"duplicate key inside the account",
       R"({"auto_rebalance": true, "okx_account": {"account_id":"1","account_id":"2",)"
       R"("broker":"okx","masked_label":"***","keyring_ref":"okx-api-key"}})",
       parse, "account_id"},
      {"unknown region", R"({"auto_rebalance": true, "okx_region": "asia"})", parse,
       "okx_region"},
      {"region in capitals", R"({"auto_rebalance": true, "okx_region": "EEA"})", parse,
       "okx_region"},
      {"region a number", R"({"auto_rebalance": true, "okx_region": 1})", parse, "okx_region"},
      {"demo trading as text", R"({"auto_rebalance": true, "okx_demo_trading": "true"})", parse,
       "okx_demo_trading"},
      {"invalid UTF-8", "{\"auto_rebalance\": true, \"strategy_id\": \"\xff\xfe\"}", parse, ""},
      {"byte order mark", "\xEF\xBB\xBF{\"auto_rebalance\": true}", parse, ""},
      {"NUL after the object", std::string("{\"auto_rebalance\": true}\0junk", 29), parse, ""},
      {"huge", big, read, "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path() / "settings.json", c.text);
    auto loaded = load_settings(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), ShellError::Kind::Settings);
    const std::string shown = loaded.error().display();
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(shown.rfind(c.prefix, 0), 0u) << shown;
    EXPECT_NE(shown.find(c.mentions), std::string::npos) << shown;
    EXPECT_GT(shown.size(), c.prefix.size()) << "the cause follows the prefix";
    // Startup does not pass the error on: the same file that fails the load above gives plain
    // defaults here.
    EXPECT_EQ(load_runtime_settings(dir.path()), RuntimeSettings{});
    // A writer never replaces a file it could not read.
    auto updated = update_settings(dir.path(), [](ShellSettings& s) { s.strategy_id = "x"; });
    ASSERT_FALSE(updated);
    // The update reports the very error the load gave, without running into a different one of its
    // own.
    EXPECT_EQ(updated.error(), loaded.error());
    // The comparison is on bytes, so even a rewrite that only tidied the damaged file would be
    // noticed.
    EXPECT_EQ(read_text(dir.path() / "settings.json"), c.text);
  }
}

// Both entries exist under the right name but are not regular files. They must count as failed
// reads, not as an absent file, which would load as empty settings.
TEST(SettingsFile, ANonFileInPlaceOfTheSettingsIsAReadFailure) {
  // Each entry pairs a name with the action that puts the wrong kind of object at the settings
  // path.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      // Opening a FIFO for reading waits for a writer; the load must not.
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    make(dir.path() / "settings.json");
    // If the load blocked on the FIFO, the test would hang here, since nothing ever opens the
    // other end for writing.
    auto loaded = load_settings(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(
        loaded.error().display().rfind("셸 설정 저장/조회 오류: settings.json 읽기 실패: ", 0), 0u);
    EXPECT_EQ(load_runtime_settings(dir.path()), RuntimeSettings{});
  }
}

// With no file to start from, the edit is applied to settings with every field unset, and all nine
// keys are still written out.
TEST(SettingsUpdate, FirstWriterCreatesTheFileWithOnlyItsField) {
  TempDir dir;
  ASSERT_TRUE(update_settings(dir.path(), [](ShellSettings& s) { s.strategy_id = "balanced"; }));
  EXPECT_EQ(read_text(dir.path() / "settings.json"), R"({
  "server_url": null,
  "token_storage": null,
  "token": null,
  "strategy_id": "balanced",
  "auto_rebalance": null,
  "budget_cap_usdt": null,
  "okx_account": null,
  "okx_region": null,
  "okx_demo_trading": null
})");
}

TEST(SettingsUpdate, KeepsTheOtherFieldsAndDropsAFileToken) {
  TempDir dir;
  // Starts from a file no save would produce: it holds a token and an unknown key, and leaves most
  // known keys out.
  write_text(dir.path() / "settings.json",
             R"({"server_url":"https://s.example","token":"tok","auto_rebalance":true,"x":1})");
  ASSERT_TRUE(update_settings(dir.path(), [](ShellSettings& s) { s.budget_cap_usdt = "100"; }));
  auto loaded = load_settings(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->server_url, "https://s.example");
  EXPECT_EQ((*loaded)->auto_rebalance, true);
  EXPECT_EQ((*loaded)->budget_cap_usdt, "100");
  EXPECT_FALSE((*loaded)->token.has_value());
  // The closing quote matters: the keys "token" and "token_storage" also contain tok, but only the
  // old value has a quote straight after it.
  EXPECT_EQ(read_text(dir.path() / "settings.json").find("tok\""), std::string::npos);
}

// Each writer changes one field of the same file. If reading, editing and writing were not one
// locked step, a writer could put back an older value of the other's field.
TEST(SettingsUpdate, TwoConcurrentWritersBothKeepTheirChanges) {
  TempDir dir;
  constexpr int kRounds = 100;
  std::thread strategy([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(update_settings(dir.path(),
                                  [&](ShellSettings& s) { s.strategy_id = std::to_string(i); }));
  });
  // Counts from 1 to 100 while the strategy thread counts from 0 to 99, so the two final values
  // differ and cannot be mistaken for each other.
  std::thread cap([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(update_settings(
          dir.path(), [&](ShellSettings& s) { s.budget_cap_usdt = std::to_string(i + 1); }));
  });
  // May run before either writer has created the file; that is fine, because an absent file also
  // loads successfully.
  std::thread reader([&] {
    // A plain reader, without the lock, never sees a half-written file.
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(load_settings(dir.path()));
  });
  // All three threads use dir and kRounds by reference, so they must end before the final load and
  // before those locals go away.
  strategy.join();
  cap.join();
  reader.join();
  auto loaded = load_settings(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  // The last round of each thread must survive: strategy "99" and cap "100", whichever thread
  // finished first.
  EXPECT_EQ((*loaded)->strategy_id, std::to_string(kRounds - 1));
  EXPECT_EQ((*loaded)->budget_cap_usdt, std::to_string(kRounds));
}

// An exception from the edit must pass through to the caller, release the lock on its way and
// leave nothing written.
TEST(SettingsUpdate, AWriterThatThrewLeavesTheLockUsableAndTheFileUntouched) {
  TempDir dir;
  ASSERT_TRUE(update_settings(dir.path(), [](ShellSettings& s) { s.auto_rebalance = true; }));
  const std::string before = read_text(dir.path() / "settings.json");
  // The failing edit runs on a thread of its own, so the update after the join takes the lock from
  // a different thread than the one that threw.
  std::thread thrower([&] {
    EXPECT_THROW((void)update_settings(dir.path(),
                                       [](ShellSettings& s) {
                                         // Changed before the throw, so a write of the
                                         // half-finished edit would show up in the byte comparison
                                         // as false.
                                         s.auto_rebalance = false;
                                         throw std::runtime_error("edit failed");
                                       }),
                 std::runtime_error);
  });
  thrower.join();
  EXPECT_EQ(read_text(dir.path() / "settings.json"), before);
  // Would block or fail here if the exception had left the lock held or unusable.
  ASSERT_TRUE(update_settings(dir.path(), [](ShellSettings& s) { s.strategy_id = "after"; }));
  auto loaded = load_settings(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->strategy_id, "after");
  EXPECT_EQ((*loaded)->auto_rebalance, true);
}

TEST(SettingsSave, AFailedWriteLeavesThePreviousFileIntact) {
  struct Case {
    const char* name;
    // Runs after a good first save, so each case starts from a directory with a valid
    // settings.json and then spoils one thing.
    std::function<void(const fs::path&)> break_it;  // before the save
    ShellSettings next;
    std::string prefix;
  };
  ShellSettings next;
  next.strategy_id = "new";
  ShellSettings not_utf8;
  // Byte 0xff never occurs in UTF-8, so the text cannot become JSON. This fails as a serialization
  // error and not as a write error.
  not_utf8.strategy_id = "bad \xff";
  const std::vector<Case> cases = {
      // An entry under the old temporary name no longer stops a save (the
      // file writers' test); a data directory that is gone does.
      {"data directory gone", [](const fs::path& d) { fs::remove_all(d); }, next,
       "셸 설정 저장/조회 오류: settings.json 쓰기 실패: "},
      {"text that is not UTF-8", [](const fs::path&) {}, not_utf8,
       "셸 설정 저장/조회 오류: settings.json 직렬화 실패: "},
      {"settings.json replaced by a directory the rename cannot overwrite",
       [](const fs::path& d) {
         // A regular file cannot be renamed over a directory, and the entry inside keeps the
         // directory from being removed as an empty one.
         fs::remove(d / "settings.json");
         fs::create_directory(d / "settings.json");
         write_text(d / "settings.json" / "keep", "x");
       },
       next, "셸 설정 저장/조회 오류: settings.json 쓰기 실패: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ShellSettings old;
    old.strategy_id = "old";
    ASSERT_TRUE(save_settings(dir.path(), old));
    const std::string before = read_text(dir.path() / "settings.json");
    c.break_it(dir.path());
    // Taken after the breakage: two of the cases no longer have a regular file to compare. Only
    // the case with invalid text checks that the old content is still there.
    const bool file_kept = fs::is_regular_file(dir.path() / "settings.json");
    auto saved = save_settings(dir.path(), c.next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display().rfind(c.prefix, 0), 0u) << saved.error().display();
    if (file_kept) {
      EXPECT_EQ(read_text(dir.path() / "settings.json"), before);
    }
  }
}

TEST(SettingsSave, ALeftOverTemporaryFileNeitherStopsTheSaveNorLoosensItsMode) {
  TempDir dir;
  // Far longer than the settings text, so if this file were reused without truncation, leftover z
  // characters would show in the result.
  write_text(dir.path() / "settings.json.tmp", std::string(10000, 'z'));
  // Set explicitly because the umask may have narrowed the mode at creation. A writer that renamed
  // this file into place would carry 0666 over to settings.json.
  fs::permissions(dir.path() / "settings.json.tmp", fs::perms(0666));
  ASSERT_TRUE(save_settings(dir.path(), ShellSettings{}));
  EXPECT_EQ(read_text(dir.path() / "settings.json"), kAllUnset);
  EXPECT_EQ(mode_of(dir.path() / "settings.json"), 0600u);
  // Not the writer's own temporary: left as it was.
  EXPECT_EQ(read_text(dir.path() / "settings.json.tmp"), std::string(10000, 'z'));
}

// The first file has a 500-character URL, so overwriting it in place without truncation would
// leave a tail after the shorter second text.
TEST(SettingsSave, AnOverwrittenFileIsReplacedWhole) {
  TempDir dir;
  ShellSettings longer;
  longer.server_url = std::string(500, 'u');
  ASSERT_TRUE(save_settings(dir.path(), longer));
  ASSERT_TRUE(save_settings(dir.path(), ShellSettings{}));
  EXPECT_EQ(read_text(dir.path() / "settings.json"), kAllUnset);
}

// White space at the ends is ignored when judging the number, but the stored text is returned as
// it was: "  100  " passes as 100 and keeps its spaces. A zero, negative or unreadable cap becomes
// no cap.
TEST(RuntimeSettings, KeepsOnlyAPositiveCapAsStored) {
  struct Case {
    // Raw JSON including its quotes, so null can be tried as well, and \t and \n inside a raw
    // literal are JSON escapes that the parser turns into real characters.
    std::string cap_json;  // the value of budget_cap_usdt in the file
    std::optional<std::string> expected;
  };
  // The largest accepted whole number is 2^96 - 1 and one more is refused. Exponents and inner
  // spaces are refused too, so neither "1e3" nor "1 000" counts as a thousand.
  const std::vector<Case> cases = {
      {R"("100")", "100"},
      {R"("  100  ")", "  100  "},
      {R"("\t250.50\n")", "\t250.50\n"},
      {"\"\u3000 7\u00a0\"", "\u3000 7\u00a0"},  // wide and no-break spaces are white space
      {R"("0.0000000000000000000000000001")", "0.0000000000000000000000000001"},
      {R"("79228162514264337593543950335")", "79228162514264337593543950335"},
      {R"("0")", std::nullopt},
      {R"("0.000")", std::nullopt},
      {R"("-0")", std::nullopt},
      {R"("-5")", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("   ")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"("1 000")", std::nullopt},
      {R"("79228162514264337593543950336")", std::nullopt},  // past 96 bits
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap_json);
    TempDir dir;
    write_text(dir.path() / "settings.json",
               R"({"auto_rebalance": true, "budget_cap_usdt": )" + c.cap_json + "}");
    const RuntimeSettings got = load_runtime_settings(dir.path());
    // An unusable cap costs only the cap; the switch from the same file still counts.
    EXPECT_TRUE(got.auto_rebalance);
    EXPECT_EQ(got.budget_cap_usdt, c.expected);
  }
}

TEST(RuntimeSettings, SwitchReadsFalseUnlessStoredTrue) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", false},
      {R"({"auto_rebalance": null})", false},
      {R"({"auto_rebalance": false})", false},
      {R"({"auto_rebalance": true})", true},
  };
  for (const auto& [text, expected] : cases) {
    TempDir dir;
    write_text(dir.path() / "settings.json", text);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(load_runtime_settings(dir.path()), (RuntimeSettings{expected, std::nullopt})) << text;
  }
}

// A base directory counts only if it is absolute. An unset, empty or relative XDG_DATA_HOME falls
// back to HOME, and if HOME does not qualify either, the result is an error instead of a path
// relative to the working directory.
TEST(DataDirectory, ComesFromXdgDataHomeOrHome) {
  struct Case {
    const char* xdg;
    const char* home;
    // None means that an Init error is expected.
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/x/data", "/home/u", "/x/data/io.kelvro.Kelvro"},
      {nullptr, "/home/u", "/home/u/.local/share/io.kelvro.Kelvro"},
      {"", "/home/u", "/home/u/.local/share/io.kelvro.Kelvro"},
      {"relative/data", "/home/u", "/home/u/.local/share/io.kelvro.Kelvro"},
      {"/x/data", nullptr, "/x/data/io.kelvro.Kelvro"},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
      {"rel", "also-rel", std::nullopt},
  };
  for (const Case& c : cases) {
    // The two values are passed in as arguments, so these cases need no change to the process
    // environment.
    auto dir = kelvro_shell::data_dir_from(c.xdg, c.home);
    if (c.expected) {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().kind(), ShellError::Kind::Init);
      EXPECT_EQ(dir.error().display().rfind("셸 초기화 실패: ", 0), 0u);
    }
  }
}

// Restores an environment variable and the umask at the end of a test.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // A variable that was unset is removed again, not set to an empty string, since code can tell
  // the two apart.
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// The umask belongs to the whole process, so a changed value would affect files created by later
// tests.
class UmaskGuard {
 public:
  // umask sets the new mask and returns the previous one, so a single call both saves and replaces
  // it.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DataDirectory, IsCreatedOwnerOnlyAndItsFilesTooWhateverTheUmask) {
  EnvGuard xdg("XDG_DATA_HOME");
  EnvGuard home("HOME");
  // With a zero mask nothing is removed from the requested modes, so 0700 and 0600 below must be
  // asked for by the code itself.
  UmaskGuard open_umask(0);
  TempDir root;

  ::setenv("XDG_DATA_HOME", (root.path() / "deep" / "data").c_str(), 1);
  auto dir = kelvro_shell::data_dir_of();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root.path() / "deep" / "data" / "io.kelvro.Kelvro");
  EXPECT_EQ(mode_of(*dir), 0700u);
  // The missing parent was created by the same call and must be closed to others as well, not just
  // the last directory.
  EXPECT_EQ(mode_of(root.path() / "deep"), 0700u);
  ASSERT_TRUE(save_settings(*dir, ShellSettings{}));
  EXPECT_EQ(mode_of(*dir / "settings.json"), 0600u);
  // The first save created the file and this update replaces it; the replacement must be
  // owner-only too.
  ASSERT_TRUE(update_settings(*dir, [](ShellSettings& s) { s.auto_rebalance = true; }));
  EXPECT_EQ(mode_of(*dir / "settings.json"), 0600u);

  // Resolved afresh each time: without XDG_DATA_HOME it follows HOME, and a
  // directory left open to others is closed.
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", (root.path() / "home").c_str(), 1);
  const fs::path expected = root.path() / "home" / ".local" / "share" / "io.kelvro.Kelvro";
  fs::create_directories(expected);
  // Stands in for a directory that existed before with wider access; the call below must narrow it
  // from 0755 to 0700.
  fs::permissions(expected, fs::perms(0755));
  auto again = kelvro_shell::data_dir_of();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(mode_of(expected), 0700u);
}

TEST(DataDirectory, ACreationFailureIsAnInitError) {
  EnvGuard xdg("XDG_DATA_HOME");
  TempDir root;
  // A regular file where a directory is needed: nothing can be created beneath it, whatever the
  // permissions.
  write_text(root.path() / "file", "x");
  ::setenv("XDG_DATA_HOME", (root.path() / "file").c_str(), 1);
  auto dir = kelvro_shell::data_dir_of();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), ShellError::Kind::Init);
  EXPECT_EQ(dir.error().display().rfind("셸 초기화 실패: ", 0), 0u);
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  using kelvro_shell::trim_white_space;
  // All six ASCII white space characters go from the ends, while the space between 1 and 2 stays.
  EXPECT_EQ(trim_white_space(" \t\n1 2\r\v\f"), "1 2");
  EXPECT_EQ(trim_white_space("\u3000\u00a0\u2003x\u205f\u2028"), "x");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");      // zero width space is not white space
  // These are the first two of the three bytes of U+3000 (e3 80 80); without the last one they are
  // not a character to trim.
  EXPECT_EQ(trim_white_space("x\xe3\x80"), "x\xe3\x80");  // a cut sequence is left alone
  EXPECT_EQ(trim_white_space("\x85x"), "\x85x");          // a stray byte, not U+0085
  // Here U+0085 is properly encoded as c2 85 and is trimmed, unlike the lone 0x85 byte above.
  EXPECT_EQ(trim_white_space("\u0085x\u0085"), "x");
  // c0 a0 would decode to 0x20 if overlong forms were accepted. The literal is split because a hex
  // escape takes in every hex digit after it, so the 5 would otherwise join \xa0.
  EXPECT_EQ(trim_white_space("\xc0\xa0"
                             "5\xc0\xa0"),
            "\xc0\xa0"
            "5\xc0\xa0");  // overlong space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
