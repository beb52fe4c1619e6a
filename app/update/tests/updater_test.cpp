// Signed self-updates against a stand-in web site on 127.0.0.1, with keys
// and signatures made by the real minisign program: what is installed, what
// is refused and left byte for byte as it was, what each entry point logs
// and reports, and the restart into the new build.
#include "app/update/src/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/update/src/minisign.hpp"
#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_base::log::Level;
using kelvro_base::log::Record;
using kelvro_update::UpdateOutcome;

// ---- files ----

std::string read_file(const fs::path& p) {
  // A file that cannot be opened gives an empty string, not an exception, so a missing executable
  // or marker shows up as a failed comparison in the case that reads it.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, destroyed at the end of its statement, so the content is flushed and
// the file closed before the mode changes. Setting the mode explicitly afterwards makes it exactly
// `mode`, whatever the umask took away at creation. An existing file is truncated.
void write_file(const fs::path& p, std::string_view content, fs::perms mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, mode);
}

// A directory iterator gives no fixed order, so the names are sorted to make the result comparable
// with a literal list. Hidden names are included, so a leftover temporary file shows whatever it
// is called.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask keeps all the permission bits, set-user-id, set-group-id and sticky included, so a
// comparison with 0755 also fails when one of those is set. A symlink is followed to its target.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Walks PATH as a shell does and returns the first match this user may execute, or an empty string
// when there is none. With "/usr/local/bin:/usr/bin" the colon is at 14: the first candidate is
// built from those 14 characters, then 15 are dropped and "/usr/bin" is tried. The last directory
// has no colon, so substr takes the rest and the loop breaks after it.
std::string find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

// ---- minisign ----

struct KeyPair {
  fs::path pub;
  fs::path sec;
  std::string updater_key;  // Base64 of the .pub file, as the build is configured
  // Kept for its key id, which with_key_id writes into a signature made by the other key.
  kelvro_update::MinisignPublicKey parsed;
};

// Runs the minisign program for the fixture. Keys, signed files and signatures go into one
// directory, which must outlive this object. When the program is not found its path is empty, and
// available() must be asked before generate or sign is called.
class Minisign {
 public:
  explicit Minisign(fs::path dir) : dir_(std::move(dir)), program_(find_program("minisign")) {}
  bool available() const { return !program_.empty(); }

