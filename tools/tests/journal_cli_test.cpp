// kelvro-cli journal status|rows|export, run as a program on real journals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/core/src/store.hpp"
#include "app/core/tests/support/store_testing.hpp"
#include "base/src/json.hpp"
#include "testing/src/process.hpp"

namespace {

using kelvro_core::Store;
using namespace store_testing;

// Result of one kelvro-cli run. The two streams are kept apart because the tests check which of
// them carries an error: status reports failures as JSON on stdout, while rows, export and history
// write them to stderr.
struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Falls back to the current directory when KELVRO_BUILD_DIR is not set.
std::string cli_path() {
  const char* build = std::getenv("KELVRO_BUILD_DIR");
  return std::string(build ? build : ".") + "/tools/kelvro-cli";
}

// Puts the binary and the word "journal" in front, so the tests pass only the verb and its
// arguments. An empty list runs the bare "journal" command.
CliRun run_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {cli_path(), "journal"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = kelvro_testing::run_process(argv);
  return CliRun{p.exit_code, std::move(p.out), std::move(p.err)};
}

// Gives each test its own directory and a path in it. The file does not exist until a test opens a
// Store on it, which lets UsageErrors check that nothing was created.
class JournalCli : public ::testing::Test {
 protected:
  // dir must come before file, whose initialiser uses it.
  TempDir dir;
  fs::path file = dir / "kelvro.db";

  CliRun cli(std::vector<std::string> args) { return run_cli(args); }

  // A journal with one executed run, one aborted run, one pending run, two
  // strategy anchors and a bound account.
  void populate() {
    auto s = Store::open(file);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->put_account_masked({"100200", "okx", "1002**", "okx-api-key"}));
    // The weight 0.60 keeps its trailing zero so that the rows and export tests can show that
    // weights are printed as written and not normalised.
    ASSERT_TRUE(s->commit_intent(hash_of(1), date(2026, 5, 4),
                                 {intent("AAPL", "0.60"), intent("MSFT", "0.4")},
                                 at(2026, 5, 4, 13, 0, 1)));
    ASSERT_TRUE(s->append_reconciled(hash_of(1), at(2026, 5, 4, 13, 2, 0)));
    // Anchors are set in the order us-growth, dividend. The later call also decides the
    // journal-wide chain_anchor, which is why status expects hash_of(9) there. Swapping the two
    // calls changes the expected output.
    ASSERT_TRUE(s->set_strategy_chain_anchor("us-growth", hash_of(1)));
    ASSERT_TRUE(s->commit_intent(hash_of(2), date(2026, 5, 11), {intent("NVDA", "1")},
                                 at(2026, 5, 11, 13, 0, 0)));
    // The reason holds quotes, commas and a line break, which forces the CSV export to quote the
    // field and double the quotes. An abort adds no row to the intent log, so the next intent gets
    // seq 4 and not 5.
    ASSERT_TRUE(s->abort_intent(hash_of(2),
                                "주문 전부 거부(접수 0건): NVDA: \"51008\", 잔고 부족\n재시도",
                                at(2026, 5, 11, 13, 0, 30))
                    .value());
    ASSERT_TRUE(s->set_strategy_chain_anchor("dividend", hash_of(9)));
    // This intent is neither reconciled nor aborted, so it is the one pending run. The symbol
    // starts with "=" to exercise the export's handling of cells that a spreadsheet would read as
    // a formula.
    ASSERT_TRUE(s->commit_intent(hash_of(3), date(2026, 5, 12), {intent("=CMD", "0.5")},
                                 at(2026, 5, 12, 13, 0, 0)));
    // No intent exists for this hash. The call still succeeds, and the expected outputs of status,
    // rows and export show no trace of it.
    ASSERT_TRUE(s->abort_intent(hash_of(7), "nothing", at(2026, 5, 12)).has_value());
  }
};

