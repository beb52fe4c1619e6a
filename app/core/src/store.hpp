// The execution journal: one SQLite file per exchange account that records
// intents, aborts, reconciliations, chain anchors and the bound account.
//
// Every write is one transaction ("BEGIN IMMEDIATE" .. "COMMIT"); on any
// failure inside it the transaction is rolled back and the first error is
// returned, so the log is never half-written. The write lock is taken when
// the transaction begins, before anything is read: a read-then-write
// transaction that only asked for the lock at its first write would be
// refused at once ("database is locked", without waiting) while another
// connection writes. Rows of intent_log and intent_abort are only ever
// added. No code path here deletes, moves, renames or recreates a journal
// file.
//
// Journal paths are plain file paths. SQLite URI names are never used: a
// path that begins with "file:" is a relative file of that name, so options
// such as nolock=1 or mode=memory cannot ride in on a path. The journal and
// the files SQLite keeps beside it are readable by their owner only: they
// hold the account id and the whole trading history.
//
// Artifact hashes cross this boundary as their display text
// ("sha256:" + 64 lower-case hex digits); the store keeps them as given.
//
// Timestamps passed as `now` are written as RFC 3339 UTC text:
// "YYYY-MM-DDTHH:MM:SSZ" when the time has no sub-second part, otherwise
// with six fraction digits ("YYYY-MM-DDTHH:MM:SS.ffffffZ").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/src/result.hpp"
#include "base/src/time.hpp"
#include "brokers/src/lib.hpp"

struct sqlite3;

namespace kelvro_core {

using kelvro_base::Result;
using kelvro_base::Status;

// The journal's stored form of a run's targets (intent_log.targets_json): a
// compact JSON array of {"symbol","target_weight"} objects, weights as
// strings with their own scale.
std::string intents_to_json(const std::vector<kelvro_brokers::OrderIntent>& intents);
// Reads that form back: keys in any order, unknown keys ignored; a missing or
// repeated key, or a weight that is not a decimal string, is an error whose
// text names the field.
Result<std::vector<kelvro_brokers::OrderIntent>, std::string> intents_from_json(
    std::string_view text);

// Creates the directory that holds the journals, and whichever of its
// parents are missing, each with mode 0700 whatever the umask. A directory
// that already exists keeps its mode. Returns the first failure.
std::error_code create_data_directory(const std::filesystem::path& dir);

// The error of every journal operation. `display()` gives the fixed Korean
// text shown to the user.
struct StoreError {
  enum class Kind {
    // A SQLite failure; `message` is SQLite's own text, `sqlite_code` its
    // extended result code. Also the "no rows" failure of an operation that
    // expects a row (message "Query returned no rows", code SQLITE_DONE).
    Sqlite,
    // schema_meta holds a version newer than this program knows:
    // `found`, `supported`.
    SchemaTooNew,
    // A migration failed and was rolled back: `version`, `message` = the
    // SQLite error text.
    Migration,
    // An active intent already exists for the hash: `message` = the hash.
    DuplicateIntent,
    // A stored record is unusable: `message` = the detail text.
    Corrupt,
    // The journal's history cannot be tied to the account (no payload).
    AccountUnresolved,
    // Stored targets JSON does not parse: `message` = the JSON error.
    IntentJson,
    // Another engine (in this or another process) holds the journal's engine
    // lock: `message` = the journal path.
    EngineBusy,
    // The engine lock file could not be opened or locked: `message` = the
    // operating system's error text, `path` = the lock file.
    EngineLock,
  };

  Kind kind = Kind::Sqlite;
  std::string message;
  int sqlite_code = 0;         // Sqlite
  std::int64_t found = 0;      // SchemaTooNew
  std::int64_t supported = 0;  // SchemaTooNew
  std::int64_t version = 0;    // Migration
  std::string path;            // EngineLock

  // Texts:
  //   Sqlite            "SQLite 오류: {message}"
  //   SchemaTooNew      "스키마 버전 {found}이 지원 범위({supported})보다 높음 —
  //   다운그레이드/재생성 금지, 기동 중단 (D1)" Migration         "마이그레이션 v{version} 실패 —
  //   롤백 후 기동 중단 (데이터 보존): {message}" DuplicateIntent   "같은 아티팩트
  //   해시({message})의 실행 의도가 이미 존재함 — append-only (D4·S5)" Corrupt           "저장소
  //   레코드 손상: {message}" AccountUnresolved "기존 실행 기록의 계좌를 확정할 수 없습니다 —
  //   데이터 보존 후 계좌 기록 확인이 필요합니다" IntentJson        "의도 로그 JSON 파싱 실패:
  //   {message}" EngineBusy        "다른 실행 엔진이 이미 이 실행 기록을 사용 중입니다 — 동시 실행
  //   거부 (데이터 보존): {message}" EngineLock        "실행 기록 잠금 실패({path}): {message}"
  std::string display() const;