  // -W makes a secret key without a password, so neither this call nor later signing stops at a
  // prompt. A failed run or an unreadable key is recorded as a test failure, but the pair is still
  // returned, with `parsed` left at its default.
  KeyPair generate(const std::string& name) {
    KeyPair k{dir_ / (name + ".pub"), dir_ / (name + ".key"), {}, {}};
    run({program_, "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
    const std::string pub = read_file(k.pub);
    k.updater_key = kelvro_base::base64_encode(pub);
    auto parsed = kelvro_update::parse_minisign_public_key(pub);
    if (!parsed) ADD_FAILURE() << parsed.error();
    if (parsed) k.parsed = *parsed;
    return k;
  }

  // The signature file's text for `content`, signed with `key` as a release
  // is: the trusted comment names the release (none: minisign's default
  // comment, a time stamp and the file name).
  std::string sign(const KeyPair& key, std::string_view content,
                   const std::optional<std::string>& trusted_comment, bool legacy = false) {
    // The counter gives each signed content a file of its own, so one call cannot pick up a
    // signature that an earlier call left behind.
    const fs::path file = dir_ / ("signed-" + std::to_string(counter_++));
    write_file(file, content, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {program_, "-S",          "-s", key.sec.string(),
                                     "-m",     file.string(), "-x", sig.string()};
    // Without -t minisign writes its own comment, which check_release_comment must refuse; one of
    // the install cases relies on that.
    if (trusted_comment) {
      argv.push_back("-t");
      argv.push_back(*trusted_comment);
    }
    // Position 2 is just after the program and "-S", giving "minisign -S -l -s ...". The mode
    // stays at argv[1], where run() looks for it when it reports a failure.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    run(argv);
    return read_file(sig);
  }

 private:
  // A non-zero exit is recorded as a non-fatal failure and the caller goes on, so sign() may then
  // return an empty text. argv[1] names the mode, "-G" or "-S", in the message.
  void run(const std::vector<std::string>& argv) {
    auto r = kelvro_testing::run_process(argv);
    if (r.exit_code != 0) ADD_FAILURE() << argv[1] << " failed: " << r.err;
  }
  fs::path dir_;
  std::string program_;
  int counter_ = 0;
};

// The lines of a signature file, and the file again from them.
std::vector<std::string> sig_lines(const std::string& text) {
  // A signature file gives four entries: untrusted comment, signature, trusted comment, global
  // signature. The helpers below use indexes 1 and 2. getline drops the line ends and join_lines
  // puts one after each line, so a text that ends in a newline comes back unchanged.
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The signature with its key id replaced: what someone holding another key
// would publish to pass as the release key.
std::string with_key_id(const std::string& sig_text, const kelvro_update::MinisignKeyId& id) {
  // The decoded second line is 2 algorithm bytes, 8 key id bytes and 64 signature bytes, so the id
  // starts at offset 2. Only those 8 bytes change: the result passes a comparison of key ids and
  // must then fail on the signature itself. at(1) throws when signing failed and there is no
  // second line.
  auto lines = sig_lines(sig_text);
  auto raw = *kelvro_base::base64_decode(lines.at(1));
  std::copy(id.begin(), id.end(), raw.begin() + 2);
  lines[1] = kelvro_base::base64_encode(kelvro_base::as_text(raw));
  return join_lines(lines);
}

// The trusted comment a release of `version` for this build's platform
// carries.
std::string release_comment(const std::string& version) {
  return kelvro_update::release_trusted_comment(version, kelvro_update::update_platform());
}

// A platform releases are built for that is not this build's.
std::string other_platform() {
  // On x86_64 this gives "linux-aarch64" and on aarch64 "linux-x86_64", so the result differs from
  // update_platform() on either build.
  return kelvro_update::update_platform() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
}

// Replaces the third line and leaves the global signature on the fourth as it was. The signature
// of the content still holds, and just the global signature can tell that the comment was changed.
std::string with_trusted_comment(const std::string& sig_text, const std::string& comment) {
  auto lines = sig_lines(sig_text);
  lines.at(2) = "trusted comment: " + comment;
  return join_lines(lines);
}

// ---- the stand-in web site ----

class Site {
 public:
  // The order matters: the port is bound first so that url() is known, the handlers are registered
  // before the server listens, and the constructor returns once the server is running. A case can
  // therefore send requests right away. Letting the system pick a free port keeps parallel test
  // runs from colliding.
  Site() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get("/dl/app/([^/]+)/latest.json",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // Handlers run on the server's threads while the test thread changes the answers
                  // and reads the counters, so both sides take this lock.
                  std::lock_guard<std::mutex> lock(mu_);
                  ++description_requests_;
                  // The path segment the updater filled in, "linux-x86_64" for example, kept so
                  // that a case can check which platform was asked for.
                  platform_requested_ = req.matches[1];
                  res.status = description_status_;
                  // An empty description sends a bare status, as a 204 or the 404 case needs.
                  if (!description_.empty()) res.set_content(description_, "application/json");
                });
    server_.Get("/files/kelvro", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++download_requests_;
      // The provider below runs after this handler has returned and let go of the lock, so it
      // works on copies and does not touch download_ or cut_at_.
      const std::string bytes = download_;
      const std::size_t sent = cut_at_.value_or(bytes.size());
      // The length announced is the whole file's; a cut sends less and then
      // drops the connection.
      res.set_content_provider(
          bytes.size(), "application/octet-stream",
          [bytes, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The whole answer goes out in one call at offset 0. With 200 bytes and a cut at 100,
            // the header announces 200, 100 are written, and returning false ends the transfer, so
            // the client sees a body shorter than announced. Without a cut `sent` equals the size
            // and the call returns true.
            if (offset >= sent) return false;
            sink.write(bytes.data() + offset, sent - offset);
            return sent == bytes.size();
          });
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Site() {
    // Stopping makes listen_after_bind return, so the join can finish. The join has to come before
    // the members are destroyed: a std::thread destroyed while joinable ends the process, and the
    // handlers use this object.
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string download_url() const { return url() + "/files/kelvro"; }
  int port() const { return port_; }

  // Status and body change under one lock, so a request sees a matching pair. They stay in force
  // until the next call; the request counters are not reset.
  void describe(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    description_status_ = status;
    description_ = std::move(body);
  }
  // Leaving out cut_at also clears the cut of an earlier call, so a case that cuts its download
  // does not affect the next one.
  void serve(std::string bytes, std::optional<std::size_t> cut_at = std::nullopt) {
    std::lock_guard<std::mutex> lock(mu_);
    download_ = std::move(bytes);
    cut_at_ = cut_at;
  }
  int description_requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return description_requests_;
  }
  int download_requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return download_requests_;
  }
  std::string platform_requested() const {
    std::lock_guard<std::mutex> lock(mu_);
    return platform_requested_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  // Until a case calls describe(), the site answers that nothing is published.
  int description_status_ = 204;
  std::string description_;
  std::string download_;
  std::optional<std::size_t> cut_at_;
  int description_requests_ = 0;
  int download_requests_ = 0;
  std::string platform_requested_;
};

std::string description(const std::string& version, const std::string& url,
                        const std::string& sig_text) {
  // Builds a description that is valid in every part the updater reads for this platform, so a
  // case that breaks one thing fails for that reason alone. The signature goes in as Base64 of the
  // whole signature file, not as the file's text.
  kelvro_base::OrderedJson j;
  j["version"] = version;
  j["notes"] = "변경 사항";
  j["pub_date"] = "2026-12-01T00:00:00Z";
  j["platforms"][kelvro_update::update_platform()] = {
      {"url", url}, {"signature", kelvro_base::base64_encode(sig_text)}};
  // An entry for a foreign platform with a signature that would not parse. If the parser looked at
  // entries other than this build's, the cases that expect an installation would fail.
  j["platforms"]["windows-x86_64"] = {{"url", "https://kelvro.io/x.msi"}, {"signature", "?"}};
  return kelvro_base::dump_compact(j);
}

// ---- the programs being updated ----

constexpr std::string_view kOldBuild = "#!/bin/sh\necho old build\n";

// A build that notes each start and its arguments in `marker`.
std::string new_build(const fs::path& marker) {
  // Each start appends "run", then $0 and each argument on a line of its own; the quoting keeps
  // "two words" a single line. Two starts would leave two "run" lines. The marker's path is placed
  // between single quotes in the script, so it must not contain one itself.
  return "#!/bin/sh\n"
         "printf 'run\\n' >> '" +
         marker.string() +
         "'\n"
         "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> '" +
         marker.string() +
         "'; done\n"
         "echo new build ran\n"
         "exit 0\n";
}

std::vector<Record> at_or_above(const kelvro_testing::CapturingSink& sink, Level level) {
  std::vector<Record> out;
  // A more severe level has the smaller number, so <= keeps `level` and what is more severe. With
  // Level::Info, warnings are kept as well, and a count of one line then also proves that no
  // warning was logged.
  for (const Record& r : sink.records())
    if (static_cast<int>(r.level) <= static_cast<int>(level)) out.push_back(r);
  return out;
}

struct Report {
  std::string source;
  std::string message;
};

// Gives each case its own directory, web site and old executable, while the keys are made once for
// the suite. The usual path is publish(), then a check over options(), then a comparison of the
// executable, restarts_, reports_ and the site's counters. The options' restart records what it
// finds and returns, so the test process survives an installation.
class UpdaterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    keys_dir_ = new kelvro_testing::TempDir("kelvro-updater-keys");
    minisign_ = new Minisign(keys_dir_->path());
    // Without minisign the key pointers stay null. SetUp then skips each case before its body
    // could use them.
    if (!minisign_->available()) return;
    release_key_ = new KeyPair(minisign_->generate("release"));
    other_key_ = new KeyPair(minisign_->generate("other"));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when no keys were made. The
    // directory goes last because the signer and the key files use it.
    delete release_key_;
    delete other_key_;
    delete minisign_;
    delete keys_dir_;
    release_key_ = other_key_ = nullptr;
    minisign_ = nullptr;
    keys_dir_ = nullptr;
  }

  // Also called by hand between the rows of the refusal table, so it has to rebuild the complete
  // starting state: an old build with mode 0755 in a directory with mode 0755. The modes are set
  // explicitly so that the umask plays no part.
  void SetUp() override {
    if (!minisign_->available()) GTEST_SKIP() << "minisign is not installed";
    app_dir_ = tmp_.path() / "app";
    fs::create_directory(app_dir_);
    fs::permissions(app_dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    exe_ = app_dir_ / "kelvro";
    write_file(exe_, kOldBuild,
               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec);
    marker_ = tmp_.path() / "marker";
    // The script contains the marker's path, so marker_ must be set first.
    build_ = new_build(marker_);
  }

  void TearDown() override {
    // Leave the directories removable whatever a case did to them.
    std::error_code ec;
    // gtest calls TearDown after a skipped SetUp too, when app_dir_ is still empty. The error code
    // overload keeps that from throwing.
    fs::permissions(app_dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  }

  // A complete working configuration that a case then changes in one point. hold_for_restart stays
  // empty, so the restart waits for nothing. The restart function refers to this fixture, so the
  // options must not outlive it.
  kelvro_update::UpdaterOptions options() {
    kelvro_update::UpdaterOptions o;
    o.site_url = site_.url();
    o.public_key = release_key_->updater_key;
    o.running_version = "1.0.0";
    o.executable = exe_;
    o.argv = {exe_.string(), "--hidden"};
    o.dpkg_list = tmp_.path() / "kelvro.list";  // absent unless a case writes it
    o.max_download_bytes = 64 * 1024;
    // Records the executable's bytes at the moment of the restart. That proves the order: had the
    // restart come before the rename, the entry would be the old build.
    o.restart = [this] { restarts_.push_back(read_file(exe_)); };
    return o;
  }

  // Publishes `version` of the new build, signed by the release key.
  void publish(const std::string& version) {
    // Served file, signature, trusted comment and description all agree here, so a newer version
    // published this way is installable unless the case changes something else.
    site_.serve(build_);
    site_.describe(200,
                   description(version, site_.download_url(),
                               minisign_->sign(*release_key_, build_, release_comment(version))));
  }

  kelvro_update::UpdateCheckResult startup() {
    return kelvro_update::startup_update_check(
        options(), [this](std::string_view source, std::string_view message) {
          reports_.push_back({std::string(source), std::string(message)});
        });
  }

  // Besides the unchanged content, the directory listing shows that no temporary file was left,
  // and the missing marker shows that the new build was not run. The directory must be readable
  // when this is called.
  void expect_untouched() {
    EXPECT_EQ(read_file(exe_), kOldBuild);
    EXPECT_EQ(entries_of(app_dir_), std::vector<std::string>{"kelvro"});
    EXPECT_TRUE(restarts_.empty());
    EXPECT_FALSE(fs::exists(marker_));
  }

  // Static because gtest makes a new fixture object for each test, while key generation is wanted
  // once. SetUpTestSuite fills these before the first case and TearDownTestSuite frees them after
  // the last.
  static kelvro_testing::TempDir* keys_dir_;
  static Minisign* minisign_;
  static KeyPair* release_key_;
  static KeyPair* other_key_;

  kelvro_testing::TempDir tmp_{"kelvro-updater"};
  // One site per test, so its request counters start at zero and the checks on them need no
  // baseline.
  Site site_;
  fs::path app_dir_;
  fs::path exe_;
  fs::path marker_;
  std::string build_;
  std::vector<std::string> restarts_;  // the executable's content at each restart
  std::vector<Report> reports_;
};

kelvro_testing::TempDir* UpdaterTest::keys_dir_ = nullptr;
Minisign* UpdaterTest::minisign_ = nullptr;
KeyPair* UpdaterTest::release_key_ = nullptr;
KeyPair* UpdaterTest::other_key_ = nullptr;

// ---- installing ----

TEST_F(UpdaterTest, ANewerSignedBuildIsInstalledOverTheExecutableAndRestartedOnce) {
  publish("1.1.0");
  kelvro_testing::CapturingSink sink;
  auto result = startup();
  EXPECT_EQ(result.outcome, UpdateOutcome::Installed) << result.detail;
  EXPECT_EQ(result.version, "1.1.0");
  EXPECT_EQ(read_file(exe_), build_);
  // The mode the executable had (0755), not the temporary's.
  EXPECT_EQ(mode_of(exe_), fs::perms(0755));
  // The temporary file stood in this directory too; after the rename just the executable's name
  // remains.
  EXPECT_EQ(entries_of(app_dir_), std::vector<std::string>{"kelvro"});
  // The restart came after the new build was in place, and only once.
  EXPECT_EQ(restarts_, std::vector<std::string>{build_});
  EXPECT_EQ(site_.platform_requested(), kelvro_update::update_platform());
  EXPECT_TRUE(reports_.empty());
  const auto lines = at_or_above(sink, Level::Info);
  // One line for the whole check, installation included. The assertion is fatal because the next
  // lines index into the list.
  ASSERT_EQ(lines.size(), 1u) << sink.all_text();
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].target, "kelvro_shell");
  EXPECT_EQ(lines[0].message, "업데이트 발견: 1.0.0 → 1.1.0");

  // The scheduler's check, finding the same release before the restart has
  // happened, leaves the installed build alone.
  auto racing = kelvro_update::check_update_between_cycles(options());
  // The options still say 1.0.0 is running, so 1.1.0 counts as newer again. The refusal comes from
  // this process having replaced the executable already, and the download count staying at 1 shows
  // that it is decided before anything is fetched.
  EXPECT_EQ(racing.outcome, UpdateOutcome::NotInstallable) << racing.detail;
  EXPECT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(site_.download_requests(), 1);

  // After the restart the running version is the new one: nothing to do.
  auto again = options();
  again.running_version = "1.1.0";
  EXPECT_EQ(kelvro_update::check_update_between_cycles(again).outcome, UpdateOutcome::NoUpdate);
  EXPECT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(site_.download_requests(), 1);
}

TEST_F(UpdaterTest, ThePeriodicCheckInstallsToo) {
  // A prerelease of a higher patch version: 1.0.1-rc.1 is below 1.0.1 but above the running 1.0.0,
  // because the numbers are compared before the prerelease part.
  publish("1.0.1-rc.1");
  kelvro_testing::CapturingSink sink;
  auto result = kelvro_update::check_update_between_cycles(options());
  EXPECT_EQ(result.outcome, UpdateOutcome::Installed) << result.detail;
  EXPECT_EQ(read_file(exe_), build_);
  EXPECT_EQ(restarts_.size(), 1u);
  const auto lines = at_or_above(sink, Level::Info);
  ASSERT_EQ(lines.size(), 1u) << sink.all_text();
  EXPECT_EQ(lines[0].target, "kelvro_shell::scheduler");
  EXPECT_EQ(lines[0].message, "업데이트 발견(주기 확인): 1.0.1-rc.1");
}

TEST_F(UpdaterTest, TheInstalledBuildKeepsTheExecutablesMode) {
  publish("1.1.0");
  // The mode is turned into a decimal number for the file name, so 0755 becomes "kelvro-493", 0750
  // "kelvro-488" and 0700 "kelvro-448". One published release serves all three installations.
  for (const unsigned mode : {0755u, 0750u, 0700u}) {
    SCOPED_TRACE(mode);
    // An executable of its own for each mode: one installation per
    // executable and process.
    const fs::path exe = app_dir_ / ("kelvro-" + std::to_string(mode));
    write_file(exe, kOldBuild, fs::perms(mode));
    auto opts = options();
    opts.executable = exe;
    auto result = kelvro_update::check_update_between_cycles(opts);
    EXPECT_EQ(result.outcome, UpdateOutcome::Installed) << result.detail;
    EXPECT_EQ(read_file(exe), build_);
    EXPECT_EQ(mode_of(exe), fs::perms(mode));
  }
}

// A manual run holds the engine for the whole run; the restart after an
// installed update waits for it and keeps the engine until the process is
// replaced, so the run is neither cut short nor followed by another.
// The hold stands in for the engine a manual run keeps (the shell's
// engine_hold_for_restart): the new build goes in place while the run goes
// on, but the restart waits for the hold and keeps it through the restart.
TEST_F(UpdaterTest, ARestartDuringAManualRunWaitsForTheRun) {
  publish("1.1.0");
  std::mutex engine;
  // The atomics are shared while both threads run. The two plain flags below are written on the
  // checking thread and read after the join, which makes those writes visible here.
  std::atomic<bool> run_finished{false};
  std::atomic<bool> restarted{false};
  bool run_finished_at_restart = false;
  bool engine_held_at_restart = false;
  auto opts = options();
  // Constructing the unique_lock blocks until the manual run gives the mutex up. The
  // shared_ptr<void> still knows the real type, so dropping its last copy unlocks the mutex.
  opts.hold_for_restart = [&engine]() -> std::shared_ptr<void> {
    return std::make_shared<std::unique_lock<std::mutex>>(engine);
  };
  opts.restart = [&] {
    run_finished_at_restart = run_finished.load();
    engine_held_at_restart = !engine.try_lock();
    if (!engine_held_at_restart) engine.unlock();
    restarted = true;
  };

  // Taken before the checking thread starts; otherwise that thread could get the mutex first and
  // restart while the run was meant to be going on. The optional allows the lock to be released at
  // a chosen point below.
  std::optional<std::unique_lock<std::mutex>> manual_run(std::in_place, engine);
  kelvro_update::UpdateCheckResult result;
  std::thread check([&] { result = kelvro_update::check_update_between_cycles(opts); });
  // The new build goes in place while the run goes on ...
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for the new build while this thread keeps the engine. The deadline turns an installation
  // that wrongly waits for the run into a failed comparison instead of an endless loop.
  while (read_file(exe_) != build_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(exe_), build_);
  // ... but the restart waits for the run's end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(restarted.load());
  // Set before the lock is released. In the opposite order the restart could get the engine and
  // read the flag while it was still false.
  run_finished = true;
  manual_run.reset();
  // `result` is written by the checking thread, so it may be read after the join and not before.
  check.join();
  EXPECT_EQ(result.outcome, UpdateOutcome::Installed) << result.detail;
  EXPECT_TRUE(restarted.load());
  EXPECT_TRUE(run_finished_at_restart);
  EXPECT_TRUE(engine_held_at_restart);
  // A restart that returned (it failed) gives the engine back.
  ASSERT_TRUE(engine.try_lock());
  // The lock taken by the check above has to be given back before the mutex is destroyed at the
  // end of the test.
  engine.unlock();
}

// Each case publishes something newer that must not be installed: the
// executable stays byte for byte what it was, nothing is left beside it, no
// restart, no warning and no report; the one information line says a newer
// version exists.
TEST_F(UpdaterTest, NothingIsInstalledUnlessTheBuildVerifiesAndTheExecutableIsOurs) {
  struct Case {
    const char* name;
    UpdateOutcome outcome;
    const char* detail;  // part of the result's detail
    // Prepares the site (and the installation) for the case.
    std::function<void(UpdaterTest&)> arrange;
    // A row that names no cap gets the one options() uses. The row about the cap sets 1024
    // instead.
    std::size_t max_download_bytes = 64 * 1024;
  };
  // Takes the signature and the served bytes separately, so that a row can make them disagree. The
  // description announces 1.1.0 whatever the trusted comment says.
  auto publish_signed = [](UpdaterTest& t, const std::string& sig, std::string served,
                           std::optional<std::size_t> cut_at = std::nullopt) {
    t.site_.serve(std::move(served), cut_at);
    t.site_.describe(200, description("1.1.0", t.site_.download_url(), sig));
  };
  const std::vector<Case> cases = {
      {"signature of other content", UpdateOutcome::InstallFailed, "서명이 맞지 않음",
       [&](UpdaterTest& t) {
         publish_signed(
             t, minisign_->sign(*release_key_, "#!/bin/sh\necho other\n", release_comment("1.1.0")),
             t.build_);
       }},
      {"signature by another key", UpdateOutcome::InstallFailed, "키 ID",
       [&](UpdaterTest& t) {
         publish_signed(t, minisign_->sign(*other_key_, t.build_, release_comment("1.1.0")),
                        t.build_);
       }},
      {"another key's signature with the release key id", UpdateOutcome::InstallFailed,
       "서명이 맞지 않음",
       [&](UpdaterTest& t) {
         // The id now matches the release key, so the refusal has to come from the signature
         // check. The row before, with the id left alone, is already refused for its key id.
         publish_signed(
             t,
             with_key_id(minisign_->sign(*other_key_, t.build_, release_comment("1.1.0")),
                         release_key_->parsed.key_id),
             t.build_);
       }},
      {"legacy algorithm", UpdateOutcome::InstallFailed, "이전 방식",
       [&](UpdaterTest& t) {
         publish_signed(t, minisign_->sign(*release_key_, t.build_, release_comment("1.1.0"), true),
                        t.build_);
       }},
      {"edited trusted comment", UpdateOutcome::InstallFailed, "신뢰 주석",
       [&](UpdaterTest& t) {
         publish_signed(t,
                        with_trusted_comment(
                            minisign_->sign(*release_key_, t.build_, release_comment("1.1.0")),
                            "kelvro release 2"),
                        t.build_);
       }},
      // Files the release key really signed, announced as 1.1.0: only the
      // trusted comment tells what they are.
      {"an older release announced as newer", UpdateOutcome::InstallFailed, "서명된 버전(0.9.0)",
       [&](UpdaterTest& t) {
         // Both the content signature and the global signature hold here. The refusal comes from
         // comparing the signed 0.9.0 with the announced 1.1.0.
         publish_signed(t, minisign_->sign(*release_key_, t.build_, release_comment("0.9.0")),
                        t.build_);
       }},
      {"another platform's build", UpdateOutcome::InstallFailed, "서명된 플랫폼",
       [&](UpdaterTest& t) {
         publish_signed(
             t,
             minisign_->sign(*release_key_, t.build_,
                             kelvro_update::release_trusted_comment("1.1.0", other_platform())),
             t.build_);
       }},
      {"another program of the release", UpdateOutcome::InstallFailed, "이 프로그램의 배포판",
       [&](UpdaterTest& t) {
         // "kelvro-cli" begins with the right word, so this row fails if the program name is
         // compared as a prefix and not as a whole word.
         publish_signed(t,
                        minisign_->sign(*release_key_, t.build_,
                                        "kelvro-cli 1.1.0 " + kelvro_update::update_platform()),
                        t.build_);
       }},
      {"minisign's default comment", UpdateOutcome::InstallFailed, "이 프로그램의 배포판",
       [&](UpdaterTest& t) {
         publish_signed(t, minisign_->sign(*release_key_, t.build_, std::nullopt), t.build_);
       }},
      {"comment edited to name the announced release", UpdateOutcome::InstallFailed,
       "신뢰 주석의 전역 서명",
       [&](UpdaterTest& t) {
         // The comment now reads just as it should for 1.1.0, but the global signature was made
         // over the text with 0.9.0. Comparing the text alone would accept it.
         publish_signed(t,
                        with_trusted_comment(
                            minisign_->sign(*release_key_, t.build_, release_comment("0.9.0")),
                            release_comment("1.1.0")),
                        t.build_);
       }},
      {"download cut short", UpdateOutcome::InstallFailed, "내려받기 실패",
       [&](UpdaterTest& t) {
         // The site announces the full length and drops the connection halfway, so the failure
         // belongs to the download and not to the signature.
         publish_signed(t, minisign_->sign(*release_key_, t.build_, release_comment("1.1.0")),
                        t.build_, t.build_.size() / 2);
       }},
      {"a shorter file than was signed", UpdateOutcome::InstallFailed, "서명이 맞지 않음",
       [&](UpdaterTest& t) {
         // Here the announced length is that of the shortened file, so the download succeeds and
         // the signature check is what notices the missing half.
         publish_signed(t, minisign_->sign(*release_key_, t.build_, release_comment("1.1.0")),
                        t.build_.substr(0, t.build_.size() / 2));
       }},
      {"download over the cap", UpdateOutcome::InstallFailed, "크기",
       [&](UpdaterTest& t) {
         // The oversized file carries a valid signature and release comment, so nothing but the
         // cap of 1024 bytes can refuse it.
         const std::string big = t.build_ + "#" + std::string(4096, 'x') + "\n";
         publish_signed(t, minisign_->sign(*release_key_, big, release_comment("1.1.0")), big);
       },
       1024},
      {"download answered 404", UpdateOutcome::InstallFailed, "HTTP 404",
       [&](UpdaterTest& t) {
         // The site has no handler for this path and answers 404. Signature and description are
         // valid.
         t.site_.describe(
             200, description("1.1.0", t.site_.url() + "/files/missing",
                              minisign_->sign(*release_key_, t.build_, release_comment("1.1.0"))));
       }},
      {"executable not writable", UpdateOutcome::NotInstallable, "실행 파일에 쓸 권한이 없음",
       [](UpdaterTest& t) {
         t.publish("1.1.0");
         // Takes 0755 down to 0555 on the file while its directory stays writable. A rename would
         // still work there, so the file's own mode has to be checked.
         fs::permissions(t.exe_,
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       }},
      {"directory not writable", UpdateOutcome::NotInstallable, "디렉터리에 쓸 권한이 없음",
       [](UpdaterTest& t) {
         t.publish("1.1.0");
         // Here the file stays writable and the directory does not. The update places a temporary
         // file and renames it in this directory, so it needs both. TearDown gives the permission
         // back.
         fs::permissions(t.app_dir_, fs::perms::owner_write, fs::perm_options::remove);
       }},
      {"listed by the package manager", UpdateOutcome::NotInstallable, "패키지 관리자",
       [](UpdaterTest& t) {
         t.publish("1.1.0");
         // The list has one path per line, and the executable stands among entries that do not
         // match, so the lines have to be searched one by one.
         std::ofstream(t.tmp_.path() / "kelvro.list") << "/.\n/usr\n/usr/share/doc/kelvro\n"
                                                      << t.exe_.string() << "\n";
       }},
      {"listed by the package manager under another path", UpdateOutcome::NotInstallable,
       "패키지 관리자",
       [](UpdaterTest& t) {
         t.publish("1.1.0");
         // `bin` leads to the same directory, so the listed path differs from the executable's as
         // text but resolves to the same file. This row fails if paths are compared by text alone.
         fs::create_directory_symlink(t.app_dir_, t.tmp_.path() / "bin");
         std::ofstream(t.tmp_.path() / "kelvro.list")
             << (t.tmp_.path() / "bin" / "kelvro").string() << "\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterTest& t = *this;
    // A fresh installation and site state for each case.
    TearDown();
    // TearDown ran just before and made the directory writable again, without which removing its
    // content could fail. Removing `bin` deletes the link and not what it points to. A list left
    // over from an earlier row would make later ones fail for the wrong reason.
    fs::remove_all(tmp_.path() / "kelvro.list");
    fs::remove_all(tmp_.path() / "bin");
    fs::remove_all(app_dir_);
    restarts_.clear();
    reports_.clear();
    SetUp();
    // Runs after SetUp because some rows change the modes of the files SetUp has just made.
    c.arrange(t);
    kelvro_testing::CapturingSink sink;
    auto opts = options();
    opts.max_download_bytes = c.max_download_bytes;
    auto result = kelvro_update::startup_update_check(
        opts, [this](std::string_view source, std::string_view message) {
          reports_.push_back({std::string(source), std::string(message)});
        });
    EXPECT_EQ(result.outcome, c.outcome) << result.detail;
    // Even a refused build reports which version was found, so the caller can still announce it.
    EXPECT_EQ(result.version, "1.1.0");
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail;
    // Restores the owner's access to the directory before it is examined. It changes no content,
    // so the checks that follow still see what the update left.
    TearDown();
    expect_untouched();
    EXPECT_TRUE(reports_.empty());
    const auto lines = at_or_above(sink, Level::Info);
    ASSERT_EQ(lines.size(), 1u) << sink.all_text();
    EXPECT_EQ(lines[0].message, "업데이트 발견: 1.0.0 → 1.1.0");
  }
}

TEST_F(UpdaterTest, OnlyAStrictlyNewerVersionCounts) {
  // Each row is equal or lower for its own reason: the same version, build metadata that does not
  // count, a lower number, a prerelease of the running version, and a prerelease of a lower one. A
  // text comparison would get "1.0.0+build.7" wrong, as it is the longer string.
  const std::vector<const char*> not_newer = {"1.0.0", "1.0.0+build.7", "0.9.9", "1.0.0-rc.1",
                                              "0.10.0-alpha"};
  for (const char* version : not_newer) {
    SCOPED_TRACE(version);
    publish(version);
    kelvro_testing::CapturingSink sink;
    auto result = startup();
    EXPECT_EQ(result.outcome, UpdateOutcome::NoUpdate) << result.detail;
    // Looks at records of every level: a check that finds nothing newer leaves no line at all.
    EXPECT_TRUE(sink.records().empty()) << sink.all_text();
  }
  // Nothing published at all.
  site_.describe(204, "");
  EXPECT_EQ(startup().outcome, UpdateOutcome::NoUpdate);
  expect_untouched();
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(site_.download_requests(), 0);
}

// ---- failed checks ----

TEST_F(UpdaterTest, ABadDescriptionFailsTheCheck) {
  struct Case {
    const char* name;
    int status;
    std::function<std::string(UpdaterTest&)> body;
    const char* error;  // part of the error text
    // Lowered by one row, to 4096, so that notes of 8192 bytes push an otherwise valid answer over
    // the cap.
    std::size_t max_description_bytes = 1024 * 1024;
  };
  // Everything but the URL is valid, signature included, so the URL is the one possible reason for
  // a refusal. The description is built when the row runs because it needs the fixture's key and
  // build.
  auto with_url = [](const std::string& url) {
    return [url](UpdaterTest& t) {
      return description("1.1.0", url,
                         minisign_->sign(*release_key_, t.build_, release_comment("1.1.0")));
    };
  };
  // Turns an edit into a body: a valid description is made, parsed, changed in one place and
  // written again. Each row thus tests a single defect.
  auto edited = [](std::function<void(kelvro_base::Json&)> edit) {
    return [edit](UpdaterTest& t) {
      auto j = *kelvro_base::parse_json(
          description("1.1.0", t.site_.download_url(),
                      minisign_->sign(*release_key_, t.build_, release_comment("1.1.0"))));
      edit(j);
      return kelvro_base::dump_compact(j);
    };
  };
  // Some rows below capture this by reference and run later in the loop, so it must stay alive
  // until the loop ends.
  const std::string platform = kelvro_update::update_platform();
  const std::vector<Case> cases = {
      {"not JSON", 200, [](UpdaterTest&) { return std::string("<html>update</html>"); },
       "업데이트 정보 형식 오류: JSON이 아님"},
      {"an array", 200, [](UpdaterTest&) { return std::string("[]"); }, "JSON 객체가 아님"},
      {"no entry for this platform", 200,
       edited([&](kelvro_base::Json& j) { j["platforms"].erase(platform); }), "항목이 없음"},
      {"no platforms", 200, edited([](kelvro_base::Json& j) { j.erase("platforms"); }),
       "\"platforms\""},
      {"version not semantic", 200, edited([](kelvro_base::Json& j) { j["version"] = "1.1"; }),
       "의미적 버전이 아님"},
      {"version a number", 200, edited([](kelvro_base::Json& j) { j["version"] = 2; }),
       "\"version\""},
      {"url a number", 200,
       edited([&](kelvro_base::Json& j) { j["platforms"][platform]["url"] = 7; }), "\"url\""},
      {"url too long", 200, edited([&](kelvro_base::Json& j) {
         // 18 characters of address plus 3000 give 3018, over kMaxDownloadUrlBytes (2048). The
         // address is otherwise one that could be requested.
         j["platforms"][platform]["url"] = "https://kelvro.io/" + std::string(3000, 'a');
       }),
       "너무 김"},
      {"file URL", 200, with_url("file:///etc/passwd"), "요청할 수 없음"},
      {"http to another host", 200, with_url("http://kelvro.io/kelvro"), "요청할 수 없음"},
      {"http to a private address", 200, with_url("http://10.0.0.1/kelvro"), "요청할 수 없음"},
      {"user information in the URL", 200, with_url("https://a:b@kelvro.io/kelvro"),
       "요청할 수 없음"},
      {"signature not Base64", 200,
       edited([&](kelvro_base::Json& j) { j["platforms"][platform]["signature"] = "RWQ?"; }),
       "\"signature\" 형식 오류"},
      {"signature file unencoded", 200,
       [](UpdaterTest& t) {
         // Puts the signature file's plain text where its Base64 belongs, an easy mistake when
         // publishing by hand.
         auto j = *kelvro_base::parse_json(description("1.1.0", t.site_.download_url(), ""));
         j["platforms"][kelvro_update::update_platform()]["signature"] =
             minisign_->sign(*release_key_, t.build_, release_comment("1.1.0"));
         return kelvro_base::dump_compact(j);
       },
       "\"signature\" 형식 오류"},
      {"duplicate member", 200,
       [](UpdaterTest&) { return std::string(R"({"version":"1.1.0","version":"1.2.0"})"); },
       "JSON이 아님"},
      {"answer over the cap", 200,
       edited([](kelvro_base::Json& j) { j["notes"] = std::string(8192, 'n'); }), "크기", 4096},
      {"server error", 500, [](UpdaterTest&) { return std::string("oops"); },
       "업데이트 정보 서버 응답 HTTP 500"},
      {"not found", 404, [](UpdaterTest&) { return std::string(); },
       "업데이트 정보 서버 응답 HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    // A real download is ready behind the description, so the count of zero requests at the end
    // shows that the check stopped at the description and not for want of a file.
    site_.serve(build_);
    site_.describe(c.status, c.body(*this));
    kelvro_testing::CapturingSink sink;
    auto opts = options();
    opts.max_description_bytes = c.max_description_bytes;
    auto result = kelvro_update::startup_update_check(
        opts, [this](std::string_view source, std::string_view message) {
          reports_.push_back({std::string(source), std::string(message)});
        });
    EXPECT_EQ(result.outcome, UpdateOutcome::CheckFailed);
    EXPECT_NE(result.detail.find(c.error), std::string::npos) << result.detail;
    // Counts records of every level, so a failed check writes the warning and nothing else.
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u) << sink.all_text();
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "kelvro_shell");
    // The log line is the prefix plus the detail, while the report carries the detail alone; its
    // source already says where it comes from.
    EXPECT_EQ(records[0].message, "업데이트 확인 실패: " + result.detail);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].source, "updater");
    EXPECT_EQ(reports_[0].message, result.detail);
  }
  expect_untouched();
  EXPECT_EQ(site_.download_requests(), 0);
}

TEST_F(UpdaterTest, WithoutNetworkTheStartupCheckWarnsAndReportsOnceThePeriodicOneOnlyWarns) {
  int closed_port = 0;
  {
    // This site lives just long enough to be given a free port. Once it is gone nothing listens
    // there, so a connection to the port fails without leaving the machine.
    Site gone;
    closed_port = gone.port();
  }
  auto opts = options();
  opts.site_url = "http://127.0.0.1:" + std::to_string(closed_port);
  {
    kelvro_testing::CapturingSink sink;
    auto result = kelvro_update::startup_update_check(
        opts, [this](std::string_view source, std::string_view message) {
          reports_.push_back({std::string(source), std::string(message)});
        });
    EXPECT_EQ(result.outcome, UpdateOutcome::CheckFailed);
    // rfind with position 0 can match at the start of the text only, so this is a test for the
    // prefix. The rest comes from the HTTP client and is left open.
    EXPECT_EQ(result.detail.rfind("업데이트 정보 요청 실패: ", 0), 0u) << result.detail;
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u) << sink.all_text();
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "kelvro_shell");
    EXPECT_EQ(records[0].message, "업데이트 확인 실패: " + result.detail);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].source, "updater");
    EXPECT_EQ(reports_[0].message, result.detail);
  }
  {
    kelvro_testing::CapturingSink sink;
    auto result = kelvro_update::check_update_between_cycles(opts);
    EXPECT_EQ(result.outcome, UpdateOutcome::CheckFailed);
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u) << sink.all_text();
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "kelvro_shell::scheduler");
    EXPECT_EQ(records[0].message, "업데이트 확인 실패(주기 확인): " + result.detail);
  }
  // Still the one report from the startup check: the periodic check has no report callback to
  // call.
  EXPECT_EQ(reports_.size(), 1u);
  expect_untouched();
}

