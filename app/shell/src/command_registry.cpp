/*
 * Turns a command name and its JSON argument text into a typed handler call. A run looks up the
 * entry by name, parses the text into an object, converts what the entry's specs declare into
 * CommandArgs, and hands that to the handler, which reads the values back by key. Refusals along
 * the way come back as error text, and the handler is then not called. The free functions at the
 * end share one constant registry, while a separately constructed registry can also take further
 * entries before it runs commands.
 */
#include "app/shell/src/command_registry.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/src/utf8.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_base::Json;

std::string missing(std::string_view command, std::string_view key) {
  return "명령 인자 누락(" + std::string(command) + "): " + std::string(key);
}

std::string wrong_type(std::string_view command, std::string_view key, std::string_view expected) {
  return "명령 인자 형식 오류(" + std::string(command) + "): " + std::string(key) + "은(는) " +
         std::string(expected) + "여야 합니다";
}

// One argument out of the call's object, as its spec says. The error names
// the command and the key, so the page (and whoever reads its report) sees
// which argument was wrong.
kelvro_base::Result<CommandArgs::Value, std::string> take_argument(std::string_view command,
                                                                   const ArgSpec& spec,
                                                                   Json& object) {
  // A key that is absent and a key set to null count as the same: for an optional integer both {}
  // and {"k":null} give an empty optional, and for a required text both give the missing-argument
  // error.
  auto it = object.find(spec.key);
  Json* v = it == object.end() ? nullptr : &*it;
  const bool absent = v == nullptr || v->is_null();
  switch (spec.kind) {
    case ArgKind::Text:
      if (absent) return fail(missing(command, spec.key));
      if (!v->is_string()) return fail(wrong_type(command, spec.key, "텍스트"));
      return CommandArgs::Value(v->get<std::string>());
    case ArgKind::OptionalText:
      if (absent) return CommandArgs::Value(std::optional<std::string>());
      if (!v->is_string()) return fail(wrong_type(command, spec.key, "텍스트 또는 null"));
      return CommandArgs::Value(std::optional<std::string>(v->get<std::string>()));
    case ArgKind::Secret:
      if (absent) return fail(missing(command, spec.key));
      if (!v->is_string()) return fail(wrong_type(command, spec.key, "텍스트"));
      // Moved out of the parsed arguments, and the parser's copy wiped on
      // the way.
      return CommandArgs::Value(kelvro_base::SecretString::take(v->get_ref<std::string&>()));
    case ArgKind::Boolean:
      if (absent) return fail(missing(command, spec.key));
      if (!v->is_boolean()) return fail(wrong_type(command, spec.key, "true 또는 false"));
      return CommandArgs::Value(v->get<bool>());
    case ArgKind::OptionalInteger:
      if (absent) return CommandArgs::Value(std::optional<std::int64_t>());
      if (v->is_number_unsigned()) {
        // Beyond the signed range is still an integer: the handler's own
        // range check refuses it.
        const auto u = v->get<std::uint64_t>();
        // Clamping keeps the sign: 9223372036854775808 becomes 9223372036854775807, where a bare
        // cast would turn it into a negative number that an upper limit lets through.
        const auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return CommandArgs::Value(
            std::optional<std::int64_t>(static_cast<std::int64_t>(u > top ? top : u)));
      }
      // Negative integers arrive here. A number written with a fraction, such as 5.0, is refused
      // even though its value is whole.
      if (!v->is_number_integer()) return fail(wrong_type(command, spec.key, "정수 또는 null"));
      return CommandArgs::Value(std::optional<std::int64_t>(v->get<std::int64_t>()));
  }
  return fail(missing(command, spec.key));
}

}  // namespace

// --- CommandArgs -------------------------------------------------------------

const CommandArgs::Value& CommandArgs::find(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value;
  }
  // Thrown, not returned, because it means the handler asked for a key its spec list lacks. What
  // the caller left out has already been settled in take_argument.
  throw std::logic_error("command argument not declared: " + std::string(key));
}

CommandArgs::Value& CommandArgs::find(std::string_view key) {
  // Dropping const is sound here because this overload runs only on a non-const object.
  return const_cast<Value&>(std::as_const(*this).find(key));
}

const std::string& CommandArgs::text(std::string_view key) const {
  // The accessor must match the declared kind: std::get throws std::bad_variant_access if, say, an
  // OptionalText argument is read as text. The same holds for the accessors below.
  return std::get<std::string>(find(key));
}

const std::optional<std::string>& CommandArgs::optional_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(find(key));
}

kelvro_base::SecretString CommandArgs::take_secret(std::string_view key) {
  // Moves the value out of the arguments, so a handler should take each secret once.
  return std::move(std::get<kelvro_base::SecretString>(find(key)));
}

bool CommandArgs::boolean(std::string_view key) const { return std::get<bool>(find(key)); }

