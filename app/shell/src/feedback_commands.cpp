// The handlers of the feedback form and of the page's own error reports;
// both go through the application's error reporter.
#include "app/shell/src/command_handlers.hpp"
#include "base/src/utf8.hpp"

namespace kelvro_shell {

using kelvro_base::fail;

CommandResult handle_submit_feedback(AppContext& app, CommandArgs& args) {
  const auto category = kelvro_base::trim_white_space(args.text("category"));
  if (category != "bug" && category != "inquiry") {
    return fail(reply_text(ShellError::feedback("잘못된 분류")));
  }
  const auto message = kelvro_base::trim_white_space(args.text("message"));
  if (message.empty()) return fail(reply_text(ShellError::feedback("내용을 입력하세요")));
  if (!app.reporter) return fail(unavailable_text("submit_feedback", "오류 보고"));
  auto id = app.reporter->submit_feedback(category, message, args.optional_text("contact"));
  if (!id) return fail(reply_text(ShellError::feedback(id.error())));
  return kelvro_base::OrderedJson(*id);
}

CommandResult handle_report_client_error(AppContext& app, CommandArgs& args) {
  // Without a reporter the report goes nowhere, and the page need not know.
  if (!app.reporter) return kelvro_base::OrderedJson(nullptr);
  return to_json(app.reporter->report(args.text("source"), args.text("message")));
}

}  // namespace kelvro_shell