// The key a build is configured with until a packager sets the release key
// (KELVRO_PROD_UPDATER_PUBKEY's default): a well-formed key file whose key is
// all zeros, no usable Ed25519 point.
constexpr std::string_view kPlaceholderKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHBsYWNlaG9sZGVyLCBub3QgYSBrZXk7IG5vbmUgdHJ1c3RlZApSV1FBQUFBQUFBQUFBQU"
    "FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=";

TEST_F(UpdaterTest, ThePlaceholderKeyIsAConfigurationErrorOfEveryCheck) {
  publish("1.1.0");
  auto opts = options();
  opts.public_key = std::string(kPlaceholderKey);
  kelvro_testing::CapturingSink sink;
  auto result = kelvro_update::startup_update_check(
      opts, [this](std::string_view source, std::string_view message) {
        reports_.push_back({std::string(source), std::string(message)});
      });
  EXPECT_EQ(result.outcome, UpdateOutcome::CheckFailed);
  EXPECT_EQ(result.detail.rfind("업데이트 설정 오류: 업데이트 공개키: ", 0), 0u) << result.detail;
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(at_or_above(sink, Level::Warn).size(), 1u);
  EXPECT_EQ(kelvro_update::check_update_between_cycles(opts).outcome, UpdateOutcome::CheckFailed);
  // A newer release is published, yet neither check asked for it: the key is examined before the
  // first request goes out.
  EXPECT_EQ(site_.description_requests(), 0);
  expect_untouched();
}