  static StoreError sqlite(int code, std::string message);
  static StoreError no_rows();  // Sqlite, "Query returned no rows"
  static StoreError schema_too_new(std::int64_t found, std::int64_t supported);
  static StoreError migration(std::int64_t version, std::string error_text);
  static StoreError duplicate_intent(std::string hash);
  static StoreError corrupt(std::string detail);
  static StoreError account_unresolved();
  static StoreError intent_json(std::string json_error);
  static StoreError engine_busy(std::string journal_path);
  static StoreError engine_lock(std::string lock_path, std::string os_error);
};

// Detail texts used with Corrupt.
std::string corrupt_date_detail(std::string_view stored_text);  // "날짜 형식 오류: {stored_text}"
inline constexpr const char* kEmptyAccountDetail = "검증된 계좌 식별자가 비어 있습니다";

// One migration step: applied once per file, in its own transaction.
struct Migration {
  std::int64_t version = 0;
  std::string sql;  // a batch of statements
};

// The built-in list: versions 1 to 5.
const std::vector<Migration>& builtin_migrations();
inline constexpr std::int64_t kSchemaVersion = 5;

// One row of intent_log, as stored.
struct IntentRow {
  std::int64_t seq = 0;
  std::string artifact_hash;
  std::string effective_from;  // "%Y-%m-%d" for intents, "" for reconciliations
  std::string event;           // "INTENT" or "RECONCILED"
  std::string targets_json;    // "[]" for reconciliations
  std::string committed_at;
  friend bool operator==(const IntentRow&, const IntentRow&) = default;
};

// The targets an account is measured against (see Store::targets_in_force).
struct TargetsInForce {
  std::string artifact_hash;
  std::vector<kelvro_brokers::OrderIntent> targets;  // stored order, zero weights kept
  bool unconfirmed = false;                          // the run is pending, not yet reconciled
  friend bool operator==(const TargetsInForce&, const TargetsInForce&) = default;
};

// One row of intent_abort, as stored.
struct AbortRow {
  std::int64_t seq = 0;
  std::int64_t intent_seq = 0;
  std::string artifact_hash;
  std::string reason;
  std::string aborted_at;
  friend bool operator==(const AbortRow&, const AbortRow&) = default;
};

// The exchange account a journal belongs to. Two records denote the same
// account when account_id and broker are equal byte for byte.
struct AccountMasked {
  std::string account_id;
  std::string broker;
  std::string masked_label;
  std::string keyring_ref;
  bool same_account(const AccountMasked& other) const {
    return account_id == other.account_id && broker == other.broker;
  }
  friend bool operator==(const AccountMasked&, const AccountMasked&) = default;
};

// The state the journal gives an order before the exchange has said
// anything about it; "rejected" and "unknown" are the placement's own ends
// (refused, or no telling whether it was taken); "not_found" the exchange
// not knowing the client order id. Everything else is the exchange's own
// word (live, partially_filled, filled, canceled, ...).
inline constexpr std::string_view kOrderSent = "sent";
inline constexpr std::string_view kOrderRejected = "rejected";
inline constexpr std::string_view kOrderUnknown = "unknown";
inline constexpr std::string_view kOrderNotFound = "not_found";
// The outcome given to a run that was open when the engine started: the
// program that ran it stopped before it could say how it ended.
inline constexpr std::string_view kRunInterrupted = "interrupted";
inline constexpr std::string_view kRunInterruptedDetail =
    "실행 도중 프로그램이 종료되어 결과를 기록하지 못했습니다 — 주문 체결은 다음 실행의 대조 "
    "복구에서 채워집니다";

// One order a recorded run sent. Amounts are decimal texts as the exchange
// reports them (the fee with the exchange's sign: negative is charged).
struct RunOrderRecord {
  std::string side;  // "sell" or "buy"
  std::string symbol;
  std::string inst_id;
  std::string client_order_id;
  std::string quantity;  // requested
  std::optional<std::string> filled_quantity;
  std::optional<std::string> average_price;
  std::optional<std::string> fee;
  std::optional<std::string> fee_currency;
  std::string state{kOrderSent};
  friend bool operator==(const RunOrderRecord&, const RunOrderRecord&) = default;
};

// What the exchange said about an order, for update_run_order: absent
// fields keep what is stored.
struct RunOrderUpdate {
  std::string client_order_id;
  std::string state;
  std::optional<std::string> filled_quantity;
  std::optional<std::string> average_price;
  std::optional<std::string> fee;
  std::optional<std::string> fee_currency;
};

// One run as the history shows it. Times are RFC 3339 UTC texts;
// finished_at is absent while the run is open or when it was interrupted.
struct RunRecord {
  std::int64_t id = 0;
  std::string trigger;  // "manual", "auto" or "cli"
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> artifact_hash;
  std::optional<std::string> effective_from;
  std::optional<std::string> outcome;
  std::optional<std::string> detail;
  std::vector<RunOrderRecord> orders;  // in the order they were sent
  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

// One open connection to one journal file. Used by one thread at a time
// (opened without SQLite's connection mutex). Movable, not copyable; the
// connection (and the engine lock, if taken) is released on destruction.
class Store {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using OrderIntent = kelvro_brokers::OrderIntent;

