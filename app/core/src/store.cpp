/*
 * Keeps the record of rebalance runs in an SQLite file: intents, their aborts and reconciliations,
 * hash anchors, the bound account, and run and order history. Opening narrows file access, brings
 * the schema up to date in numbered steps and, for an account, chooses between its own file and an
 * older shared one. Intents are journaled by appending: an abort or a reconciliation is a new row,
 * and the reads work out from these rows which intents count. Run and order rows, by contrast, are
 * updated in place. Writes go through one helper that takes the write lock first, and errors come
 * back as StoreError values. An engine also takes a separate file lock, held until the Store is
 * closed.
 */
#include "app/core/src/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"

namespace kelvro_core {

namespace {

using kelvro_base::CalendarDate;
using kelvro_base::fail;

constexpr const char* kLogTarget = "kelvro_core::store";

// ---------------------------------------------------------------------------
// Error texts

std::string i64(std::int64_t v) { return std::to_string(v); }

}  // namespace

// The meaning of `message` depends on the kind: it is an error text for most, the artifact hash
// for DuplicateIntent and the journal path for EngineBusy. A new kind needs its own case, or it
// falls through to the SQLite wording at the end.
std::string StoreError::display() const {
  switch (kind) {
    case Kind::Sqlite:
      return "SQLite 오류: " + message;
    case Kind::SchemaTooNew:
      return "스키마 버전 " + i64(found) + "이 지원 범위(" + i64(supported) +
             ")보다 높음 — 다운그레이드/재생성 금지, 기동 중단 (D1)";
    case Kind::Migration:
      return "마이그레이션 v" + i64(version) +
             " 실패 — 롤백 후 기동 중단 (데이터 보존): " + message;
    case Kind::DuplicateIntent:
      return "같은 아티팩트 해시(" + message + ")의 실행 의도가 이미 존재함 — append-only (D4·S5)";
    case Kind::Corrupt:
      return "저장소 레코드 손상: " + message;
    case Kind::AccountUnresolved:
      return "기존 실행 기록의 계좌를 확정할 수 없습니다 — 데이터 보존 후 계좌 기록 확인이 "
             "필요합니다";
    case Kind::IntentJson:
      return "의도 로그 JSON 파싱 실패: " + message;
    case Kind::EngineBusy:
      return "다른 실행 엔진이 이미 이 실행 기록을 사용 중입니다 — 동시 실행 거부 (데이터 보존): " +
             message;
    case Kind::EngineLock:
      return "실행 기록 잠금 실패(" + path + "): " + message;
  }
  return "SQLite 오류: " + message;
}

StoreError StoreError::sqlite(int code, std::string msg) {
  StoreError e;
  e.kind = Kind::Sqlite;
  e.sqlite_code = code;
  e.message = std::move(msg);
  return e;
}
// For queries where a missing row is an error in itself. SQLITE_DONE is what the step returned, so
// the code tells this apart from a real database failure.
StoreError StoreError::no_rows() { return sqlite(SQLITE_DONE, "Query returned no rows"); }
StoreError StoreError::schema_too_new(std::int64_t found, std::int64_t supported) {
  StoreError e;
  e.kind = Kind::SchemaTooNew;
  e.found = found;
  e.supported = supported;
  return e;
}
StoreError StoreError::migration(std::int64_t version, std::string error_text) {
  StoreError e;
  e.kind = Kind::Migration;
  e.version = version;
  e.message = std::move(error_text);
  return e;
}
// The hash travels in `message`, where display() puts it in parentheses; it is not an error text.
StoreError StoreError::duplicate_intent(std::string hash) {
  StoreError e;
  e.kind = Kind::DuplicateIntent;
  e.message = std::move(hash);
  return e;
}
StoreError StoreError::corrupt(std::string detail) {
  StoreError e;
  e.kind = Kind::Corrupt;
  e.message = std::move(detail);
  return e;
}
StoreError StoreError::account_unresolved() {
  StoreError e;
  e.kind = Kind::AccountUnresolved;
  return e;
}
StoreError StoreError::intent_json(std::string json_error) {
  StoreError e;
  e.kind = Kind::IntentJson;
  e.message = std::move(json_error);
  return e;
}
StoreError StoreError::engine_busy(std::string journal_path) {
  StoreError e;
  e.kind = Kind::EngineBusy;
  e.message = std::move(journal_path);
  return e;
}
// The only factory here that fills `path`: the lock file's name and the system's error text are
// both needed to tell which file could not be locked.
StoreError StoreError::engine_lock(std::string lock_path, std::string os_error) {
  StoreError e;
  e.kind = Kind::EngineLock;
  e.path = std::move(lock_path);
  e.message = std::move(os_error);
  return e;
}

std::string corrupt_date_detail(std::string_view stored_text) {
  return "날짜 형식 오류: " + std::string(stored_text);
}

// ---------------------------------------------------------------------------
// Stored targets

std::string intents_to_json(const std::vector<kelvro_brokers::OrderIntent>& intents) {
  // The weight is written as decimal text, not as a JSON number, so it does not pass through
  // binary floating point. intents_from_json accepts only a string there, so the two functions
  // must change together. An empty list gives an empty array, which reads back as an empty list.
  kelvro_base::OrderedJson arr = kelvro_base::OrderedJson::array();
  for (const auto& i : intents) {
    kelvro_base::OrderedJson o;
    o["symbol"] = i.symbol;
    o["target_weight"] = i.target_weight.to_string();
    arr.push_back(std::move(o));
  }
  return kelvro_base::dump_compact(arr);
}

// All or nothing: the first element with a missing field, a wrong type or an unreadable weight
// fails the whole text, so a caller does not get a partial target list. Fields other than the two
// it needs are ignored, and the sign or sum of the weights is not checked.
Result<std::vector<kelvro_brokers::OrderIntent>, std::string> intents_from_json(
    std::string_view text) {
  auto parsed = kelvro_base::parse_json(text);
  if (!parsed) return fail(parsed.error());
  const auto& v = *parsed;
  auto type_error = [](const kelvro_base::Json& j, std::string_view expected) {
    std::string found(kelvro_base::json_type_name(j));
    // Scalars are quoted in the message and arrays, objects and null are named by type alone, so a
    // large value does not flood it. A number 5 given as `symbol` ends as "`5`, expected a
    // string".
    if (j.is_primitive() && !j.is_null()) found += " `" + kelvro_base::dump_compact(j) + "`";
    return "invalid type: " + found + ", expected " + std::string(expected);
  };
  if (!v.is_array()) return fail(type_error(v, "a sequence"));
  std::vector<kelvro_brokers::OrderIntent> out;
  for (const auto& item : v) {
    if (!item.is_object()) return fail(type_error(item, "struct OrderIntent"));
    auto sym = item.find("symbol");
    if (sym == item.end()) return fail(std::string("missing field `symbol`"));
    auto w = item.find("target_weight");
    if (w == item.end()) return fail(std::string("missing field `target_weight`"));
    if (!sym->is_string()) return fail(type_error(*sym, "a string"));
    if (!w->is_string()) return fail(type_error(*w, "a string"));
    auto d = kelvro_base::Decimal::parse(w->get<std::string>());
    if (!d) return fail("invalid decimal `" + w->get<std::string>() + "` in `target_weight`");
    out.push_back(kelvro_brokers::OrderIntent{sym->get<std::string>(), *d});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Journal files

std::error_code create_data_directory(const std::filesystem::path& dir) {
  // Grows one component at a time, so missing parents are made too: "/a/b" tries "/", "/a" and
  // "/a/b" in turn. Only directories created here get mode 0700; one that already exists keeps its
  // mode. A failure part way leaves the directories made so far.
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    if (part.empty()) continue;  // a trailing separator
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask; set it outright.
      if (::chmod(prefix.c_str(), 0700) != 0) return {errno, std::generic_category()};
      continue;
    }
    // Saved at once, because the stat call below may overwrite errno.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST at this point means the name is taken by something that is not a usable directory, so
    // it is reported as ENOTDIR; "already exists" would mislead a caller who asked for a
    // directory.
    return {err == EEXIST ? ENOTDIR : err, std::generic_category()};
  }
  return {};
}

namespace {

// The name handed to SQLite for a journal path. SQLite would read a name
// beginning with "file:" as a URI (carrying options such as nolock=1) if URI
// names were on, by a flag, by sqlite3_config or by how the library was
// built, and takes ":memory:" and "" as no file at all. A leading "./" on a
// relative path keeps every one of them a plain file name in any
// configuration.
std::string plain_file_name(const std::filesystem::path& path) {
  // "data/j.db" becomes "./data/j.db", "file:x" becomes "./file:x" and an empty path becomes "./",
  // which SQLite cannot open as a database, so it reports an error instead of using a temporary
  // one.
  std::string name = path.string();
  if (name.empty() || name.front() != '/') name.insert(0, "./");
  return name;
}

// Takes group and other access off an existing file. A file of another user
// cannot be changed and is left to SQLite's own access checks.
void make_owner_only(const std::string& name) {
  struct stat st {};
  // A missing file ends here quietly, which lets the caller try every side file without checking
  // first. Anything but a regular file is left alone.
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) == 0) return;
  // Masking with 0700 keeps the owner's bits as they are and drops the rest: 0644 becomes 0600 and
  // 0755 becomes 0700.
  if (::chmod(name.c_str(), st.st_mode & 0700) != 0) {
    kelvro_base::log::warn(kLogTarget, "cannot restrict journal file access",
                           {{"path", name}, {"error", std::strerror(errno)}});
  }
}