TEST_F(UpdaterTest, WithoutAnUpdaterTheStartupCheckReportsAndThePeriodicOneIsSilent) {
  publish("1.1.0");
  auto opts = options();
  // An empty path is what the updater takes for an unknown executable. The description is then not
  // requested either, as the counter below confirms.
  opts.executable.clear();
  kelvro_testing::CapturingSink sink;
  auto startup_result = kelvro_update::startup_update_check(
      opts, [this](std::string_view source, std::string_view message) {
        reports_.push_back({std::string(source), std::string(message)});
      });
  EXPECT_EQ(startup_result.outcome, UpdateOutcome::CheckFailed);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].message, "업데이트 기능을 쓸 수 없음: 실행 파일 경로를 알 수 없음");
  ASSERT_EQ(sink.records().size(), 1u) << sink.all_text();
  EXPECT_EQ(sink.records()[0].message,
            "업데이트 확인 실패: 업데이트 기능을 쓸 수 없음: 실행 파일 경로를 알 수 없음");

  EXPECT_EQ(kelvro_update::check_update_between_cycles(opts).outcome, UpdateOutcome::CheckFailed);
  // The sink covers both checks, so a count still at 1 means that the periodic one logged nothing.
  // Its result does say that the check failed.
  EXPECT_EQ(sink.records().size(), 1u) << sink.all_text();
  EXPECT_EQ(site_.description_requests(), 0);
  expect_untouched();
}

