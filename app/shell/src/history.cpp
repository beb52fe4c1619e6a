/*
 * Reads the recorded runs from the engine's journal and renders them as JSON for the page or as
 * CSV for a file. Both forms start from the same vector of runs, which is copied out under the
 * handle's lock and formatted after the lock is released. An export reads everything, builds the
 * full text in memory, and only then creates the directory and the file. A write that fails
 * removes the file again, so a returned path stands for a complete export.
 */
#include "app/shell/src/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "app/core/src/engine.hpp"
#include "app/shell/src/run_service.hpp"
#include "base/src/log.hpp"
#include "base/src/time.hpp"

namespace kelvro_shell {

using kelvro_base::fail;
using kelvro_base::OrderedJson;
using kelvro_base::Result;
using kelvro_core::RunOrderRecord;
using kelvro_core::RunRecord;

namespace {

OrderedJson opt(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

std::string or_empty(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// Writes all of `text` to `fd`.
bool write_all(int fd, const std::string& text) {
  // write() may accept only part of the text, so the loop continues from the bytes already taken.
  // A call interrupted by a signal before writing anything is repeated; any other error, or no
  // progress at all, ends in false with errno left for the caller.
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

ShellError export_error(const std::string& what) {
  return ShellError::store("실행 기록 내보내기 실패: " + what);
}

}  // namespace

Result<std::vector<RunRecord>, ShellError> read_run_history(CoreHandle& handle,
                                                            std::size_t limit) {
  // The guard lives until the function returns, which keeps the engine and its store in place for
  // the whole read.
  auto guard = handle.lock();
  if (!guard) return fail(guard.error());
  kelvro_core::KelvroCore* core = guard->core();
  if (core == nullptr) return std::vector<RunRecord>{};
  const kelvro_core::Store& store = core->store();
  // Declared outside the callback because the snapshot call hands back only a status; the callback
  // moves its rows here.
  std::vector<RunRecord> runs;
  // One snapshot: a run never shows without orders the journal holds for it.
  auto read = store.read_snapshot([&]() -> kelvro_base::Status<kelvro_core::StoreError> {
    auto r = store.run_history(limit);
    if (!r) return fail(r.error());
    runs = std::move(*r);
    return {};
  });
  if (!read) return fail(ShellError::store(read.error().display()));
  return runs;
}

OrderedJson run_history_json(const std::vector<RunRecord>& runs) {
  OrderedJson list = OrderedJson::array();
  for (const RunRecord& r : runs) {
    OrderedJson run;
    run["id"] = r.id;
    run["trigger"] = r.trigger;
    run["started_at"] = r.started_at;
    run["finished_at"] = opt(r.finished_at);
    run["artifact_hash"] = opt(r.artifact_hash);
    run["effective_from"] = opt(r.effective_from);
    run["outcome"] = opt(r.outcome);
    run["detail"] = opt(r.detail);
    OrderedJson orders = OrderedJson::array();
    for (const RunOrderRecord& o : r.orders) {
      OrderedJson order;
      order["side"] = o.side;
      order["symbol"] = o.symbol;
      order["inst_id"] = o.inst_id;
      order["client_order_id"] = o.client_order_id;
      // Quantities, prices and fees go out as the strings the record holds, so no digit is lost to
      // floating point.
      order["quantity"] = o.quantity;
      order["filled_quantity"] = opt(o.filled_quantity);
      order["average_price"] = opt(o.average_price);
      order["fee"] = opt(o.fee);
      order["fee_currency"] = opt(o.fee_currency);
      order["state"] = o.state;
      orders.push_back(std::move(order));
    }
    run["orders"] = std::move(orders);
    list.push_back(std::move(run));
  }
  OrderedJson out;
  out["runs"] = std::move(list);
  return out;
}

namespace {

// "-" then digits with at most one point among them: a spreadsheet reads it
// as the number it is, and nothing of a formula fits in it.
bool negative_plain_number(const std::string& v) {
  // A lone "-" is not a number.
  if (v.size() < 2 || v[0] != '-') return false;
  bool digit = false;
  bool point = false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // Requires a digit, so "-." is refused. "-0.25" passes, while "-1+2" and "-1e5" fail at their
  // first other character and get the apostrophe.
  return digit;
}

}  // namespace

std::string csv_field(const std::string& value) {
  std::string v = value;
  // This step comes before the quoting, so the apostrophe ends up inside the quotes as the first
  // character of the cell. For example, =A1,"x" first becomes '=A1,"x" and then "'=A1,""x""".
  if (!v.empty() && !negative_plain_number(v) &&
      (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r')) {
    v.insert(v.begin(), '\'');
  }
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_line(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    line += csv_field(fields[i]);
  }
  return line + "\r\n";
}

std::string run_history_csv(const std::vector<RunRecord>& runs) {
  // The order of these names is the column order: eight columns of the run, then ten of the order.
  // The rows below are filled by position, so a new column has to be added in the same place in
  // both.
  std::string text = csv_line({"run_id", "trigger", "started_at", "finished_at", "artifact_hash",
                               "effective_from", "outcome", "detail", "side", "symbol", "inst_id",
                               "client_order_id", "quantity", "filled_quantity", "average_price",
                               "fee", "fee_currency", "state"});
  for (const RunRecord& r : runs) {
    std::vector<std::string> run = {std::to_string(r.id), r.trigger,
                                    r.started_at,         or_empty(r.finished_at),
                                    or_empty(r.artifact_hash), or_empty(r.effective_from),
                                    or_empty(r.outcome),  or_empty(r.detail)};
    if (r.orders.empty()) {
      std::vector<std::string> line = run;
      // Pads the eight run fields with ten empty ones to the header's 18 columns. The number must
      // follow the count of order columns.
      line.resize(run.size() + 10);
      text += csv_line(line);
      continue;
    }
    for (const RunOrderRecord& o : r.orders) {
      std::vector<std::string> line = run;
      for (std::string field :
           {o.side, o.symbol, o.inst_id, o.client_order_id, o.quantity, or_empty(o.filled_quantity),
            or_empty(o.average_price), or_empty(o.fee), or_empty(o.fee_currency), o.state})
        line.push_back(std::move(field));
      text += csv_line(line);
    }
  }
  return text;
}

std::string run_history_file_name(std::chrono::system_clock::time_point at) {
  // "YYYY-MM-DDTHH:MM:SSZ" -> "YYYYMMDD-HHMMSS"
  const std::string t = kelvro_base::format_rfc3339_utc(at, 0);
  std::string stamp;
  for (char c : t.substr(0, 10))
    if (c != '-') stamp += c;
  stamp += '-';
  for (char c : t.substr(11, 8))
    if (c != ':') stamp += c;
  // The stamp has whole seconds, so two exports within one second get the same name, and the
  // second is refused when its file is opened.
  return "kelvro-runs-" + stamp + ".csv";
}

Result<std::filesystem::path, ShellError> export_run_history(
    CoreHandle& handle, const std::optional<std::filesystem::path>& dir,
    std::chrono::system_clock::time_point now) {
  if (!dir) return fail(export_error("다운로드 폴더를 찾을 수 없습니다"));
  // The largest limit that still fits a signed 64-bit integer, which in practice means every run.
  auto runs = read_run_history(handle, static_cast<std::size_t>(
                                           std::numeric_limits<std::int64_t>::max()));
  if (!runs) return fail(runs.error());
  // Built whole first: a damaged read leaves no half-written file.
  const std::string text = run_history_csv(*runs);

  if (std::error_code ec = kelvro_core::create_data_directory(*dir); ec)
    return fail(export_error(dir->string() + ": " + ec.message()));
  const std::filesystem::path file = *dir / run_history_file_name(now);
  // O_EXCL also makes the cleanup below sound: the file was created by this call, so removing it
  // after a failed write cannot delete an earlier export.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Copied at once, since building the message may change errno.
    const int err = errno;
    if (err == EEXIST)
      return fail(export_error(file.string() + ": 같은 이름의 파일이 이미 있습니다 — 잠시 후 "
                                               "다시 내보내세요"));
    return fail(export_error(file.string() + ": " + std::strerror(err)));
  }
  ::fchmod(fd, 0600);  // whatever the umask took away
  // fsync runs only after a full write. Its failure counts as a failed export, because some disk
  // errors show up only when the data is flushed.
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  // Saved before close and unlink, either of which may overwrite the reason for the failure.
  const int err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(file.c_str());
    return fail(export_error(file.string() + ": " + std::strerror(err)));
  }
  kelvro_base::log::info("kelvro_shell::history", "run history exported",
                         {{"runs", std::to_string(runs->size())}});
  return file;
}

}  // namespace kelvro_shell