  // open_with_migrations(path, builtin_migrations()).
  static Result<Store, StoreError> open(const std::filesystem::path& path);
  // Opens (creating if missing, mode 0600) the file read-write as a plain
  // path, takes group and other access off an existing journal and its
  // -journal/-wal/-shm files, turns on foreign keys, creates schema_meta if
  // missing and applies every migration newer than the stored version, each
  // in its own write transaction. The version is read again once the write
  // lock is held, so a migration that another connection applied meanwhile
  // is skipped rather than run twice. A stored version above the list's
  // newest fails with SchemaTooNew and touches nothing; a failing migration
  // (including one that cannot get the write lock) is rolled back
  // (Migration) and the earlier ones stay applied.
  static Result<Store, StoreError> open_with_migrations(const std::filesystem::path& path,
                                                        const std::vector<Migration>& migrations);

  // Chooses, opens and binds the journal file of `account`: the account file
  // "{stem}-{sha256 hex of account_id, 0x00, broker}.db" beside base_path,
  // or base_path itself when that older shared file already belongs to
  // exactly this account. Fails with Corrupt(kEmptyAccountDetail) for an
  // empty account_id or broker and with AccountUnresolved when the history
  // cannot be tied to the account. Never deletes, moves or renames a file.
  static Result<Store, StoreError> open_for_account(const std::filesystem::path& base_path,
                                                    const AccountMasked& account);
  // The account file path that open_for_account uses for `account` (no I/O).
  static std::filesystem::path account_file_path(const std::filesystem::path& base_path,
                                                 const AccountMasked& account);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // How long a statement waits for another connection's lock on the file
  // before failing with "database is locked" (set at open to
  // kDefaultBusyTimeout; zero fails at once).
  static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
  void set_busy_timeout(std::chrono::milliseconds timeout);

  // The path this store was opened with.
  const std::filesystem::path& path() const { return path_; }

  // Runs `body` inside one read transaction, so that all the reads it makes
  // see one committed state of the file even while another connection
  // writes (a view of several reads is never torn by a commit between
  // them). Writers wait (busy time-out) until it ends. `body`'s error is
  // returned; the transaction ends either way.
  Status<StoreError> read_snapshot(const std::function<Status<StoreError>()>& body) const;

  // ---- The engine lock ----
  // Only one engine may work on a journal at a time: two engines would
  // recover, trade and reset the same runs behind each other's back. The
  // engine calls this once right after opening its store; the lock is held
  // until the Store is destroyed. It is an exclusive, non-blocking advisory
  // lock (flock) on the file "<journal file>.lock" beside the journal,
  // created if missing (mode 0600) and never removed. A second engine on the
  // same journal, in this process or another, fails at once with EngineBusy;
  // an OS failure with EngineLock; a journal SQLite can only open read-only
  // fails with Sqlite (an engine must be able to write its intents). Calling
  // it again while held is a no-op. Short-lived stores that only read or bind
  // the account don't call it.
  Status<StoreError> lock_for_engine();
  bool holds_engine_lock() const { return engine_locked_; }
  // The lock file path for a journal file.
  static std::filesystem::path engine_lock_path(const std::filesystem::path& journal_file);

  // ---- Schema ----
  // The version stored in schema_meta (0 when it holds no row).
  Result<std::int64_t, StoreError> schema_version() const;