// Before SQLite opens the journal: creates a missing journal file with mode
// 0600 (SQLite creates it 0644 and gives its -journal, -wal and -shm files
// the journal's own mode) and restricts an existing journal and those files.
// A failure here is not reported: SQLite then opens the file, or reports in
// its own words why it cannot.
void prepare_journal_file(const std::string& name) {
  // O_EXCL makes the call succeed only for a file that did not exist, and an empty file is a valid
  // new database to SQLite. An existing journal is therefore not opened here. That matters because
  // closing any descriptor of a file drops the POSIX locks this process holds on it, including
  // those of another SQLite connection.
  int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);  // the umask may have taken owner bits away
    ::close(fd);
  } else {
    make_owner_only(name);
  }
  // Side files may remain from an earlier connection with wider access, and they hold journal
  // pages, so they are narrowed like the main file.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) make_owner_only(name + suffix);
}

}  // namespace

// ---------------------------------------------------------------------------
// Schema

const std::vector<Migration>& builtin_migrations() {
  // Entries must stay in ascending version order: open_with_migrations skips an entry whose
  // version is not above the stored one, so a lower number placed after a higher one would not
  // run. Changing the SQL of an entry does not reach files already at that version; a schema
  // change needs a new entry. The CHECK (id = 1) tables hold at most one row, and UNIQUE on
  // intent_seq lets an intent be aborted once. AUTOINCREMENT keeps a seq from being reused, so an
  // abort cannot come to point at a later intent.
  static const std::vector<Migration> list = {
      {1,
       "CREATE TABLE chain_anchor ("
       " id INTEGER PRIMARY KEY CHECK (id = 1),"
       " artifact_hash TEXT NOT NULL);"
       "CREATE TABLE rebalance_meta ("
       " id INTEGER PRIMARY KEY CHECK (id = 1),"
       " last_rebalance_date TEXT);"
       "CREATE TABLE intent_log ("
       " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
       " artifact_hash TEXT NOT NULL,"
       " effective_from TEXT NOT NULL,"
       " event TEXT NOT NULL CHECK (event IN ('INTENT', 'RECONCILED')),"
       " targets_json TEXT NOT NULL,"
       " committed_at TEXT NOT NULL);"
       "CREATE INDEX idx_intent_hash ON intent_log (artifact_hash);"},
      {2,
       "CREATE TABLE account_masked ("
       " account_id TEXT PRIMARY KEY,"
       " broker TEXT NOT NULL,"
       " masked_label TEXT NOT NULL,"
       " keyring_ref TEXT NOT NULL);"},
      {3,
       "CREATE TABLE intent_abort ("
       " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
       " intent_seq INTEGER NOT NULL UNIQUE,"
       " artifact_hash TEXT NOT NULL,"
       " reason TEXT NOT NULL,"
       " aborted_at TEXT NOT NULL);"},
      {4,
       "CREATE TABLE strategy_chain_anchor ("
       " strategy_id TEXT PRIMARY KEY,"
       " artifact_hash TEXT NOT NULL);"},
      {5,
       "CREATE TABLE run_history ("
       " id INTEGER PRIMARY KEY AUTOINCREMENT,"
       " trigger TEXT NOT NULL,"
       " started_at TEXT NOT NULL,"
       " finished_at TEXT,"
       " artifact_hash TEXT,"
       " effective_from TEXT,"
       " outcome TEXT,"
       " detail TEXT);"
       "CREATE TABLE run_order ("
       " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
       " run_id INTEGER NOT NULL REFERENCES run_history (id),"
       " side TEXT NOT NULL CHECK (side IN ('sell', 'buy')),"
       " symbol TEXT NOT NULL,"
       " inst_id TEXT NOT NULL,"
       " client_order_id TEXT NOT NULL,"
       " quantity TEXT NOT NULL,"
       " filled_quantity TEXT,"
       " average_price TEXT,"
       " fee TEXT,"
       " fee_currency TEXT,"
       " state TEXT NOT NULL);"
       "CREATE INDEX idx_run_order_run ON run_order (run_id);"
       "CREATE INDEX idx_run_order_client ON run_order (client_order_id);"},
  };
  return list;
}

namespace {

// ---------------------------------------------------------------------------
// SQLite helpers

StoreError last_error(sqlite3* db) {
  // Both values describe the latest call on the connection, so this must run before any other call
  // on `db`, including a rollback or a close.
  return StoreError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Runs a batch of statements without values. On failure returns the
// library's message (and code) for that batch.
Status<StoreError> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The library may leave `err` null, for instance when it had no memory for the text; the
    // generic text for the code is used then. The message is copied before sqlite3_free releases
    // it.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(StoreError::sqlite(sqlite3_extended_errcode(db), std::move(msg)));
  }
  return {};
}