// ---- the real restart, in a child process ----

// Runs only as the child of the next test: the startup check with the
// default restart, which execs the installed build in this process's place.
TEST(UpdaterChild, StartupCheckExecsTheInstalledBuild) {
  const char* site = std::getenv("KELVRO_UPDATER_CHILD_SITE");
  const char* key = std::getenv("KELVRO_UPDATER_CHILD_KEY");
  const char* exe = std::getenv("KELVRO_UPDATER_CHILD_EXE");
  const char* list = std::getenv("KELVRO_UPDATER_CHILD_LIST");
  // In an ordinary run of the whole test program these variables are absent and the test is
  // skipped. Going on without them would leave the updater with no site, key or executable.
  if (!site || !key || !exe || !list) GTEST_SKIP() << "only run by the restart test";
  kelvro_update::UpdaterOptions o;
  o.site_url = site;
  o.public_key = key;
  o.running_version = "1.0.0";
  o.executable = exe;
  // The argument with a space shows that the list is handed over as it is; a restart through a
  // shell command line would split it in two.
  o.argv = {exe, "--hidden", "two words"};
  o.dpkg_list = list;
  // `restart` is left empty, so the default exec is used. On success this call does not return,
  // because the process has become the new build.
  auto result = kelvro_update::startup_update_check(o, {});
  // Only reached when the exec did not happen.
  ADD_FAILURE() << "no restart: " << static_cast<int>(result.outcome) << " " << result.detail;
}