const std::optional<std::int64_t>& CommandArgs::optional_integer(std::string_view key) const {
  return std::get<std::optional<std::int64_t>>(find(key));
}

// --- CommandRegistry ---------------------------------------------------------

CommandRegistry::CommandRegistry() : entries_(application_commands()) {}

kelvro_base::Status<std::string> CommandRegistry::add(CommandEntry entry) {
  if (entry.name.empty()) return fail(std::string("명령 이름이 비어 있습니다"));
  if (find(entry.name) != nullptr) return fail("이미 있는 명령입니다: " + entry.name);
  if (!entry.handler) return fail("처리 함수가 없는 명령입니다: " + entry.name);
  // Growing the list can move its entries, which would invalidate pointers from find and views
  // from names. Since run holds such a pointer through the handler call, add must not overlap with
  // it.
  entries_.push_back(std::move(entry));
  return {};
}

std::vector<std::string_view> CommandRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const CommandEntry& e : entries_) out.push_back(e.name);
  return out;
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  for (const CommandEntry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

CommandResult CommandRegistry::run(AppContext& app, std::string_view command,
                                   std::string_view args_json) const {
  const CommandEntry* entry = find(command);
  if (entry == nullptr) return fail("알 수 없는 명령: " + quoted_command_name(command));

  const std::string& name = entry->name;
  // Measured on the raw bytes, surrounding white space included, and before parsing, so oversized
  // text never reaches the parser.
  if (args_json.size() > kMaxArgumentBytes) {
    return fail("명령 인자가 너무 큽니다(" + name + "): 최대 1 MiB");
  }
  // Stays empty when the text is empty, blank or null, so a command with only optional arguments
  // can be called without any. An array or a bare number is refused.
  Json object = Json::object();
  const auto trimmed = kelvro_base::trim_white_space(args_json);
  if (!trimmed.empty()) {
    auto parsed = kelvro_base::parse_json(trimmed);
    if (!parsed) return fail("명령 인자를 읽을 수 없음(" + name + "): JSON 형식이 아닙니다");
    if (parsed->is_object()) {
      object = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return fail("명령 인자를 읽을 수 없음(" + name + "): 인자는 JSON 객체여야 합니다");
    }
  }
  // Checked before any handler runs, so handlers can rely on these three being set.
  if (!app.core || !app.scheduler || !app.runs) return fail(unavailable_text(name, "엔진 상태"));

  CommandArgs args;
  args.values_.reserve(entry->args.size());
  // Conversion follows the spec order and stops at the first bad argument. Keys that no spec names
  // are ignored.
  for (const ArgSpec& spec : entry->args) {
    auto value = take_argument(name, spec, object);
    if (!value) return fail(std::move(value.error()));
    args.values_.emplace_back(spec.key, std::move(*value));
  }
  return entry->handler(app, args);
}

namespace {

const CommandRegistry& application_registry() {
  // Built on first use, with initialization that is thread-safe in C++. Being const, it cannot be
  // extended through add.
  static const CommandRegistry registry;
  return registry;
}

}  // namespace

std::vector<std::string_view> command_names() { return application_registry().names(); }

CommandResult run_command(AppContext& app, std::string_view command, std::string_view args_json) {
  return application_registry().run(app, command, args_json);
}

// --- for the handlers ----------------------------------------------------------

std::string reply_text(const ShellError& error) {
  std::string text = error.display();
  // The display text is used only if it is valid UTF-8, as JSON strings require. Otherwise the
  // error's JSON form is decoded, with a fixed word as the last resort.
  if (kelvro_base::is_utf8(text)) return text;
  auto parsed = kelvro_base::parse_json(error.ipc_json());
  return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string("오류");
}

std::string quoted_command_name(std::string_view name) {
  // The limit counts bytes, not characters: 22 Hangul syllables take 66 bytes and are replaced by
  // the placeholder.
  if (name.size() > 64 || !kelvro_base::is_utf8(name)) return "(읽을 수 없는 이름)";
  return std::string(name);
}

CommandResult null_reply(const kelvro_base::Status<ShellError>& result) {
  if (!result) return fail(reply_text(result.error()));
  return kelvro_base::OrderedJson(nullptr);
}

std::string unavailable_text(std::string_view command, std::string_view what) {
  return "명령을 처리할 수 없음(" + std::string(command) + "): " + std::string(what) +
         "을(를) 이 환경에서 쓸 수 없습니다";
}

kelvro_base::Result<std::filesystem::path, std::string> command_data_dir(AppContext& app) {
  // The lookup is a callable that may be unset, so it is tested before the call. Both failures
  // pass through reply_text.
  if (!app.env.data_dir) {
    return fail(reply_text(ShellError::init("데이터 디렉터리를 알 수 없습니다")));
  }
  auto dir = app.env.data_dir();
  if (!dir) return fail(reply_text(dir.error()));
  return *dir;
}

}  // namespace kelvro_shell