// After a failure: leave any open transaction. An error of the rollback
// itself is ignored; the caller returns the first error.
void rollback_if_active(sqlite3* db) noexcept {
  // Autocommit is off exactly while a transaction is open. SQLite ends the transaction by itself
  // after some errors, such as a full disk, and a ROLLBACK then would only fail.
  if (sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// A prepared statement with numbered parameters; finalized on destruction.
class Stmt {
 public:
  // A preparation error is kept, not returned: later binds do nothing and the first step() reports
  // it. Callers can therefore prepare, bind and run in sequence and check once at the end.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
    if (rc_ != SQLITE_OK) {
      err_ = last_error(db);
      sqlite3_finalize(st_);
      st_ = nullptr;
    }
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // The preparation or bind error, if any.
  bool ok() const { return st_ != nullptr && bind_ok_; }
  const StoreError& error() const { return err_; }

  void bind(int index, std::string_view text) {
    if (!ok()) return;
    // SQLITE_TRANSIENT: the library keeps its own copy of the bytes. An
    // empty view may carry a null pointer, which SQLite would store as NULL.
    const char* bytes = text.data() != nullptr ? text.data() : "";
    // Parameter indexes start at 1, so index 1 is ?1, while the column functions below count from
    // 0. The length is passed explicitly, so the view needs no terminating zero.
    int rc = sqlite3_bind_text64(st_, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail_bind();
  }
  void bind(int index, std::int64_t v) {
    if (!ok()) return;
    if (sqlite3_bind_int64(st_, index, v) != SQLITE_OK) fail_bind();
  }

  // SQLITE_ROW -> true, SQLITE_DONE -> false, anything else -> error.
  Result<bool, StoreError> step() {
    // Reports the stored preparation or bind error before touching the statement, so one with a
    // missing value is not executed. Callers stop at the first false, because stepping a finished
    // statement again would run it a second time.
    if (!ok()) return fail(err_);
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(last_error(db_));
  }

  std::int64_t column_int64(int i) const { return sqlite3_column_int64(st_, i); }
  // Ask this before column_text on the same column: SQLite leaves the reported type undefined once
  // a value has been converted.
  bool column_is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  std::string column_text(int i) const {
    // The text must be fetched before its length, since fetching may convert the value and the
    // length then refers to the converted bytes. Copying by length keeps embedded zero bytes. NULL
    // and empty text both come back as an empty string, so nullable columns need column_is_null.
    const unsigned char* p = sqlite3_column_text(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    if (p == nullptr || n <= 0) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }

 private:
  void fail_bind() {
    // The first bind error sticks: with `bind_ok_` false, ok() fails, further binds are skipped
    // and the stored error is not overwritten.
    err_ = last_error(db_);
    bind_ok_ = false;
  }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
  bool bind_ok_ = true;
  StoreError err_;
};

// Runs a statement that returns no rows (or whose rows are ignored).
Status<StoreError> run(Stmt& st) {
  // Steps until SQLITE_DONE, because a statement that is left on a row has not finished its work.
  while (true) {
    auto r = st.step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

// Runs `body` (returning Status<StoreError>) in one transaction begun with
// `begin`; on its failure, or a failed COMMIT, the transaction is rolled
// back and the first error returned.
template <class F>
Status<StoreError> in_transaction(sqlite3* db, const char* begin, F&& body) {
  // Transactions do not nest. A BEGIN inside an open transaction is refused by SQLite, and the
  // rollback here would then end the outer transaction. `body` must therefore not call a method
  // that starts its own transaction.
  if (auto b = exec(db, begin); !b) {
    rollback_if_active(db);
    return b;
  }
  if (auto r = body(); !r) {
    rollback_if_active(db);
    return r;
  }
  // A COMMIT can fail, for example as busy, and leave the transaction open. Without the rollback
  // the connection would keep its locks and the next BEGIN would be refused.
  if (auto c = exec(db, "COMMIT"); !c) {
    rollback_if_active(db);
    return c;
  }
  return {};
}

// One write in one transaction that holds the write lock from its start:
// "BEGIN IMMEDIATE" waits (busy time-out) for another connection's write
// to end. A deferred transaction would first read under a shared lock and
// then be refused the write lock at once, as SQLite does not wait when a
// reader asks for the write lock.
template <class F>
Status<StoreError> in_write_transaction(sqlite3* db, F&& body) {
  return in_transaction(db, "BEGIN IMMEDIATE", std::forward<F>(body));
}

// Starts no transaction of its own; both callers wrap it in one. The row is keyed by account_id,
// so an existing row for that id is replaced with all four values.
Status<StoreError> insert_account(sqlite3* db, const AccountMasked& account) {
  Stmt st(db,
          "INSERT OR REPLACE INTO account_masked (account_id, broker, masked_label,"
          " keyring_ref) VALUES (?1, ?2, ?3, ?4)");
  st.bind(1, account.account_id);
  st.bind(2, account.broker);
  st.bind(3, account.masked_label);
  st.bind(4, account.keyring_ref);
  return run(st);
}

std::string timestamp_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  // Flooring to the second keeps the remainder from going negative for times before the epoch. A
  // remainder under one microsecond counts as none: 12.0000004 s is written without a fraction,
  // while 12.25 s gets six fractional digits.
  bool whole = duration_cast<microseconds>(since - floor<seconds>(since)).count() == 0;
  return kelvro_base::format_rfc3339_utc(now, whole ? 0 : 6);
}

// No row and a NULL value both give an empty optional, so callers cannot tell them apart. Stored
// empty text is a present value.
Result<std::optional<std::string>, StoreError> optional_text(Stmt& st) {
  auto r = st.step();
  if (!r) return fail(r.error());
  if (!*r || st.column_is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>{st.column_text(0)};
}

// An absent date passes through as absent, but text that does not parse is reported as Corrupt
// with that text in the message, so damage is not mistaken for "no date yet".
Result<std::optional<CalendarDate>, StoreError> parse_stored_date(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<CalendarDate>{};
  auto d = CalendarDate::parse(*text);
  if (!d) return fail(StoreError::corrupt(corrupt_date_detail(*text)));
  return std::optional<CalendarDate>{*d};
}

Result<std::vector<kelvro_brokers::OrderIntent>, StoreError> parse_targets(std::string_view json) {
  auto r = intents_from_json(json);
  if (!r) return fail(StoreError::intent_json(r.error()));
  return std::move(*r);
}

// The lead byte gives the number of continuation bytes `n` and the first payload bits; each
// continuation byte adds six more. E2 82 AC has n = 2 and starts with 0x2, which grows to 0x82 and
// then to 0x20AC. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // `i` is below the size here, so the subtraction cannot wrap. It counts the bytes after the
    // lead byte and stops a cut-off sequence from being read past the end.
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses code points written with more bytes than they need, surrogates, and values above
    // U+10FFFF. C0 80, for instance, decodes to 0 with n = 1, although 0 fits in a single byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The SQL fragments that select active intent rows and reconciled hashes.
#define KELVRO_ACTIVE_INTENT "event = 'INTENT' AND seq NOT IN (SELECT intent_seq FROM intent_abort)"
// Reconciliation is matched by hash, not by seq: one RECONCILED row covers every intent row with
// that hash, even one committed after it. Aborts are matched by the seq of a single intent row, so
// an abort does not carry over to a later intent with the same hash.
#define KELVRO_RECONCILED_HASH \
  "artifact_hash IN (SELECT artifact_hash FROM intent_log WHERE event = 'RECONCILED')"

}  // namespace

// ---------------------------------------------------------------------------
// Opening

Result<Store, StoreError> Store::open(const std::filesystem::path& path) {
  return open_with_migrations(path, builtin_migrations());
}

// Each missing migration runs in its own transaction together with its version number. If one
// fails, the earlier ones stay committed and the next open continues from there. A file with a
// version above the highest in `migrations` is refused.
Result<Store, StoreError> Store::open_with_migrations(const std::filesystem::path& path,
                                                      const std::vector<Migration>& migrations) {
  sqlite3* raw = nullptr;
  const std::string name = plain_file_name(path);
  // Must come before sqlite3_open_v2, which would otherwise create a missing file itself with
  // wider access.
  prepare_journal_file(name);
  // No SQLITE_OPEN_URI: the name is a file path, never a URI.
  int rc =
      sqlite3_open_v2(name.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and it carries the detailed
    // message. It is read before the close, and the close is needed in either case; closing a null
    // handle does nothing.
    StoreError e = raw ? last_error(raw) : StoreError::sqlite(rc, sqlite3_errstr(rc));
    sqlite3_close(raw);
    return fail(std::move(e));
  }
  // From here the Store owns the connection and closes it on every exit.
  Store store(raw, path);
  sqlite3* db = store.db_;
  sqlite3_extended_result_codes(db, 1);
  // Another connection (the account binding, the command-line viewer) may
  // briefly hold a lock on the file; wait for it rather than failing a
  // write, such as the reconciliation row of a run that already traded.
  sqlite3_busy_timeout(db, static_cast<int>(kDefaultBusyTimeout.count()));

  if (auto r = exec(db, "PRAGMA foreign_keys = ON;"); !r) return fail(r.error());
  // Created outside the migration list because schema_version() reads this table before any
  // migration has run. A new file has the table but no row, which reads as version 0.
  if (auto r = exec(db,
                    "CREATE TABLE IF NOT EXISTS schema_meta ("
                    " id INTEGER PRIMARY KEY CHECK (id = 1),"
                    " version INTEGER NOT NULL)");
      !r) {
    return fail(r.error());
  }

  // The highest version in the list is what this program supports: 5 for the built-in list, 0 for
  // an empty one.
  std::int64_t target = 0;
  for (const auto& m : migrations) target = std::max(target, m.version);

  auto current = store.schema_version();
  if (!current) return fail(current.error());
  if (*current > target) {
    kelvro_base::log::error(kLogTarget, "journal schema is newer than this program",
                            {{"found", i64(*current)}, {"supported", i64(target)}});
    return fail(StoreError::schema_too_new(*current, target));
  }

  for (const auto& m : migrations) {
    // A file at version 3 skips entries 1 to 3 and runs 4 and 5. `*current` may lag behind the
    // file, which is why it is read again under the lock.
    if (m.version <= *current) continue;
    // With the write lock held, read the version again: another connection
    // opening the same older file may have applied this migration since the
    // read above, and its plain CREATE statements must not run twice.
    if (auto b = exec(db, "BEGIN IMMEDIATE"); !b) {
      rollback_if_active(db);
      kelvro_base::log::error(kLogTarget, "journal migration failed",
                              {{"version", i64(m.version)}, {"error", b.error().message}});
      return fail(StoreError::migration(m.version, b.error().message));
    }
    auto now_current = store.schema_version();
    if (!now_current) {
      rollback_if_active(db);
      return fail(now_current.error());
    }
    // A program with more migrations may have upgraded the file while this one waited for the
    // lock, so the check made before the loop is repeated here.
    if (*now_current > target) {
      rollback_if_active(db);
      kelvro_base::log::error(kLogTarget, "journal schema is newer than this program",
                              {{"found", i64(*now_current)}, {"supported", i64(target)}});
      return fail(StoreError::schema_too_new(*now_current, target));
    }
    *current = *now_current;
    if (m.version <= *current) {
      rollback_if_active(db);  // applied meanwhile; nothing written here
      continue;
    }
    // SQLite's CREATE statements are transactional, so when one statement of the batch fails the
    // rollback also removes the tables made before it.
    if (auto r = exec(db, m.sql.c_str()); !r) {
      rollback_if_active(db);
      kelvro_base::log::error(kLogTarget, "journal migration failed",
                              {{"version", i64(m.version)}, {"error", r.error().message}});
      return fail(StoreError::migration(m.version, r.error().message));
    }
    {
      // Written in the same transaction as the tables, so the stored version and the actual schema
      // cannot drift apart if the process stops between them.
      Stmt st(db, "INSERT OR REPLACE INTO schema_meta (id, version) VALUES (1, ?1)");
      st.bind(1, m.version);
      if (auto r = run(st); !r) {
        rollback_if_active(db);
        return fail(r.error());
      }
    }
    if (auto c = exec(db, "COMMIT"); !c) {
      rollback_if_active(db);
      return fail(c.error());
    }
    kelvro_base::log::info(kLogTarget, "journal migration applied", {{"version", i64(m.version)}});
  }
  return store;
}

// The name depends on the id and broker alone; a changed label or keyring reference still finds
// the same file. Base "data/journal.db" gives "data/journal-", 64 hex digits and ".db". Any change
// to this recipe would make open_for_account miss the files already on disk.
std::filesystem::path Store::account_file_path(const std::filesystem::path& base_path,
                                               const AccountMasked& account) {
  std::string material = account.account_id;
  // The zero byte marks where the id ends: without it, id "ab" with broker "c" and id "a" with
  // broker "bc" would hash alike and share a file.
  material.push_back('\0');
  material += account.broker;
  std::string digits = kelvro_base::to_hex(kelvro_base::sha256(material));
  std::string stem = base_path.stem().string();
  if (stem.empty() || !valid_utf8(stem)) stem = "kelvro";
  return base_path.parent_path() / (stem + "-" + digits + ".db");
}

namespace {

// Whether something exists at the path. When that cannot be told (for
// example a directory that cannot be searched) it counts as existing, so
// the caller goes on to open it and reports the real failure instead of
// quietly choosing another file.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  // A missing path may set the error code too, so the file type, not the code, tells "not there"
  // from "cannot tell".
  if (ec) return st.type() != std::filesystem::file_type::not_found;
  return std::filesystem::exists(st);
}

// If binding is refused, the opened Store is destroyed on return, which closes the connection
// again.
Result<Store, StoreError> open_and_bind(const std::filesystem::path& file,
                                        const AccountMasked& account) {
  auto store = Store::open(file);
  if (!store) return fail(store.error());
  if (auto r = store->bind_account(account); !r) return fail(r.error());
  return std::move(*store);
}

}  // namespace

// The account's own file wins if it exists, and without a shared journal it is created. A shared
// journal is used only if it lists this account and no other. If it lists only others, the account
// gets its own file. If it lists none, or this one among several, any history found makes the open
// fail, since its owner cannot be told; without history the account gets its own file.
Result<Store, StoreError> Store::open_for_account(const std::filesystem::path& base_path,
                                                  const AccountMasked& account) {
  if (account.account_id.empty() || account.broker.empty()) {
    return fail(StoreError::corrupt(kEmptyAccountDetail));
  }
  const auto account_file = account_file_path(base_path, account);
  if (path_exists(account_file)) return open_and_bind(account_file, account);
  if (!path_exists(base_path)) return open_and_bind(account_file, account);

  // An older shared journal: it may hold this account's history.
  bool use_shared = false;
  {
    // Store::open also brings the shared file's schema up to date, so the queries below can rely
    // on the current tables.
    auto shared = Store::open(base_path);
    if (!shared) return fail(shared.error());
    auto accounts = shared->list_accounts();
    if (!accounts) return fail(accounts.error());
    bool this_one = false;
    for (const auto& a : *accounts) this_one = this_one || a.same_account(account);

    if (accounts->size() == 1 && this_one) {
      use_shared = true;
    } else if (!accounts->empty() && !this_one) {
      use_shared = false;
    } else {
      auto rows = shared->intent_log_rows();
      if (!rows) return fail(rows.error());
      auto anchor = shared->chain_anchor();
      if (!anchor) return fail(anchor.error());
      auto rebalanced = shared->last_rebalance_date();
      if (!rebalanced) return fail(rebalanced.error());
      // Any one of the three counts as history. Anchors set per strategy are covered as well,
      // because set_strategy_chain_anchor writes the shared anchor each time.
      if (!rows->empty() || anchor->has_value() || rebalanced->has_value()) {
        kelvro_base::log::error(kLogTarget, "shared journal history cannot be tied to the account",
                                {{"path", base_path.string()}});
        return fail(StoreError::account_unresolved());
      }
    }
  }  // the shared store is closed here
  // bind_account repeats the ownership check under the write lock, so an account added to the file
  // since the look above is still noticed.
  return open_and_bind(use_shared ? base_path : account_file, account);
}

// The source is left with no connection and no descriptor, so its destructor releases nothing. Its
// query and write methods must not be called after the move.
Store::Store(Store&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      engine_locked_(std::exchange(other.engine_locked_, false)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    // The old connection and engine lock are released before the new ones are taken over;
    // otherwise both would leak.
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    engine_locked_ = std::exchange(other.engine_locked_, false);
  }
  return *this;
}

Store::~Store() { close(); }

// The connection is closed before the engine lock is released, so another engine cannot take the
// lock while this Store's connection is still in use. Each handle is reset afterwards, which makes
// a second call harmless.
void Store::close() noexcept {
  if (db_ != nullptr) {
    // Every statement is finalized by its owner, so close_v2 frees at once.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the flock
    lock_fd_ = -1;
  }
  engine_locked_ = false;
}

void Store::set_busy_timeout(std::chrono::milliseconds timeout) {
  // Replaces the time-out set when the file was opened. Zero or less turns waiting off, and a held
  // lock then fails at once as busy.
  sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

// For several reads that must agree with each other. `body` has to use the read methods of this
// same Store, since another connection is outside the snapshot. The write methods do not work
// inside it: their own BEGIN is refused and the failure ends the snapshot.
Status<StoreError> Store::read_snapshot(const std::function<Status<StoreError>()>& body) const {
  // A deferred transaction takes its shared lock (or its WAL snapshot) at
  // the first read and keeps it to the end, so no commit lands in between.
  return in_transaction(db_, "BEGIN DEFERRED", body);
}

// ---------------------------------------------------------------------------
// The engine lock

std::filesystem::path Store::engine_lock_path(const std::filesystem::path& journal_file) {
  std::filesystem::path p = journal_file;
  // Appends to the file name itself, so "a.db" gives "a.db.lock" and the two files stay side by
  // side.
  p += ".lock";
  return p;
}

// An advisory lock on a file of its own: it holds off other engines that take it, but not readers
// or account binding, which do not ask for it. Calling again while it is held succeeds without
// doing anything.
Status<StoreError> Store::lock_for_engine() {
  if (engine_locked_) return {};
  // SQLite's own full path is used, so a relative path given at opening and a later change of
  // working directory still lead to the same lock file.
  const char* file = sqlite3_db_filename(db_, "main");
  if (file == nullptr || *file == '\0') {
    // A private in-memory or temporary database: nobody else can reach it.
    engine_locked_ = true;
    return {};
  }
  // An engine has to write its intents, so a journal that can only be read is refused here rather
  // than at the first write.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    return fail(StoreError::sqlite(SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY)));
  }
  const std::string lock_path = engine_lock_path(file).string();
  // O_CLOEXEC matters for more than tidiness: a child program that inherited the descriptor would
  // keep the lock alive after this process had closed it. O_NOFOLLOW makes a symbolic link at this
  // name an error.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    return fail(StoreError::engine_lock(lock_path, std::strerror(err)));
  }
  // Owner only, whatever the umask and however an older file was made.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once instead of waiting for the other engine to end. Only
    // an interruption by a signal is tried again.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Taken before the close, which may change errno and so blur "held by another" with other
    // failures.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      kelvro_base::log::error(kLogTarget, "journal is in use by another engine",
                              {{"path", path_.string()}});
      return fail(StoreError::engine_busy(path_.string()));
    }
    return fail(StoreError::engine_lock(lock_path, std::strerror(err)));
  }
  // The lock lasts as long as this descriptor is open, so it is stored for close(). Closing leaves
  // the lock file on disk, and its presence alone does not mean that an engine is running.
  lock_fd_ = fd;
  engine_locked_ = true;
  return {};
}

