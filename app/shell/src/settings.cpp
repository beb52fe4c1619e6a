/*
 * Turns the user's choices into JSON text and back, and works out which directory holds them. A
 * load runs from the raw bytes of the file through the parser into a ShellSettings; a save
 * serialises the struct and hands the text to an atomic write; an update joins the two under
 * SETTINGS_LOCK. Failures travel as return values: the parsing helpers give a plain detail, and
 * the outer functions wrap it in a ShellError with a prefix. The startup view is the exception,
 * since it turns every load failure into defaults. The directory functions at the end depend only
 * on the environment, the account database and the file system.
 */
#include "app/shell/src/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/src/atomic_file.hpp"
#include "base/src/json.hpp"
#include "base/src/utf8.hpp"
#include "brokers/src/environment.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_base::Json;
using kelvro_base::OrderedJson;
using kelvro_base::Result;
using kelvro_base::Status;

std::string errno_text(int err) { return std::strerror(err); }

ShellError read_failure(std::string detail) {
  return ShellError::settings("settings.json 읽기 실패: " + detail);
}
ShellError write_failure(std::string detail) {
  return ShellError::settings("settings.json 쓰기 실패: " + detail);
}

// Closes a descriptor on every path out.
class Fd {
 public:
  // Takes ownership of whatever open returned, a negative failure value included; the destructor
  // skips that one.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // With two owners, the second close could hit a descriptor that was opened under the same number
  // in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An unset value becomes an explicit null, so its key still appears in the written file.
OrderedJson optional_text(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// --- reading ---

std::string where(std::string_view key) { return "`" + std::string(key) + "`"; }

// A member that must be text or null.
Result<std::optional<std::string>, std::string> text_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // Absent and null both give a successful result holding an empty optional. Callers therefore
  // test twice: first the Result for a malformed value, then the optional for a value at all.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return fail(where(key) + ": expected text or null, found " +
                std::string(kelvro_base::json_type_name(*it)));
  return it->get<std::string>();
}

// An account is all or nothing. Unlike the top-level keys, a null or missing field inside the
// object is an error, so a partly filled account is never returned.
Result<std::optional<kelvro_core::AccountMasked>, std::string> account_member(const Json& obj) {
  auto it = obj.find("okx_account");
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_object())
    return fail("`okx_account`: expected an object or null, found " +
                std::string(kelvro_base::json_type_name(*it)));
  kelvro_core::AccountMasked account;
  // Each key is paired with a pointer into the local `account`, which the loop below fills; an
  // early return simply discards what was filled so far.
  const std::array<std::pair<std::string_view, std::string*>, 4> fields = {{
      {"account_id", &account.account_id},
      {"broker", &account.broker},
      {"masked_label", &account.masked_label},
      {"keyring_ref", &account.keyring_ref},
  }};
  for (const auto& [key, out] : fields) {
    auto f = it->find(key);
    if (f == it->end()) return fail("`okx_account`: missing field " + where(key));
    if (!f->is_string())
      return fail("`okx_account`." + where(key) + ": expected text, found " +
                  std::string(kelvro_base::json_type_name(*f)));
    *out = f->get<std::string>();
  }
  return account;
}