TEST_F(UpdaterTest, TheInstalledBuildIsStartedAgainWithTheSameArguments) {
  publish("1.1.0");
  std::error_code ec;
  // Resolves to this test program itself, which is then started again with a filter that selects
  // the child test alone.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto run = kelvro_testing::run_process(
      {self.string(), "--gtest_filter=UpdaterChild.StartupCheckExecsTheInstalledBuild"},
      {{"KELVRO_UPDATER_CHILD_SITE", site_.url()},
       {"KELVRO_UPDATER_CHILD_KEY", release_key_->updater_key},
       {"KELVRO_UPDATER_CHILD_EXE", exe_.string()},
       {"KELVRO_UPDATER_CHILD_LIST", (tmp_.path() / "kelvro.list").string()}});
  // The new build ends with exit 0, whereas a child that returned from the check would record a
  // failure and exit with an error.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("new build ran"), std::string::npos) << run.out;
  // gtest prints this summary when a test program finishes normally. Its absence shows that the
  // child was replaced before it got that far, which also rules out a skipped test that exits with
  // 0.
  EXPECT_EQ(run.out.find("[  PASSED  ]"), std::string::npos) << run.out;
  // A single "run" line means a single start. Then come $0, which is the path of the executable
  // that was replaced, and the two arguments in their order, the one with the space unsplit.
  EXPECT_EQ(read_file(marker_), "run\n" + exe_.string() + "\n--hidden\ntwo words\n");
  EXPECT_EQ(read_file(exe_), build_);
  EXPECT_EQ(entries_of(app_dir_), std::vector<std::string>{"kelvro"});

  // The restarted build runs 1.1.0 and finds nothing more.
  auto after = options();
  after.running_version = "1.1.0";
  EXPECT_EQ(kelvro_update::startup_update_check(after, {}).outcome, UpdateOutcome::NoUpdate);
  // The one download was made by the child; the check after it found 1.1.0 equal to the running
  // version and fetched nothing.
  EXPECT_EQ(site_.download_requests(), 1);
}