// ---------------------------------------------------------------------------
// Reads

Result<std::int64_t, StoreError> Store::schema_version() const {
  Stmt st(db_, "SELECT version FROM schema_meta WHERE id = 1");
  auto r = st.step();
  if (!r) return fail(r.error());
  if (!*r) return std::int64_t{0};
  return st.column_int64(0);
}

// Aborted intents do not count, so commit_intent accepts the same hash again after an abort.
// Reconciled ones do count, so a completed artifact cannot be committed a second time.
Result<bool, StoreError> Store::has_intent(std::string_view hash) const {
  Stmt st(db_,
          "SELECT COUNT(*) FROM intent_log WHERE artifact_hash = ?1 AND " KELVRO_ACTIVE_INTENT);
  st.bind(1, hash);
  auto r = st.step();
  if (!r) return fail(r.error());
  if (!*r) return fail(StoreError::no_rows());
  return st.column_int64(0) > 0;
}

// An unknown or aborted hash is a no-rows error, not an empty list, because an empty list is a
// valid set of targets.
Result<std::vector<kelvro_brokers::OrderIntent>, StoreError> Store::intent_targets(
    std::string_view hash) const {
  Stmt st(db_,
          "SELECT targets_json FROM intent_log WHERE artifact_hash = ?1 AND " KELVRO_ACTIVE_INTENT
          " ORDER BY seq DESC LIMIT 1");
  st.bind(1, hash);
  auto r = st.step();
  if (!r) return fail(r.error());
  if (!*r) return fail(StoreError::no_rows());
  return parse_targets(st.column_text(0));
}