  // ---- Intent log ----
  // True if an active (not aborted) intent row exists for the hash.
  Result<bool, StoreError> has_intent(std::string_view hash) const;
  // Appends an INTENT row. Fails with DuplicateIntent (writing nothing) if
  // the hash already has an active intent; the check and the insert are one
  // write transaction, so no other connection can slip an intent in
  // between.
  Status<StoreError> commit_intent(std::string_view hash, kelvro_base::CalendarDate effective_from,
                                   const std::vector<OrderIntent>& targets, TimePoint now);
  // Aborts the newest active intent of the hash; false (nothing written)
  // when there is none.
  Result<bool, StoreError> abort_intent(std::string_view hash, std::string_view reason,
                                        TimePoint now);
  // Targets of the newest active intent of the hash, in stored order. No
  // such intent: StoreError::no_rows(). Unreadable JSON: IntentJson.
  Result<std::vector<OrderIntent>, StoreError> intent_targets(std::string_view hash) const;
  // Appends a RECONCILED row (no check that an intent exists).
  Status<StoreError> append_reconciled(std::string_view hash, TimePoint now);
  // Hashes with an active intent that are not reconciled, oldest first (one
  // entry per active intent row).
  Result<std::vector<std::string>, StoreError> pending_intents() const;
  // Targets with weight > 0 of the newest active, reconciled intent; empty
  // when there is none.
  Result<std::vector<OrderIntent>, StoreError> last_reconciled_targets() const;
  // The latest effective_from among active, reconciled intents.
  Result<std::optional<kelvro_base::CalendarDate>, StoreError> last_executed_effective_from() const;
  // The targets the holdings should now be compared with: while a run is
  // pending, the newest pending intent's (its orders may already be out and
  // the account is on its way there); otherwise the newest active,
  // reconciled intent's. Zero weights (symbols the run sold out) are kept, so
  // a residue of a sold-out symbol reads as above its target. None before the
  // first run. One statement, so one committed state of the file.
  Result<std::optional<TargetsInForce>, StoreError> targets_in_force() const;
  // Every intent_log row, by seq.
  Result<std::vector<IntentRow>, StoreError> intent_log_rows() const;
  // Every intent_abort row, by seq.
  Result<std::vector<AbortRow>, StoreError> intent_abort_rows() const;
  // The date of rebalance_meta (history of older program versions; never
  // written here).
  Result<std::optional<kelvro_base::CalendarDate>, StoreError> last_rebalance_date() const;

  // ---- Chain anchors ----
  // The single, strategy-less anchor.
  Result<std::optional<std::string>, StoreError> chain_anchor() const;
  // The single anchor, but only while no per-strategy anchor exists.
  Result<std::optional<std::string>, StoreError> unscoped_chain_anchor() const;
  // The strategy's own anchor, else unscoped_chain_anchor().
  Result<std::optional<std::string>, StoreError> chain_anchor_for_strategy(
      std::string_view strategy_id) const;
  // Sets the strategy's anchor and mirrors it into the single anchor, in one
  // transaction.
  Status<StoreError> set_strategy_chain_anchor(std::string_view strategy_id, std::string_view hash);
  // Every per-strategy anchor as (strategy_id, hash), by strategy_id.
  Result<std::vector<std::pair<std::string, std::string>>, StoreError> strategy_chain_anchors()
      const;

  // ---- Accounts ----
  // Inserts or replaces the account's row.
  Status<StoreError> put_account_masked(const AccountMasked& account);
  // Binds the journal to `account`: in one write transaction, fails with
  // AccountUnresolved if any stored account is another one, otherwise
  // inserts or replaces the account's row. Two connections binding
  // different accounts to one file at once cannot both succeed.
  Status<StoreError> bind_account(const AccountMasked& account);
  // Every bound account, by account_id.
  Result<std::vector<AccountMasked>, StoreError> list_accounts() const;

  // ---- Run history ----
  // A run's rows are written as it goes, so a run cut short keeps what was
  // known. Nothing here touches the intent log.
  // Starts a run record; returns its id.
  Result<std::int64_t, StoreError> begin_run(std::string_view trigger, TimePoint now);
  // The artifact the run works on.
  Status<StoreError> set_run_artifact(std::int64_t run_id, std::string_view hash,
                                      std::optional<kelvro_base::CalendarDate> effective_from);
  // Adds an order of the run (written before the order goes out).
  Status<StoreError> add_run_order(std::int64_t run_id, const RunOrderRecord& order);
  // Updates the newest order with this client order id; none: nothing
  // changes.
  Status<StoreError> update_run_order(const RunOrderUpdate& update);
  // Closes the run: outcome, detail, finished_at; the hash only fills an
  // empty one.
  Status<StoreError> finish_run(std::int64_t run_id, std::string_view outcome,
                                const std::optional<std::string>& detail,
                                const std::optional<std::string>& artifact_hash, TimePoint now);
  // Marks every run that was never closed as kRunInterrupted (finished_at
  // stays absent); returns how many. Called when an engine opens the
  // journal, which holds the engine lock, so no such run is still going.
  Result<std::size_t, StoreError> close_interrupted_runs();
  // The newest `limit` runs, newest first, each with its orders.
  Result<std::vector<RunRecord>, StoreError> run_history(std::size_t limit) const;
  // Orders whose end the exchange has not reported yet (sent, live,
  // partially filled, of unknown outcome), oldest first.
  Result<std::vector<RunOrderRecord>, StoreError> open_run_orders() const;

 private:
  Store(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  int lock_fd_ = -1;
  bool engine_locked_ = false;
};

}  // namespace kelvro_core
