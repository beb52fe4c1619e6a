// The commands the web UI calls, by name: each entry is the name, the
// arguments it takes (camelCase keys of the JSON object, each with its type)
// and the function that handles it. The registry turns a call's JSON text
// into checked arguments before any application code runs, so every command
// refuses a bad call with the same texts; the handler gets values it can
// use as they are and answers with JSON (snake_case keys, dto.hpp) or the
// error text the page shows.
//
// The application's commands are its table (command_table.cpp);
// a host adds commands of its own next to them (the demonstration's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/shell/src/app_context.hpp"
#include "app/shell/src/dto.hpp"
#include "app/shell/src/error.hpp"
#include "base/src/json.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"

namespace kelvro_shell {

// The longest argument text a command accepts.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{1} << 20;

// What an argument must be. Every kind but OptionalText is required: absent
// and null are both "missing".
enum class ArgKind {
  Text,          // a JSON string
  OptionalText,  // a JSON string, null or absent
  Secret,        // a JSON string, moved into the zeroing type
  Boolean,       // true or false
  OptionalInteger,  // a JSON integer, null or absent
};

struct ArgSpec {
  std::string key;  // as the page sends it (camelCase)
  ArgKind kind = ArgKind::Text;
};

// One call's arguments, checked against its command's specs. Asking for a
// key the command did not declare is a mistake in the handler, not in the
// call: it throws std::logic_error, which the dispatcher answers as an
// internal error.
class CommandArgs {
 public:
  // One argument's value, by its kind: Text, OptionalText, Secret, Boolean.
  using Value = std::variant<std::string, std::optional<std::string>, kelvro_base::SecretString,
                             bool, std::optional<std::int64_t>>;

  const std::string& text(std::string_view key) const;
  const std::optional<std::string>& optional_text(std::string_view key) const;
  // Moves the secret out: a second take of the same key is empty.
  kelvro_base::SecretString take_secret(std::string_view key);
  bool boolean(std::string_view key) const;
  const std::optional<std::int64_t>& optional_integer(std::string_view key) const;

 private:
  friend class CommandRegistry;
  const Value& find(std::string_view key) const;
  Value& find(std::string_view key);

  std::vector<std::pair<std::string, Value>> values_;
};

// The JSON answer, or the text the page receives as the error.
using CommandResult = kelvro_base::Result<kelvro_base::OrderedJson, std::string>;
using CommandHandler = std::function<CommandResult(AppContext&, CommandArgs&)>;

struct CommandEntry {
  std::string name;
  std::vector<ArgSpec> args;  // checked in this order; the first wrong one is the error
  CommandHandler handler;
};

// The application's commands in table order (command_table.cpp).
std::vector<CommandEntry> application_commands();

class CommandRegistry {
 public:
  // The application's commands.
  CommandRegistry();

  // Adds a command after the others. Refused: an empty name, a name already
  // there, no handler.
  kelvro_base::Status<std::string> add(CommandEntry entry);

  // All names in order.
  std::vector<std::string_view> names() const;

  // Runs one command on the calling thread: its JSON result, or the text the
  // page receives as the error (a ShellError's display text, or one of the
  // registry's own texts for an unknown command or a bad argument, given
  // before any application code runs). A handler's exception is not caught
  // here (the dispatcher catches it).
  CommandResult run(AppContext& app, std::string_view command, std::string_view args_json) const;

 private:
  const CommandEntry* find(std::string_view name) const;

  std::vector<CommandEntry> entries_;
};

// The names of the application's commands, in table order.
std::vector<std::string_view> command_names();

// CommandRegistry().run with the application's commands.
CommandResult run_command(AppContext& app, std::string_view command, std::string_view args_json);

// --- for the handlers ----------------------------------------------------------

// The error text exactly as the page receives it, which is what ipc_json
// defines (a display text that is not UTF-8 is replaced by the serialiser's
// own message).
std::string reply_text(const ShellError& error);

// A command's record as its JSON (to_json in dto.hpp), or its error's text.
template <class T>
CommandResult json_reply(kelvro_base::Result<T, ShellError> result) {
  if (!result) return kelvro_base::fail(reply_text(result.error()));
  return kelvro_base::OrderedJson(to_json(*result));
}
// null, or the error's text.
CommandResult null_reply(const kelvro_base::Status<ShellError>& result);

// A command name as a log line or an error text may quote it: a hostile
// name is not echoed back whole.
std::string quoted_command_name(std::string_view name);

// A command whose shared object this session does not have.
std::string unavailable_text(std::string_view command, std::string_view what);

// The data directory, resolved afresh for the call.
kelvro_base::Result<std::filesystem::path, std::string> command_data_dir(AppContext& app);

}  // namespace kelvro_shell