Result<std::vector<std::string>, StoreError> Store::pending_intents() const {
  // Oldest first. With the rows INTENT A, INTENT B and RECONCILED A, only B is returned; aborting
  // B as well would leave the result empty.
  Stmt st(db_, "SELECT artifact_hash FROM intent_log WHERE " KELVRO_ACTIVE_INTENT
               " AND NOT " KELVRO_RECONCILED_HASH " ORDER BY seq");
  std::vector<std::string> out;
  while (true) {
    auto r = st.step();
    if (!r) return fail(r.error());
    if (!*r) break;
    out.push_back(st.column_text(0));
  }
  return out;
}

// "Last" goes by the position of the intent row, not by when it was reconciled. Weights of zero or
// less are dropped: A at 0.6 and B at 0 gives A alone. With nothing reconciled the result is an
// empty list, not an error.
Result<std::vector<kelvro_brokers::OrderIntent>, StoreError> Store::last_reconciled_targets()
    const {
  Stmt st(db_, "SELECT targets_json FROM intent_log WHERE " KELVRO_ACTIVE_INTENT
               " AND " KELVRO_RECONCILED_HASH " ORDER BY seq DESC LIMIT 1");
  auto r = st.step();
  if (!r) return fail(r.error());
  if (!*r) return std::vector<kelvro_brokers::OrderIntent>{};
  auto targets = parse_targets(st.column_text(0));
  if (!targets) return fail(targets.error());
  std::vector<kelvro_brokers::OrderIntent> kept;
  for (auto& t : *targets) {
    if (t.target_weight.is_positive()) kept.push_back(std::move(t));
  }
  return kept;
}