// ---- the formats ----

TEST(SemVer, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next (the example chain of semantic versioning
  // 2.0.0, plus numeric fields past one digit and build metadata).
  const std::vector<const char*> ascending = {
      "0.9.9",      "0.10.0",       "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
      "1.0.1",      "1.2.0",        "1.10.0",        "2.0.0",         "18446744073709551615.0.0"};
  // Compares each entry with its neighbour. Some pairs would come out wrong as text: 0.9.9 is
  // below 0.10.0 and beta.2 below beta.11, since numbers compare by value. alpha.1 is below
  // alpha.beta because a numeric identifier ranks under one with letters. The last entry has the
  // largest major number that 64 bits hold. Writing i + 1 < size avoids subtracting from an
  // unsigned size.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = kelvro_update::parse_semver(ascending[i]);
    auto b = kelvro_update::parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(*a < *b);
    EXPECT_TRUE(*b > *a);
  }
  EXPECT_TRUE(*kelvro_update::parse_semver("1.0.0+build.1") ==
              *kelvro_update::parse_semver("1.0.0"));
  EXPECT_TRUE(*kelvro_update::parse_semver("1.0.0-rc.1+x") ==
              *kelvro_update::parse_semver("1.0.0-rc.1"));
}

TEST(SemVer, RefusesWhatIsNotOne) {
  // Among these are leading zeros, also in a numeric prerelease identifier ("1.0.0-01"), empty
  // identifiers, and spaces around a version. 18446744073709551616 is one more than 64 bits hold
  // and must be refused, not wrapped round to 0.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-",
                          "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0+a..b", "1.0.0-a_b", " 1.0.0",
                          "1.0.0 ", "-1.0.0", "18446744073709551616.0.0", "1.0.x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(kelvro_update::parse_semver(bad));
  }
  // Each character here is allowed, so the refusal is for length: 306 characters in all.
  EXPECT_FALSE(kelvro_update::parse_semver("1.0.0-" + std::string(300, 'a')));
}

