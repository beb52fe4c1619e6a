// The handlers of the run history: the recorded runs as the page shows them,
// and their export as a CSV file in the user's download folder.
#include "app/platform/src/user_dirs.hpp"
#include "app/shell/src/command_handlers.hpp"
#include "app/shell/src/history.hpp"
#include "app/shell/src/run_service.hpp"

namespace kelvro_shell {

CommandResult handle_get_run_history(AppContext& app, CommandArgs& args) {
  const std::int64_t limit = args.optional_integer("limit").value_or(kDefaultHistoryLimit);
  if (limit < 1 || limit > kMaxHistoryLimit) return kelvro_base::fail(std::string(kHistoryLimitText));
  auto runs = read_run_history(*app.core, static_cast<std::size_t>(limit));
  if (!runs) return kelvro_base::fail(reply_text(runs.error()));
  return run_history_json(*runs);
}

CommandResult handle_export_run_history(AppContext& app, CommandArgs&) {
  std::optional<std::filesystem::path> dir =
      app.env.download_dir ? app.env.download_dir()
                           : kelvro_platform::download_dir(kelvro_platform::home_dir());
  auto path = export_run_history(*app.core, dir, app.runs->clocks().wall());
  if (!path) return kelvro_base::fail(reply_text(path.error()));
  kelvro_base::OrderedJson out;
  out["path"] = path->string();
  return out;
}

}  // namespace kelvro_shell