Result<std::optional<CalendarDate>, StoreError> Store::last_executed_effective_from() const {
  // Dates are compared as stored text, which follows calendar order for a year-first, zero-padded
  // form such as 2024-01-31. The latest date wins even if its intent was journaled earlier; seq
  // only settles ties. RECONCILED rows, whose date is empty, are excluded by the event filter.
  Stmt st(db_, "SELECT effective_from FROM intent_log WHERE " KELVRO_ACTIVE_INTENT
               " AND " KELVRO_RECONCILED_HASH " ORDER BY effective_from DESC, seq DESC LIMIT 1");
  auto text = optional_text(st);
  if (!text) return fail(text.error());
  return parse_stored_date(*text);
}

// An intent still awaiting reconciliation takes precedence over any reconciled one. With A
// reconciled at seq 1, B open at seq 2 and C reconciled at seq 3, the answer is B with its last
// member true. Unlike last_reconciled_targets, weights of zero or less are kept.
Result<std::optional<TargetsInForce>, StoreError> Store::targets_in_force() const {
  // Unreconciled rows sort before reconciled ones, then the newest first.
  Stmt st(db_, "SELECT artifact_hash, targets_json, " KELVRO_RECONCILED_HASH
               " AS reconciled FROM intent_log WHERE " KELVRO_ACTIVE_INTENT
               " ORDER BY reconciled ASC, seq DESC LIMIT 1");
  auto r = st.step();
  if (!r) return fail(r.error());
  if (!*r) return std::optional<TargetsInForce>{};
  auto targets = parse_targets(st.column_text(1));
  if (!targets) return fail(targets.error());
  return std::optional<TargetsInForce>{
      TargetsInForce{st.column_text(0), std::move(*targets), st.column_int64(2) == 0}};
}

// The raw log for display or checks: aborted intents and RECONCILED rows are included, and dates
// and targets stay as stored text, so one damaged value does not hide the other rows.
Result<std::vector<IntentRow>, StoreError> Store::intent_log_rows() const {
  Stmt st(db_,
          "SELECT seq, artifact_hash, effective_from, event, targets_json, committed_at"
          " FROM intent_log ORDER BY seq");
  std::vector<IntentRow> out;
  while (true) {
    auto r = st.step();
    if (!r) return fail(r.error());
    if (!*r) break;
    out.push_back(IntentRow{st.column_int64(0), st.column_text(1), st.column_text(2),
                            st.column_text(3), st.column_text(4), st.column_text(5)});
  }
  return out;
}

Result<std::vector<AbortRow>, StoreError> Store::intent_abort_rows() const {
  Stmt st(db_,
          "SELECT seq, intent_seq, artifact_hash, reason, aborted_at"
          " FROM intent_abort ORDER BY seq");
  std::vector<AbortRow> out;
  while (true) {
    auto r = st.step();
    if (!r) return fail(r.error());
    if (!*r) break;
    out.push_back(AbortRow{st.column_int64(0), st.column_int64(1), st.column_text(2),
                           st.column_text(3), st.column_text(4)});
  }
  return out;
}

// A missing row and a NULL date both mean that no date is recorded.
Result<std::optional<CalendarDate>, StoreError> Store::last_rebalance_date() const {
  Stmt st(db_, "SELECT last_rebalance_date FROM rebalance_meta WHERE id = 1");
  auto text = optional_text(st);
  if (!text) return fail(text.error());
  return parse_stored_date(*text);
}

Result<std::optional<std::string>, StoreError> Store::chain_anchor() const {
  Stmt st(db_, "SELECT artifact_hash FROM chain_anchor WHERE id = 1");
  return optional_text(st);
}

// The shared anchor is returned only while no strategy has an anchor of its own. After that it
// holds whichever strategy's hash was written last, so it could belong to a different chain.
Result<std::optional<std::string>, StoreError> Store::unscoped_chain_anchor() const {
  Stmt st(db_, "SELECT EXISTS(SELECT 1 FROM strategy_chain_anchor)");
  auto r = st.step();
  if (!r) return fail(r.error());
  if (!*r) return fail(StoreError::no_rows());
  if (st.column_int64(0) != 0) return std::optional<std::string>{};
  return chain_anchor();
}

// The strategy's own anchor comes first, then the shared one under the rule above. If only s1 has
// an anchor, asking for s2 gives nothing rather than the hash of s1.
Result<std::optional<std::string>, StoreError> Store::chain_anchor_for_strategy(
    std::string_view strategy_id) const {
  {
    Stmt st(db_, "SELECT artifact_hash FROM strategy_chain_anchor WHERE strategy_id = ?1");
    st.bind(1, strategy_id);
    auto own = optional_text(st);
    if (!own) return fail(own.error());
    if (own->has_value()) return std::move(*own);
  }
  return unscoped_chain_anchor();
}

Result<std::vector<std::pair<std::string, std::string>>, StoreError> Store::strategy_chain_anchors()
    const {
  Stmt st(db_, "SELECT strategy_id, artifact_hash FROM strategy_chain_anchor ORDER BY strategy_id");
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto r = st.step();
    if (!r) return fail(r.error());
    if (!*r) break;
    out.emplace_back(st.column_text(0), st.column_text(1));
  }
  return out;
}