TEST(UpdaterEndpoint, NamesThisBuildsPlatform) {
#if defined(__x86_64__)
  // Written out in full instead of being put together from kUpdateTarget and kUpdateArch, so a
  // changed constant is noticed; the site's paths and the signed comments depend on this exact
  // text.
  EXPECT_EQ(kelvro_update::update_platform(), "linux-x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(kelvro_update::update_platform(), "linux-aarch64");
#endif
  EXPECT_EQ(kelvro_update::update_endpoint("https://kelvro.io"),
            "https://kelvro.io/dl/app/" + kelvro_update::update_platform() + "/latest.json");
}

TEST(ReleaseComment, NamesExactlyOneReleaseOfOneProgramAndPlatform) {
  EXPECT_EQ(kelvro_update::release_trusted_comment("0.3.8", "linux-x86_64"),
            "kelvro 0.3.8 linux-x86_64");
  EXPECT_TRUE(
      kelvro_update::check_release_comment("kelvro 0.3.8 linux-x86_64", "0.3.8", "linux-x86_64"));
  // The second column tells which check must refuse the text. "0.3.8+b" equals 0.3.8 as a semantic
  // version but is refused, since versions are compared as texts here. A doubled or trailing space
  // breaks the form, while a tab does not separate words and so ends up in the platform. The
  // program word is compared with its case.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"kelvro 0.3.7 linux-x86_64", "서명된 버전"},
      {"kelvro 0.3.8+b linux-x86_64", "서명된 버전"},
      {"kelvro 0.3.8 linux-aarch64", "서명된 플랫폼"},
      {"kelvro 0.3.8 linux-x86_64 ", "형식"},
      {"kelvro 0.3.8  linux-x86_64", "형식"},
      {"kelvro 0.3.8 linux-x86_64\tx", "서명된 플랫폼"},
      {"kelvro 0.3.8", "형식"},
      {"kelvro ", "형식"},
      {"kelvro-cli 0.3.8 linux-x86_64", "이 프로그램"},
      {"Kelvro 0.3.8 linux-x86_64", "이 프로그램"},
      {"timestamp:1765800000\tfile:kelvro\thashed", "이 프로그램"},
      {"", "이 프로그램"},
  };
  for (const auto& [comment, reason] : refused) {
    SCOPED_TRACE(comment);
    auto r = kelvro_update::check_release_comment(comment, "0.3.8", "linux-x86_64");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(reason), std::string::npos) << r.error();
  }
}

// Hand-made files around one valid key and signature, for the parsers'
// refusals that minisign itself never writes.
TEST(Minisign, ParsersRefuseMalformedFiles) {
  // A key is "Ed", 8 id bytes and 32 key bytes: 42 bytes, which make 56 Base64 characters without
  // padding. The filler is no working key; the parsers check the form, not whether a signature
  // would verify.
  const std::string key_line =
      kelvro_base::base64_encode(std::string("Ed") + std::string(8, '\x01') + std::string(32, 'k'));
  // 2 + 8 + 64 = 74 bytes. "ED" marks a signature over the file's hash, the one form the updater
  // accepts; the older one over the file itself starts with "Ed".
  const std::string sig_line =
      kelvro_base::base64_encode(std::string("ED") + std::string(8, '\x01') + std::string(64, 's'));
  const std::string global = kelvro_base::base64_encode(std::string(64, 'g'));
  const std::string pub = "untrusted comment: minisign public key 101010101010101\n" + key_line;
  const std::string sig = "untrusted comment: signature\n" + sig_line +
                          "\ntrusted comment: timestamp:1\tfile:kelvro\thashed\n" + global + "\n";
  ASSERT_TRUE(kelvro_update::parse_minisign_public_key(pub));
  // A line end after the last line is accepted, in the Windows form too, whereas an extra line
  // with text is refused below.
  ASSERT_TRUE(kelvro_update::parse_minisign_public_key(pub + "\r\n"));
  auto parsed = kelvro_update::parse_minisign_signature(sig);
  ASSERT_TRUE(parsed) << parsed.error();
  // The prefix is removed and the tabs are kept. The global signature covers this text, so it must
  // come out byte for byte.
  EXPECT_EQ(parsed->trusted_comment, "timestamp:1\tfile:kelvro\thashed");

  // Cutting 4 characters removes 3 whole bytes, so the short key is still valid Base64 and fails
  // on its length of 39. The "ED" row has the right 42 bytes but the letters of a signature. The
  // extra "=" follows a text that needs no padding.
  const std::vector<std::string> bad_keys = {
      "",
      key_line,                                       // no comment line
      "comment: x\n" + key_line,                      // wrong prefix
      pub + "\nextra",                                // a third line
      "untrusted comment: x\n" + key_line.substr(4),  // short key
      "untrusted comment: x\n" +
          kelvro_base::base64_encode(std::string("ED") + std::string(40, 'k')),
      "untrusted comment: x\n" + key_line + "=",  // not canonical
      "untrusted comment: " + std::string(2000, 'c') + "\n" + key_line,
      "untrusted comment: a\x01z\n" + key_line,
  };
  for (const std::string& k : bad_keys) {
    SCOPED_TRACE(k.substr(0, 60));
    EXPECT_FALSE(kelvro_update::parse_minisign_public_key(k));
  }
  // In the second row the search starts before the final newline and so finds the one in front of
  // the global signature, which leaves three lines. The cuts of 8 and 4 characters again fall on
  // whole Base64 groups, leaving 68 and 61 bytes where 74 and 64 are needed. A trusted comment of
  // 1025 characters is too long.
  const std::vector<std::string> bad_sigs = {
      "",
      sig.substr(0, sig.rfind('\n', sig.size() - 2)),  // three lines
      sig + "more\n",
      "untrusted: x\n" + sig_line + "\ntrusted comment: t\n" + global,
      "untrusted comment: x\n" + sig_line + "\ncomment: t\n" + global,
      "untrusted comment: x\n" + sig_line.substr(8) + "\ntrusted comment: t\n" + global,
      "untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n" + global.substr(4),
      "untrusted comment: x\n" + sig_line + "\ntrusted comment: " + std::string(1025, 't') + "\n" +
          global,
  };
  for (const std::string& s : bad_sigs) {
    SCOPED_TRACE(s.substr(0, 60));
    EXPECT_FALSE(kelvro_update::parse_minisign_signature(s));
  }
  // These two parsers expect the Base64 wrapping in which the description and the configuration
  // carry the files. Each is given the same file bare and wrapped, so the wrapping alone decides
  // the result.
  EXPECT_FALSE(kelvro_update::parse_update_signature(sig));  // the file, not its Base64
  EXPECT_TRUE(kelvro_update::parse_update_signature(kelvro_base::base64_encode(sig)));
  EXPECT_FALSE(kelvro_update::parse_updater_key(pub));
  EXPECT_TRUE(kelvro_update::parse_updater_key(kelvro_base::base64_encode(pub)));
}

}  // namespace