TEST_F(JournalCli, StatusOfAPopulatedJournal) {
  populate();
  auto r = cli({"status", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the reconciled run counts as executed, so the date is 2026-05-04 although later intents
  // exist. Strategy anchors come out sorted by name, not in the order they were set.
  EXPECT_EQ(r.out, "{\"ok\":true,\"schema_version\":5,\"pending\":[\"" + hash_of(3) +
                       "\"],\"last_executed_effective_from\":\"2026-05-04\",\"chain_anchor\":\"" +
                       hash_of(9) + "\",\"strategy_anchors\":{\"dividend\":\"" + hash_of(9) +
                       "\",\"us-growth\":\"" + hash_of(1) +
                       "\"},\"accounts\":[{\"account_id\":\"100200\",\"broker\":\"okx\","
                       "\"masked_label\":\"1002**\",\"keyring_ref\":\"okx-api-key\"}]}\n");
}

TEST_F(JournalCli, StatusAppliesPendingMigrations) {
  // Builds a journal with just the first built-in migration. The version 5 in the output shows
  // that status upgraded the file before reading it, and an empty journal reports null for the
  // date and the anchor.
  ASSERT_TRUE(Store::open_with_migrations(file, {kelvro_core::builtin_migrations()[0]}));
  auto r = cli({"status", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\"ok\":true,\"schema_version\":5,\"pending\":[],\"last_executed_effective_from\":null,"
      "\"chain_anchor\":null,\"strategy_anchors\":{},\"accounts\":[]}\n");
}

TEST_F(JournalCli, StatusReportsStoreErrorsAndLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::string setup_sql;
    std::string error;
  };
  // Version 6 is one above the newest supported schema. The bad date belongs to an intent that
  // also has a RECONCILED row, so status has to read it as the last executed date.
  const Case cases[] = {
      {"too-new", "UPDATE schema_meta SET version = 6",
       "스키마 버전 6이 지원 범위(5)보다 높음 — 다운그레이드/재생성 금지, 기동 중단 (D1)"},
      {"bad-date",
       "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, committed_at)"
       " VALUES ('h','2026/05/01','INTENT','[]','t'), ('h','','RECONCILED','[]','t')",
       "저장소 레코드 손상: 날짜 형식 오류: 2026/05/01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    fs::path f = d / "j.db";
    ASSERT_TRUE(Store::open(f));
    ASSERT_EQ(raw_exec(f, c.setup_sql), "");
    // The bytes are taken after the damage is done, so the later comparison proves that a failing
    // status neither migrates nor repairs the file.
    const std::string before = read_bytes(f);
    auto r = cli({"status", f.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"" + c.error + "\"}\n");
    EXPECT_EQ(read_bytes(f), before);
  }

  // Not a journal at all.
  fs::path junk = dir / "junk.db";
  write_bytes(junk, std::string(600, 'j'));
  auto r = cli({"status", junk.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"SQLite 오류: file is not a database\"}\n");
  EXPECT_EQ(read_bytes(junk), std::string(600, 'j'));

  // A missing file is reported, not created.
  auto missing = cli({"status", (dir / "nope.db").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out,
            "{\"ok\":false,\"error\":\"파일이 없습니다: " + (dir / "nope.db").string() + "\"}\n");
  EXPECT_FALSE(fs::exists(dir / "nope.db"));
}

// FILE is a plain path: a "file:" name is a relative file of that name, so
// it cannot reach (or create) a journal elsewhere, and SQLite options such
// as nolock=1 cannot be passed in with it.
TEST_F(JournalCli, FileNamesThatLookLikeUrisAreMissingFiles) {
  populate();
  const std::string before = read_bytes(file);
  // The names cover a missing target, the existing journal, and both with SQLite URI options. If
  // URIs were honoured, the second and third would open the real journal and the last would create
  // a file.
  const std::vector<std::string> names = {
      "file:" + (dir / "missing.db").string(),
      "file:" + file.string(),
      "file:" + file.string() + "?nolock=1",
      "file:" + (dir / "missing.db").string() + "?mode=rwc",
  };
  for (const auto& verb : {"status", "rows"}) {
    for (const auto& name : names) {
      SCOPED_TRACE(std::string(verb) + " " + name);
      auto r = cli({verb, name});
      EXPECT_EQ(r.exit_code, 1);
      if (std::string(verb) == "status") {
        EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"파일이 없습니다: " + name + "\"}\n");
      } else {
        EXPECT_EQ(r.err, "파일이 없습니다: " + name + "\n");
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
  // Taken as a plain path, such a name starts with a directory called "file:" under the current
  // directory, so that must not have appeared either.
  EXPECT_FALSE(fs::exists("file:"));
  EXPECT_EQ(read_bytes(file), before);
}

// While cycles write, every status shows one state of the journal: the
// executed date, the chain anchors and the account label of one and the
// same run, never parts of two.
TEST_F(JournalCli, StatusIsNeverTornByAConcurrentWrite) {
  ASSERT_TRUE(Store::open(file));
  // Run n: its date, hash and label all name n; dates grow with n.
  auto date_of = [](int n) {
    char buf[32];
    // A year is counted as 12 months of 28 days, 336 in all, so every n gives a valid date and a
    // larger n a later one. For n = 365 the year is 2000 + 1, the month 1 + 29 / 28 = 2 and the
    // day 1 + 1 = 2, giving 2001-02-02.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", 2000 + n / 336, 1 + n % 336 / 28, 1 + n % 28);
    return std::string(buf);
  };
  std::atomic<bool> stop{false};
  // Written only by the writer thread and read here only after join, so it needs no lock; stop is
  // atomic because both threads use it at the same time.
  std::string writer_error;
  std::thread writer([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
      writer_error = "open failed";
      return;
    }
    // Waits up to 10 seconds for a lock held by a status process instead of failing at once with a
    // busy error.
    sqlite3_busy_timeout(db, 10000);
    // Skips the syncs to disk, so commits are quick and more of them fall between and during the
    // reads.
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    for (int n = 1; !stop && writer_error.empty(); ++n) {
      const std::string h = "'" + hash_of(n) + "'";
      // All four statements commit in one transaction, so a reader with a single snapshot sees run
      // n in full or not at all. The INTENT and RECONCILED rows share a hash, which keeps the
      // pending list empty in every committed state.
      const std::string sql =
          "BEGIN IMMEDIATE;"
          "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json,"
          " committed_at) VALUES (" +
          h + ", '" + date_of(n) + "', 'INTENT', '[]', 't'), (" + h +
          ", '', 'RECONCILED', '[]', 't');"
          "INSERT OR REPLACE INTO strategy_chain_anchor VALUES ('growth', " +
          h +
          ");"
          "INSERT OR REPLACE INTO chain_anchor VALUES (1, " +
          h +
          ");"
          "INSERT OR REPLACE INTO account_masked VALUES ('100', 'okx', 'run " +
          std::to_string(n) + "', 'k');COMMIT;";
      char* msg = nullptr;
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        writer_error = msg ? msg : "exec failed";
      }
      // On success msg is still null, which sqlite3_free accepts.
      sqlite3_free(msg);
    }
    sqlite3_close(db);
  });
  int torn = 0;
  int seen = 0;
  for (int i = 0; i < 60; ++i) {
    auto r = cli({"status", file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto j = kelvro_base::parse_json(r.out);
    ASSERT_TRUE(j) << r.out;
    // The writer may not have committed its first run yet. Such reads are not counted, and the
    // check on seen below makes sure that the test did compare something.
    if ((*j)["chain_anchor"].is_null()) continue;
    ++seen;
    const std::string anchor = (*j)["chain_anchor"].get<std::string>();
    // The run number is read back from eight hex digits starting at index 7, so 0000001d gives 29.
    // Changing the layout of hash_of breaks this, and the next assertion would catch it.
    const int n = std::stoi(anchor.substr(7, 8), nullptr, 16);  // see hash_of
    ASSERT_EQ(hash_of(n), anchor);
    // The anchor fixes n, and every other field must then name the same n. A status that read its
    // parts in separate snapshots could pair one run's anchor with the next run's date or label.
    const bool whole = (*j)["pending"].empty() && (*j)["strategy_anchors"]["growth"] == anchor &&
                       (*j)["last_executed_effective_from"] == date_of(n) &&
                       (*j)["accounts"][0]["masked_label"] == "run " + std::to_string(n);
    if (!whole) {
      ++torn;
      ADD_FAILURE() << "torn view: " << r.out;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_GT(seen, 0);
  EXPECT_EQ(torn, 0);
}

TEST_F(JournalCli, RowsPrintsEveryLogRowAsStored) {
  populate();
  auto r = cli({"rows", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // One JSON object per line, in seq order. targets_json stays an escaped string and is not
  // expanded into an array, and the RECONCILED row keeps its empty date and "[]". The abort of the
  // second run does not appear, since it is not a log row.
  EXPECT_EQ(r.out,
            "{\"seq\":1,\"artifact_hash\":\"" + hash_of(1) +
                "\",\"effective_from\":\"2026-05-04\",\"event\":\"INTENT\",\"targets_json\":"
                "\"[{\\\"symbol\\\":\\\"AAPL\\\",\\\"target_weight\\\":\\\"0.60\\\"},"
                "{\\\"symbol\\\":\\\"MSFT\\\",\\\"target_weight\\\":\\\"0.4\\\"}]\","
                "\"committed_at\":\"2026-05-04T13:00:01Z\"}\n"
                "{\"seq\":2,\"artifact_hash\":\"" +
                hash_of(1) +
                "\",\"effective_from\":\"\",\"event\":\"RECONCILED\",\"targets_json\":\"[]\","
                "\"committed_at\":\"2026-05-04T13:02:00Z\"}\n"
                "{\"seq\":3,\"artifact_hash\":\"" +
                hash_of(2) +
                "\",\"effective_from\":\"2026-05-11\",\"event\":\"INTENT\",\"targets_json\":"
                "\"[{\\\"symbol\\\":\\\"NVDA\\\",\\\"target_weight\\\":\\\"1\\\"}]\","
                "\"committed_at\":\"2026-05-11T13:00:00Z\"}\n"
                "{\"seq\":4,\"artifact_hash\":\"" +
                hash_of(3) +
                "\",\"effective_from\":\"2026-05-12\",\"event\":\"INTENT\",\"targets_json\":"
                "\"[{\\\"symbol\\\":\\\"=CMD\\\",\\\"target_weight\\\":\\\"0.5\\\"}]\","
                "\"committed_at\":\"2026-05-12T13:00:00Z\"}\n");

  // An empty journal prints nothing.
  TempDir d;
  ASSERT_TRUE(Store::open(d / "e.db"));
  auto empty = cli({"rows", (d / "e.db").string()});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
}

TEST_F(JournalCli, ExportCsvHoldsTheWholeHistoryInTimeOrder) {
  populate();
  auto r = cli({"export", "--csv", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string h1 = hash_of(1), h2 = hash_of(2), h3 = hash_of(3);
  // An intent gives one line per target, so seq 1 appears twice. The ABORT line carries the seq of
  // its intent, 3, and its own time, which places it before intent 4. "=CMD" comes out as "'=CMD"
  // so that a spreadsheet takes it as text. Lines end in CRLF, while the line break inside the
  // quoted reason stays a bare LF.
  EXPECT_EQ(r.out,
            "event,log_seq,time,artifact_hash,effective_from,symbol,target_weight,reason\r\n"
            "INTENT,1,2026-05-04T13:00:01Z," +
                h1 +
                ",2026-05-04,AAPL,0.60,\r\n"
                "INTENT,1,2026-05-04T13:00:01Z," +
                h1 +
                ",2026-05-04,MSFT,0.4,\r\n"
                "RECONCILED,2,2026-05-04T13:02:00Z," +
                h1 +
                ",,,,\r\n"
                "INTENT,3,2026-05-11T13:00:00Z," +
                h2 +
                ",2026-05-11,NVDA,1,\r\n"
                "ABORT,3,2026-05-11T13:00:30Z," +
                h2 +
                ",,,,"
                "\"주문 전부 거부(접수 0건): NVDA: \"\"51008\"\", 잔고 부족\n재시도\"\r\n"
                "INTENT,4,2026-05-12T13:00:00Z," +
                h3 + ",2026-05-12,'=CMD,0.5,\r\n");
}

TEST_F(JournalCli, ExportWithDamagedTargetsFailsWithoutPartialOutput) {
  ASSERT_TRUE(Store::open(file));
  // The first row is valid with no targets; the second has its weight as a JSON number where a
  // string is required. The good row must not be printed before the bad one is found, so stdout
  // has to stay empty.
  ASSERT_EQ(raw_exec(file,
                     "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json,"
                     " committed_at) VALUES ('h','2026-05-01','INTENT','[]','t'),"
                     " ('g','2026-05-01','INTENT','[{\"symbol\":\"A\",\"target_weight\":1}]','t')"),
            "");
  auto r = cli({"export", "--csv", file.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after it open.
  EXPECT_EQ(r.err.rfind("의도 로그 JSON 파싱 실패: ", 0), 0u) << r.err;
}

TEST_F(JournalCli, UsageErrors) {
  // In order: no verb, no file, export without --csv, one file too many, and an unknown verb.
  // Usage errors exit with 2, whereas a journal that cannot be read exits with 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"status"},
                                                                {"export", file.string()},
                                                                {"rows", "a", "b"},
                                                                {"drop", file.string()}}) {
    auto r = cli(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: kelvro-cli journal"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(file));
}

// ---- history

TEST_F(JournalCli, HistoryPrintsTheRecordedRunsAsJsonOrCsv) {
  {
    // The block closes this Store before the program opens the same file.
    auto s = Store::open(file);
    ASSERT_TRUE(s);
    auto idle = s->begin_run("auto", at(2026, 5, 4, 13, 0, 0));
    // A run without artifact, detail or orders, to show how missing values are printed: null and
    // an empty list in JSON, empty cells in CSV.
    ASSERT_TRUE(s->finish_run(*idle, "idle", std::nullopt, std::nullopt, at(2026, 5, 4, 13, 0, 1)));
    auto run = s->begin_run("cli", at(2026, 5, 5, 9, 0, 0));
    ASSERT_TRUE(s->set_run_artifact(*run, hash_of(1), date(2026, 5, 5)));
    kelvro_core::RunOrderRecord o;
    o.side = "buy";
    o.symbol = "AAPL";
    o.inst_id = "XAAPL-USDT";
    o.client_order_id = "qz01";
    o.quantity = "2.5";
    ASSERT_TRUE(s->add_run_order(*run, o));
    // The update finds its order by client_order_id, so "qz01" must match the record added above.
    ASSERT_TRUE(s->update_run_order({"qz01", "filled", std::string("2.5"), std::string("200"),
                                     std::string("-0.0025"), std::string("XAAPL")}));
    ASSERT_TRUE(s->finish_run(*run, "executed", std::string("=done"), std::nullopt,
                              at(2026, 5, 5, 9, 0, 3)));
  }
  const std::string newest =
      "{\"id\":2,\"trigger\":\"cli\",\"started_at\":\"2026-05-05T09:00:00Z\","
      "\"finished_at\":\"2026-05-05T09:00:03Z\",\"artifact_hash\":\"" + hash_of(1) +
      "\",\"effective_from\":\"2026-05-05\",\"outcome\":\"executed\",\"detail\":\"=done\","
      "\"orders\":[{\"side\":\"buy\",\"symbol\":\"AAPL\",\"inst_id\":\"XAAPL-USDT\","
      "\"client_order_id\":\"qz01\",\"quantity\":\"2.5\",\"filled_quantity\":\"2.5\","
      "\"average_price\":\"200\",\"fee\":\"-0.0025\",\"fee_currency\":\"XAAPL\","
      "\"state\":\"filled\"}]}";
  const std::string older =
      "{\"id\":1,\"trigger\":\"auto\",\"started_at\":\"2026-05-04T13:00:00Z\","
      "\"finished_at\":\"2026-05-04T13:00:01Z\",\"artifact_hash\":null,"
      "\"effective_from\":null,\"outcome\":\"idle\",\"detail\":null,\"orders\":[]}";

  auto all = cli({"history", file.string()});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  // Runs are listed newest first, so id 2 precedes id 1, and a limit of 1 keeps the newest.
  EXPECT_EQ(all.out, "{\"runs\":[" + newest + "," + older + "]}\n");

  auto one = cli({"history", file.string(), "--limit", "1"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "{\"runs\":[" + newest + "]}\n");

  auto csv = cli({"history", "--csv", file.string()});
  EXPECT_EQ(csv.exit_code, 0) << csv.err;
  // The run without orders still gets a line, with its order columns empty. The detail "=done"
  // gains a leading apostrophe here but not in the JSON, while the negative fee stays a plain
  // number.
  EXPECT_EQ(csv.out,
            "run_id,trigger,started_at,finished_at,artifact_hash,effective_from,outcome,detail,"
            "side,symbol,inst_id,client_order_id,quantity,filled_quantity,average_price,fee,"
            "fee_currency,state\r\n"
            "2,cli,2026-05-05T09:00:00Z,2026-05-05T09:00:03Z," + hash_of(1) +
            ",2026-05-05,executed,'=done,buy,AAPL,XAAPL-USDT,qz01,2.5,2.5,200,-0.0025,XAAPL,"
            "filled\r\n"
            "1,auto,2026-05-04T13:00:00Z,2026-05-04T13:00:01Z,,,idle,,,,,,,,,,,\r\n");
}

TEST_F(JournalCli, HistoryRefusesABadLimitAndAMissingFile) {
  ASSERT_TRUE(Store::open(file));
  // 0 and 501 lie just outside the accepted range of 1 to 500; the others cover a negative number,
  // text and a far larger value. The file exists, so the limit alone causes the refusal.
  for (const char* bad : {"0", "501", "-3", "abc", "99999"}) {
    SCOPED_TRACE(bad);
    auto r = cli({"history", file.string(), "--limit", bad});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "실행 기록 개수(limit)는 1부터 500 사이의 정수여야 합니다\n");
  }
  auto none = cli({"history"});
  EXPECT_EQ(none.exit_code, 2);
  auto missing = cli({"history", (dir / "nope.db").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_FALSE(fs::exists(dir / "nope.db"));
  auto empty = cli({"history", file.string()});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "{\"runs\":[]}\n");
}

}  // namespace