Result<std::vector<AccountMasked>, StoreError> Store::list_accounts() const {
  Stmt st(db_,
          "SELECT account_id, broker, masked_label, keyring_ref FROM account_masked"
          " ORDER BY account_id");
  std::vector<AccountMasked> out;
  while (true) {
    auto r = st.step();
    if (!r) return fail(r.error());
    if (!*r) break;
    out.push_back(
        AccountMasked{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Writes

Status<StoreError> Store::commit_intent(std::string_view hash, CalendarDate effective_from,
                                        const std::vector<OrderIntent>& targets, TimePoint now) {
  // The texts are built before the transaction starts, so the write lock is held only for the
  // check and the insert.
  const std::string json = intents_to_json(targets);
  const std::string date = effective_from.to_string();
  const std::string at = timestamp_text(now);
  return in_write_transaction(db_, [&]() -> Status<StoreError> {
    // Checked under the write lock: no other connection can add an intent
    // for the hash between the check and the insert.
    auto exists = has_intent(hash);
    if (!exists) return fail(exists.error());
    // Returning an error from the body makes the helper roll back, so a refused duplicate leaves
    // the journal unchanged.
    if (*exists) return fail(StoreError::duplicate_intent(std::string(hash)));
    Stmt st(db_,
            "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json,"
            " committed_at) VALUES (?1, ?2, 'INTENT', ?3, ?4)");
    st.bind(1, hash);
    st.bind(2, date);
    st.bind(3, json);
    st.bind(4, at);
    return run(st);
  });
}

// The intent row itself stays as it was; a row in intent_abort takes it out of the active set.
// Returns false, without an error, when the hash has no active intent, so a repeated abort does
// nothing more.
Result<bool, StoreError> Store::abort_intent(std::string_view hash, std::string_view reason,
                                             TimePoint now) {
  const std::string at = timestamp_text(now);
  bool aborted = false;
  auto written = in_write_transaction(db_, [&]() -> Status<StoreError> {
    std::int64_t intent_seq = 0;
    {
      Stmt find(db_, "SELECT seq FROM intent_log WHERE artifact_hash = ?1 AND " KELVRO_ACTIVE_INTENT
                     " ORDER BY seq DESC LIMIT 1");
      find.bind(1, hash);
      auto row = find.step();
      if (!row) return fail(row.error());
      if (!*row) return {};  // nothing to abort; the empty transaction commits
      intent_seq = find.column_int64(0);
    }
    Stmt st(db_,
            "INSERT INTO intent_abort (intent_seq, artifact_hash, reason, aborted_at)"
            " VALUES (?1, ?2, ?3, ?4)");
    st.bind(1, intent_seq);
    st.bind(2, hash);
    st.bind(3, reason);
    st.bind(4, at);
    if (auto w = run(st); !w) return w;
    // Set before the COMMIT but returned only if that succeeds; a failed commit leaves through the
    // error return below.
    aborted = true;
    return {};
  });
  if (!written) return fail(written.error());
  return aborted;
}

// Does not check that an intent exists for the hash. A second call adds a second row, which
// changes no result, as the queries only ask whether the hash is among the reconciled ones. The
// empty date and "[]" merely satisfy NOT NULL.
Status<StoreError> Store::append_reconciled(std::string_view hash, TimePoint now) {
  const std::string at = timestamp_text(now);
  return in_write_transaction(db_, [&]() -> Status<StoreError> {
    Stmt st(db_,
            "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json,"
            " committed_at) VALUES (?1, '', 'RECONCILED', '[]', ?2)");
    st.bind(1, hash);
    st.bind(2, at);
    return run(st);
  });
}

Status<StoreError> Store::set_strategy_chain_anchor(std::string_view strategy_id,
                                                    std::string_view hash) {
  // Both anchors change in one transaction, so a reader does not see the strategy's new hash
  // beside the old shared one.
  return in_write_transaction(db_, [&]() -> Status<StoreError> {
    {
      Stmt st(db_,
              "INSERT OR REPLACE INTO strategy_chain_anchor (strategy_id, artifact_hash)"
              " VALUES (?1, ?2)");
      st.bind(1, strategy_id);
      st.bind(2, hash);
      if (auto r = run(st); !r) return r;
    }
    Stmt st(db_, "INSERT OR REPLACE INTO chain_anchor (id, artifact_hash) VALUES (1, ?1)");
    st.bind(1, hash);
    return run(st);
  });
}

// Unlike bind_account, this does not check which accounts are already stored, so it can add a
// second one; bind_account then refuses the journal for either of them.
Status<StoreError> Store::put_account_masked(const AccountMasked& account) {
  return in_write_transaction(db_, [&] { return insert_account(db_, account); });
}

// A journal holds one account: any stored row for a different one is a refusal. The check and the
// insert share the write lock, so two processes cannot bind a new file to two accounts. A row for
// the same account with changed details is replaced.
Status<StoreError> Store::bind_account(const AccountMasked& account) {
  return in_write_transaction(db_, [&]() -> Status<StoreError> {
    auto accounts = list_accounts();
    if (!accounts) return fail(accounts.error());
    bool stored = false;
    for (const auto& a : *accounts) {
      if (!a.same_account(account)) {
        kelvro_base::log::error(kLogTarget, "journal belongs to another account",
                                {{"path", path_.string()}});
        return fail(StoreError::account_unresolved());
      }
      stored = stored || a == account;
    }
    // Opening a journal already bound to this very record writes nothing, so
    // a look that changes nothing (a dry run) leaves the file as it was.
    if (stored) return Status<StoreError>{};
    return insert_account(db_, account);
  });
}

// ---------------------------------------------------------------------------
// Run history

namespace {

void bind_optional(Stmt& st, int index, const std::optional<std::string>& v) {
  // An unbound parameter counts as NULL in SQLite, so doing nothing is how an absent value is
  // stored.
  if (v) st.bind(index, std::string_view(*v));
}

// Keeps NULL apart from stored empty text, which column_text alone would merge.
std::optional<std::string> column_optional(const Stmt& st, int i) {
  if (st.column_is_null(i)) return std::nullopt;
  return st.column_text(i);
}

// `first` is the index of `side`; the other nine follow in the order of KELVRO_ORDER_COLUMNS.
RunOrderRecord read_order(const Stmt& st, int first) {
  RunOrderRecord o;
  o.side = st.column_text(first);
  o.symbol = st.column_text(first + 1);
  o.inst_id = st.column_text(first + 2);
  o.client_order_id = st.column_text(first + 3);
  o.quantity = st.column_text(first + 4);
  o.filled_quantity = column_optional(st, first + 5);
  o.average_price = column_optional(st, first + 6);
  o.fee = column_optional(st, first + 7);
  o.fee_currency = column_optional(st, first + 8);
  o.state = st.column_text(first + 9);
  return o;
}

// This order is relied on by position in two places: read_order takes the ten columns as offsets 0
// to 9, and add_run_order binds them as ?2 to ?11 after the run id. Adding or moving a column
// means changing both.
#define KELVRO_ORDER_COLUMNS                                                                \
  "side, symbol, inst_id, client_order_id, quantity, filled_quantity, average_price, fee," \
  " fee_currency, state"

}  // namespace

// The new row has neither an outcome nor a finish time, which is how close_interrupted_runs later
// recognises a run that did not end properly. The returned id ties artifact, orders and result to
// it.
Result<std::int64_t, StoreError> Store::begin_run(std::string_view trigger, TimePoint now) {
  const std::string at = timestamp_text(now);
  std::int64_t id = 0;
  auto written = in_write_transaction(db_, [&]() -> Status<StoreError> {
    Stmt st(db_, "INSERT INTO run_history (trigger, started_at) VALUES (?1, ?2)");
    st.bind(1, trigger);
    st.bind(2, at);
    if (auto r = run(st); !r) return r;
    // Belongs to the latest insert on this connection, so it must be read before anything else is
    // inserted.
    id = sqlite3_last_insert_rowid(db_);
    return {};
  });
  if (!written) return fail(written.error());
  return id;
}

// Overwrites both values: leaving out the date clears one stored earlier. An unknown run id
// matches no row and still counts as success.
Status<StoreError> Store::set_run_artifact(std::int64_t run_id, std::string_view hash,
                                           std::optional<CalendarDate> effective_from) {
  return in_write_transaction(db_, [&]() -> Status<StoreError> {
    Stmt st(db_, "UPDATE run_history SET artifact_hash = ?2, effective_from = ?3 WHERE id = ?1");
    st.bind(1, run_id);
    st.bind(2, hash);
    // The temporary string may end with this statement, because bind lets SQLite keep its own
    // copy.
    if (effective_from) st.bind(3, effective_from->to_string());
    return run(st);
  });
}

// The run must already exist, or the foreign key refuses the row, and `side` must be "sell" or
// "buy". Each call adds a row, even for a client order id that is already present.
Status<StoreError> Store::add_run_order(std::int64_t run_id, const RunOrderRecord& o) {
  return in_write_transaction(db_, [&]() -> Status<StoreError> {
    Stmt st(db_, "INSERT INTO run_order (run_id, " KELVRO_ORDER_COLUMNS
                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    st.bind(1, run_id);
    st.bind(2, o.side);
    st.bind(3, o.symbol);
    st.bind(4, o.inst_id);
    st.bind(5, o.client_order_id);
    st.bind(6, o.quantity);
    bind_optional(st, 7, o.filled_quantity);
    bind_optional(st, 8, o.average_price);
    bind_optional(st, 9, o.fee);
    bind_optional(st, 10, o.fee_currency);
    st.bind(11, o.state);
    return run(st);
  });
}

// State is always replaced, but an absent value keeps what is stored: an update without a fee
// leaves a fee of "0.1" in place, so a stored value cannot be cleared this way. When several rows
// share the client order id, only the newest changes; when none has it, nothing changes and
// success is returned.
Status<StoreError> Store::update_run_order(const RunOrderUpdate& u) {
  return in_write_transaction(db_, [&]() -> Status<StoreError> {
    Stmt st(db_,
            "UPDATE run_order SET state = ?2,"
            " filled_quantity = COALESCE(?3, filled_quantity),"
            " average_price = COALESCE(?4, average_price),"
            " fee = COALESCE(?5, fee),"
            " fee_currency = COALESCE(?6, fee_currency)"
            " WHERE seq = (SELECT MAX(seq) FROM run_order WHERE client_order_id = ?1)");
    st.bind(1, u.client_order_id);
    st.bind(2, u.state);
    bind_optional(st, 3, u.filled_quantity);
    bind_optional(st, 4, u.average_price);
    bind_optional(st, 5, u.fee);
    bind_optional(st, 6, u.fee_currency);
    return run(st);
  });
}

Status<StoreError> Store::finish_run(std::int64_t run_id, std::string_view outcome,
                                     const std::optional<std::string>& detail,
                                     const std::optional<std::string>& artifact_hash,
                                     TimePoint now) {
  const std::string at = timestamp_text(now);
  return in_write_transaction(db_, [&]() -> Status<StoreError> {
    // A hash already set by set_run_artifact is kept; the one given here only fills a gap.
    // `detail` is different: an absent one clears the stored text.
    Stmt st(db_,
            "UPDATE run_history SET outcome = ?2, detail = ?3, finished_at = ?4,"
            " artifact_hash = COALESCE(artifact_hash, ?5) WHERE id = ?1");
    st.bind(1, run_id);
    st.bind(2, outcome);
    bind_optional(st, 3, detail);
    st.bind(4, at);
    bind_optional(st, 5, artifact_hash);
    return run(st);
  });
}

// finished_at is left NULL, as the real end is unknown, but the outcome is now set, so a second
// call passes over these rows. A run still in progress matches as well, so call this before
// begin_run and while no other engine is working. Order rows are not touched.
Result<std::size_t, StoreError> Store::close_interrupted_runs() {
  std::size_t changed = 0;
  auto written = in_write_transaction(db_, [&]() -> Status<StoreError> {
    Stmt st(db_,
            "UPDATE run_history SET outcome = ?1, detail = ?2"
            " WHERE finished_at IS NULL AND outcome IS NULL");
    st.bind(1, kRunInterrupted);
    st.bind(2, kRunInterruptedDetail);
    if (auto r = run(st); !r) return r;
    // Counts the rows of the UPDATE just finished, so it is read before another statement changes
    // the count.
    changed = static_cast<std::size_t>(sqlite3_changes(db_));
    return {};
  });
  if (!written) return fail(written.error());
  return changed;
}

// Newest run first, each with its orders in the order they were added. Runs and orders are read by
// separate queries, so use read_snapshot around the call when both must show the same moment.
Result<std::vector<RunRecord>, StoreError> Store::run_history(std::size_t limit) const {
  std::vector<RunRecord> out;
  {
    Stmt st(db_,
            "SELECT id, trigger, started_at, finished_at, artifact_hash, effective_from, outcome,"
            " detail FROM run_history ORDER BY id DESC LIMIT ?1");
    // A limit of 0 gives no runs. A limit beyond the signed range, such as the largest size_t,
    // turns into -1, which SQLite takes as no limit.
    st.bind(1, static_cast<std::int64_t>(limit));
    while (true) {
      auto r = st.step();
      if (!r) return fail(r.error());
      if (!*r) break;
      RunRecord rec;
      rec.id = st.column_int64(0);
      rec.trigger = st.column_text(1);
      rec.started_at = st.column_text(2);
      rec.finished_at = column_optional(st, 3);
      rec.artifact_hash = column_optional(st, 4);
      rec.effective_from = column_optional(st, 5);
      rec.outcome = column_optional(st, 6);
      rec.detail = column_optional(st, 7);
      out.push_back(std::move(rec));
    }
  }
  for (RunRecord& rec : out) {
    Stmt st(db_, "SELECT " KELVRO_ORDER_COLUMNS " FROM run_order WHERE run_id = ?1 ORDER BY seq");
    st.bind(1, rec.id);
    while (true) {
      auto r = st.step();
      if (!r) return fail(r.error());
      if (!*r) break;
      rec.orders.push_back(read_order(st, 0));
    }
  }
  return out;
}

Result<std::vector<RunOrderRecord>, StoreError> Store::open_run_orders() const {
  // Looks across all runs, so orders left by an interrupted run are found too. The listed states
  // are the ones treated as still open; a new state for an unfinished order has to be added here,
  // or such orders would be passed over.
  Stmt st(db_, "SELECT " KELVRO_ORDER_COLUMNS
               " FROM run_order WHERE state IN ('sent', 'live', 'partially_filled', 'unknown')"
               " ORDER BY seq");
  std::vector<RunOrderRecord> out;
  while (true) {
    auto r = st.step();
    if (!r) return fail(r.error());
    if (!*r) break;
    out.push_back(read_order(st, 0));
  }
  return out;
}

}  // namespace kelvro_core
