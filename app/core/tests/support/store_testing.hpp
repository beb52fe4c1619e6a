// Helpers for the journal tests: the shared temporary directory, raw SQLite access to
// prepare or inspect files, byte snapshots, and fixed hashes and times.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/src/decimal.hpp"
#include "base/src/time.hpp"
#include "brokers/src/lib.hpp"
#include "testing/src/temp_dir.hpp"

namespace store_testing {

namespace fs = std::filesystem;

using kelvro_testing::TempDir;

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs SQL on a file through a separate raw connection (setup and checks
// that must not go through the store). Returns SQLite's error text, "" on
// success.
inline std::string raw_exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  std::string err;
  if (rc != SQLITE_OK) {
    err = db ? sqlite3_errmsg(db) : "open failed";
  } else {
    sqlite3_busy_timeout(db, 10000);  // another connection may be reading
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      err = msg ? msg : "exec failed";
    }
    sqlite3_free(msg);
  }
  sqlite3_close(db);
  return err;
}

// Rows of a query as text cells (NULL as "<null>"), through a raw read-only
// connection.
inline std::vector<std::vector<std::string>> raw_query(const fs::path& file,
                                                       const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("raw_query: cannot open " + file.string());
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string e = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("raw_query: " + e);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.push_back(t ? std::string(reinterpret_cast<const char*>(t),
                                    static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                      : "<null>");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

inline std::string raw_scalar(const fs::path& file, const std::string& sql) {
  auto rows = raw_query(file, sql);
  return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

// Another connection that holds the write lock of `file` for a while: the
// constructor begins a write transaction and runs `sql` in it before it
// returns, then a thread commits after `hold`. `error()` waits for the
// commit and gives SQLite's error text ("" on success).
class WriteLockHolder {
 public:
  WriteLockHolder(const fs::path& file, const std::string& sql, std::chrono::milliseconds hold) {
    if (sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error_ = "open failed";
      return;
    }
    // The commit waits for readers that still hold the file.
    sqlite3_busy_timeout(db_, 10000);
    if (!step("BEGIN IMMEDIATE") || !step(sql)) return;
    thread_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      step("COMMIT");
    });
  }
  ~WriteLockHolder() {
    finish();
    sqlite3_close(db_);
  }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;
  std::string error() {
    finish();
    return error_;
  }

 private:
  bool step(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      error_ = msg ? msg : "exec failed";
      sqlite3_free(msg);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    return true;
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  sqlite3* db_ = nullptr;
  std::string error_;
  std::thread thread_;
};

// "sha256:" followed by 64 hex digits made from a small number.
inline std::string hash_of(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", n);
  std::string h = "sha256:";
  for (int i = 0; i < 8; ++i) h += buf;
  return h;
}

inline kelvro_base::CalendarDate date(int y, unsigned m, unsigned d) {
  return kelvro_base::CalendarDate::from_ymd(y, m, d);
}

inline std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, int h = 0,
                                                int mi = 0, int s = 0) {
  return date(y, m, d).midnight() + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

inline kelvro_brokers::OrderIntent intent(const std::string& symbol, const std::string& weight) {
  return kelvro_brokers::OrderIntent{symbol, kelvro_base::Decimal::parse(weight).value()};
}

// Runs `body` in a child process and returns what it wrote to its result
// (an empty text means success). With `unprivileged`, a root test run
// first drops to the "nobody" user so file permissions apply; a result that
// starts with "skip:" means the environment cannot run the check.
inline std::string in_child(const std::function<std::string()>& body, bool unprivileged) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (unprivileged && ::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) out = "skip: cannot drop privileges";
    }
    if (out.empty()) out = body();
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result += " (child ended abnormally)";
  }
  return result;
}

}  // namespace store_testing