// Reads the whole file, refusing one larger than the limit. None when absent.
Result<std::optional<std::string>, ShellError> read_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted under the name must not hold the reader until
  // someone writes to it; it is refused below like any other non-file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only ENOENT counts as "no file". If another failure such as EACCES did too, update_settings
    // would start from empty settings and save them over choices it could not read.
    if (errno == ENOENT) return std::nullopt;
    return fail(read_failure(errno_text(errno)));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the type checked belongs to the very file that is
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(read_failure(errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(read_failure("not a regular file"));
  std::string text;
  // The limit of 1 << 20 is 1048576 bytes, or 128 full buffers of 8192. A file of exactly that
  // size passes; one byte more is refused when the read that brings it returns.
  std::array<char, 8192> buf{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the call before it delivered data, so reading again loses nothing.
      if (errno == EINTR) continue;
      return fail(read_failure(errno_text(errno)));
    }
    // Zero is the end of the file. An empty file thus returns empty text, which goes on to the
    // parser, while a missing one returned nullopt above.
    if (n == 0) break;
    // Checked as it grows: the file may still be growing while it is read.
    if (text.size() + static_cast<std::size_t>(n) > kMaxSettingsBytes)
      return fail(read_failure("file larger than " + std::to_string(kMaxSettingsBytes) + " bytes"));
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Result<std::string, ShellError> settings_text(const ShellSettings& s) {
  // Keys come out in the order they are assigned here, so moving a line changes the file's layout.
  OrderedJson doc = OrderedJson::object();
  doc["server_url"] = optional_text(s.server_url);
  doc["token_storage"] = optional_text(s.token_storage);
  // No secret is ever written to the data directory.
  doc["token"] = nullptr;
  doc["strategy_id"] = optional_text(s.strategy_id);
  doc["auto_rebalance"] = s.auto_rebalance ? OrderedJson(*s.auto_rebalance) : OrderedJson(nullptr);
  doc["budget_cap_usdt"] = optional_text(s.budget_cap_usdt);
  if (s.okx_account) {
    OrderedJson account = OrderedJson::object();
    account["account_id"] = s.okx_account->account_id;
    account["broker"] = s.okx_account->broker;
    account["masked_label"] = s.okx_account->masked_label;
    account["keyring_ref"] = s.okx_account->keyring_ref;
    doc["okx_account"] = std::move(account);
  } else {
    doc["okx_account"] = nullptr;
  }
  doc["okx_region"] = optional_text(s.okx_region);
  doc["okx_demo_trading"] =
      s.okx_demo_trading ? OrderedJson(*s.okx_demo_trading) : OrderedJson(nullptr);
  try {
    return doc.dump(2);
  } catch (const std::exception& e) {
    return fail(ShellError::settings(std::string("settings.json 직렬화 실패: ") + e.what()));
  }
}

// The first malformed value rejects the whole text. Keys not named here are not looked at, so a
// later update writes the file without them. Apart from the region, texts are checked only for
// their type: a budget cap of "abc" parses here and is dropped only by load_runtime_settings.
Result<ShellSettings, std::string> parse_settings(std::string_view text) {
  auto doc = kelvro_base::parse_json(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object())
    return fail("expected an object, found " + std::string(kelvro_base::json_type_name(*doc)));
  ShellSettings s;
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 4> texts = {{
      {"server_url", &s.server_url},
      {"token_storage", &s.token_storage},
      {"strategy_id", &s.strategy_id},
      {"budget_cap_usdt", &s.budget_cap_usdt},
  }};
  for (const auto& [key, out] : texts) {
    auto v = text_member(*doc, key);
    if (!v) return fail(v.error());
    *out = std::move(*v);
  }
  auto token = doc->find("token");
  // The error names just the type that was found, which keeps the value itself out of the message.
  if (token != doc->end() && !token->is_null()) {
    if (!token->is_string())
      return fail("`token`: expected text or null, found " +
                  std::string(kelvro_base::json_type_name(*token)));
    // Moved out of the parsed document so that no copy stays behind.
    s.token = kelvro_base::SecretString::take(token->get_ref<std::string&>());
  }
  for (const auto& [key, out] : {std::pair{std::string_view("auto_rebalance"), &s.auto_rebalance},
                                 std::pair{std::string_view("okx_demo_trading"),
                                           &s.okx_demo_trading}}) {
    auto flag = doc->find(key);
    // Skipping leaves the optional unset, so a missing switch stays distinct from one stored as
    // false.
    if (flag == doc->end() || flag->is_null()) continue;
    if (!flag->is_boolean())
      return fail(where(key) + ": expected true, false or null, found " +
                  std::string(kelvro_base::json_type_name(*flag)));
    *out = flag->get<bool>();
  }
  auto account = account_member(*doc);
  if (!account) return fail(account.error());
  s.okx_account = std::move(*account);
  auto region = text_member(*doc, "okx_region");
  if (!region) return fail(region.error());
  // A region this program does not know would send the key to a host it was
  // not made for; it is refused like any other malformed value.
  if (*region && !kelvro_brokers::parse_region(**region))
    return fail("`okx_region`: expected \"global\", \"eea\", \"us\" or null, found \"" + **region +
                "\"");
  s.okx_region = std::move(*region);
  return s;
}

Result<std::optional<ShellSettings>, ShellError> load_settings(const std::filesystem::path& dir) {
  auto text = read_file(dir / kSettingsFileName);
  if (!text) return fail(text.error());
  // The outer Result has already been tested; this inner empty optional means there was no file,
  // which is not an error.
  if (!*text) return std::nullopt;
  auto parsed = parse_settings(**text);
  if (!parsed) return fail(ShellError::settings("settings.json 파싱 실패: " + parsed.error()));
  return std::optional<ShellSettings>(std::move(*parsed));
}

Status<ShellError> save_settings(const std::filesystem::path& dir, const ShellSettings& settings) {
  // Serialising comes first, so a failure there ends the call while the existing file is still
  // untouched.
  auto text = settings_text(settings);
  if (!text) return fail(text.error());
  if (auto saved = kelvro_base::write_file_atomically(dir / kSettingsFileName, *text, 0600); !saved)
    return fail(write_failure(saved.error().reason()));
  return {};
}

Status<ShellError> update_settings(const std::filesystem::path& dir,
                                   const std::function<void(ShellSettings&)>& edit) {
  // Held from the load to the end of the save. Otherwise two updates could both load the old file,
  // and the later save would undo the earlier one's change. std::mutex is not recursive, so
  // `edit`, which runs under it, must not call update_settings itself.
  std::lock_guard<std::mutex> hold(SETTINGS_LOCK);
  auto loaded = load_settings(dir);
  if (!loaded) return fail(loaded.error());
  ShellSettings settings = *loaded ? std::move(**loaded) : ShellSettings{};
  edit(settings);
  return save_settings(dir, settings);
}

// For example, " 100 " gives 100, while "0", "-5" and text that is no decimal give nullopt.
std::optional<kelvro_base::Decimal> positive_decimal(std::string_view text) {
  auto value = kelvro_base::Decimal::parse(trim_white_space(text));
  if (!value || !value->is_positive()) return std::nullopt;
  return *value;
}

RuntimeSettings load_runtime_settings(const std::filesystem::path& dir) {
  auto loaded = load_settings(dir);
  // An unreadable or corrupt file therefore starts with automatic rebalancing off.
  if (!loaded || !*loaded) return {};
  const ShellSettings& s = **loaded;
  RuntimeSettings out;
  out.auto_rebalance = s.auto_rebalance.value_or(false);
  // The parsed number serves only as a test; the stored text is what is passed on, so " 100 "
  // keeps its blanks.
  if (s.budget_cap_usdt && positive_decimal(*s.budget_cap_usdt))
    out.budget_cap_usdt = s.budget_cap_usdt;
  return out;
}

Result<std::filesystem::path, ShellError> data_dir_from(const char* xdg_data_home,
                                                        const char* home) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (xdg_data_home && xdg_data_home[0] == '/')
    return std::filesystem::path(xdg_data_home) / kApplicationId;
  // An empty string fails the first-character test as a relative path does. With XDG_DATA_HOME
  // "data" and HOME "/home/u", the result lies under /home/u/.local/share.
  if (home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share" / kApplicationId;
  return fail(ShellError::init("데이터 디렉터리를 정할 수 없음: XDG_DATA_HOME과 HOME이 모두 없음"));
}

Result<std::filesystem::path, ShellError> data_dir_of(std::string_view profile_suffix) {
  const char* home = std::getenv("HOME");
  // Declared outside the block because `home` may point into it until data_dir_from has run.
  std::string account_home;
  if (!home || home[0] != '/') {
    // No usable HOME: the account database still names the home directory.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
    // tested. The directory text lies in `buf`, which ends with this block, hence the copy. If the
    // lookup fails, only XDG_DATA_HOME can still serve.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir) {
      account_home = found->pw_dir;
      home = account_home.c_str();
    }
  }
  auto dir = data_dir_from(std::getenv("XDG_DATA_HOME"), home);
  if (!dir) return dir;
  *dir += profile_suffix;
  if (auto err = kelvro_core::create_data_directory(*dir))
    return fail(ShellError::init(dir->string() + ": " + err.message()));
  // The mode decides whether a chmod is needed: 0755 & 077 is 055, so the directory becomes 0700,
  // while 0500 & 077 is 0 and that mode stays as it is.
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0)
    return fail(ShellError::init(dir->string() + ": " + errno_text(errno)));
  // A directory made earlier by other means may be open to others; it holds
  // the journals and the settings, so it is made owner-only.
  if ((st.st_mode & 077) != 0 && ::chmod(dir->c_str(), st.st_mode & 0700) != 0)
    return fail(ShellError::init(dir->string() + ": " + errno_text(errno)));
  return *dir;
}

}  // namespace kelvro_shell
