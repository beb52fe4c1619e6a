// The run history as the page and the command line show it: the journal's
// recorded runs with their orders, as JSON and as a CSV file in the user's
// download folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/src/store.hpp"
#include "app/shell/src/core_handle.hpp"
#include "app/shell/src/error.hpp"
#include "base/src/json.hpp"
#include "base/src/result.hpp"

namespace kelvro_shell {

// How many runs a history answer holds: by default, and at most.
inline constexpr std::int64_t kDefaultHistoryLimit = 50;
inline constexpr std::int64_t kMaxHistoryLimit = 500;
inline constexpr char kHistoryLimitText[] = "실행 기록 개수(limit)는 1부터 500 사이의 정수여야 합니다";

// Where an export goes: the folder (none: unknown) and the clock that names
// the file.
using DownloadDirResolver = std::function<std::optional<std::filesystem::path>()>;

// The newest `limit` runs of the engine's journal, newest first, read under
// the handle's lock (waiting for a running cycle). No engine: no runs.
kelvro_base::Result<std::vector<kelvro_core::RunRecord>, ShellError> read_run_history(
    CoreHandle& handle, std::size_t limit);

// {"runs":[{"id","trigger","started_at","finished_at","artifact_hash",
// "effective_from","outcome","detail","orders":[{"side","symbol","inst_id",
// "client_order_id","quantity","filled_quantity","average_price","fee",
// "fee_currency","state"}]}]}; absent values are null.
kelvro_base::OrderedJson run_history_json(const std::vector<kelvro_core::RunRecord>& runs);

// One CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF,
// quotes doubled; a text a spreadsheet would run as a formula (leading '=',
// '+', '-', '@', tab or CR) gets a leading apostrophe first; a plain
// negative number ("-0.25", a fee as the exchange reports it) is a number
// to a spreadsheet, not a formula, and stays as it is.
std::string csv_field(const std::string& value);
// The fields joined by commas, ended by CRLF.
std::string csv_line(const std::vector<std::string>& fields);

// The CSV text: a header line, then one line per order (its run's columns
// repeated), a run without orders as one line with empty order columns.
std::string run_history_csv(const std::vector<kelvro_core::RunRecord>& runs);

// "kelvro-runs-YYYYMMDD-HHMMSS.csv" for `at` in UTC.
std::string run_history_file_name(std::chrono::system_clock::time_point at);

// Writes the whole history (every run) as CSV into `dir`, creating it and
// its missing parents with mode 0700; the file is new (O_EXCL, no symbolic
// link followed) with mode 0600. Returns its path.
kelvro_base::Result<std::filesystem::path, ShellError> export_run_history(
    CoreHandle& handle, const std::optional<std::filesystem::path>& dir,
    std::chrono::system_clock::time_point now);

}  // namespace kelvro_shell
