/*
 * Turns a command name and its JSON text into one call on the application's shared objects, and
 * the outcome into JSON or a display text. dispatch takes a slot, starts a thread and hands the
 * text to run_command, which finds the name in a static table, parses the text and runs the
 * entry's handler. A handler pulls its arguments through Args, stops at the first bad one, then
 * calls the shell and converts the result. The command threads share one AppContext, and the slot
 * counter under mu_ is what lets the destructor wait for them.
 */
#include "app/shell/src/command_surface.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/shell/src/dto.hpp"
#include "app/shell/src/run_service.hpp"
#include "app/shell/src/strategies.hpp"
#include "app/shell/src/views.hpp"
#include "base/src/crypto.hpp"
#include "base/src/log.hpp"
#include "base/src/utf8.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_base::Json;
using kelvro_base::OrderedJson;
// Handlers and their helpers fail with text that is already fit for the page, so an error can be
// passed up unchanged; a ShellError has to go through display first.
template <class T>
using Res = kelvro_base::Result<T, std::string>;

constexpr std::string_view kTarget = "kelvro_shell::commands";

// A command name as an error text may quote it: hostile names are not
// echoed back whole.
std::string quoted_name(std::string_view name) {
  // The limit counts bytes, not characters: a valid 64-byte name is quoted, a 65-byte one is
  // replaced. The UTF-8 test matters because the name ends up inside a JSON reply and a log field.
  if (name.size() > 64 || !kelvro_base::is_utf8(name)) return "(읽을 수 없는 이름)";
  return std::string(name);
}

// The argument object of one call. Every accessor names the command and the
// key in its error, so the page (and whoever reads its report) sees which
// argument was wrong.
class Args {
 public:
  // Only a view of the command name is kept, so the name must outlive this object. run_command
  // passes the table entry's name, which is a string literal.
  Args(std::string_view command, Json object) : command_(command), object_(std::move(object)) {}

  // Absent and null are both reported as missing, while an empty string passes as a value; a
  // handler that needs content has to test for it, as submit_feedback does.
  Res<std::string> text(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return fail(missing(key));
    if (!v->is_string()) return fail(wrong_type(key, "텍스트"));
    return v->get<std::string>();
  }
  // A secret is moved out of the parsed arguments into the zeroing type, and
  // the copy the parser made is wiped on the way.
  Res<kelvro_base::SecretString> secret(std::string_view key) {
    // Needs the mutable lookup, because the string is taken out of the parsed object itself rather
    // than copied from it. The type test must come first: get_ref throws when the value is not a
    // string.
    Json* v = find_mutable(key);
    if (v == nullptr || v->is_null()) return fail(missing(key));
    if (!v->is_string()) return fail(wrong_type(key, "텍스트"));
    return kelvro_base::SecretString::take(v->get_ref<std::string&>());
  }
  // Absent and null both succeed as an empty optional. Any other non-string is still an error, so
  // a number sent for usdt is refused rather than read as "no cap".
  Res<std::optional<std::string>> optional_text(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail(wrong_type(key, "텍스트 또는 null"));
    return std::optional<std::string>(v->get<std::string>());
  }
  // Only JSON true and false pass. The string "true" or the number 1 gives the wrong-type text,
  // with no conversion.
  Res<bool> boolean(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return fail(missing(key));
    if (!v->is_boolean()) return fail(wrong_type(key, "true 또는 false"));
    return v->get<bool>();
  }

 private:
  Json* find_mutable(std::string_view key) {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }
  // A null pointer means the key is absent. A key whose value is JSON null gives a valid pointer
  // to that null, which is why the accessors test for both.
  const Json* find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }
  std::string missing(std::string_view key) const {
    return "명령 인자 누락(" + std::string(command_) + "): " + std::string(key);
  }
  // For example, enabled sent as 1 to set_autostart gives "명령 인자 형식 오류(set_autostart): enabled은(는)
  // true 또는 false여야 합니다".
  std::string wrong_type(std::string_view key, std::string_view expected) const {
    return "명령 인자 형식 오류(" + std::string(command_) + "): " + std::string(key) + "은(는) " +
           std::string(expected) + "여야 합니다";
  }

  std::string_view command_;
  Json object_;
};

// The error text exactly as the page receives it, which is what ipc_json
// defines (a display text that is not UTF-8 is replaced by the serialiser's
// own message).
std::string display(const ShellError& e) {
  // Text that is valid UTF-8 goes out as it is. Otherwise the JSON form is parsed back to get the
  // string it carries, and a fixed word is the last resort if that is not a JSON string.
  std::string text = e.display();
  if (kelvro_base::is_utf8(text)) return text;
  auto parsed = kelvro_base::parse_json(e.ipc_json());
  return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string("오류");
}

// The to_json overload is picked by T at compile time, so a new record type needs one before its
// command can use this. Results that are a bare bool or an optional are converted in the handlers
// instead.
template <class T>
Res<OrderedJson> as_json(kelvro_base::Result<T, ShellError> r) {
  if (!r) return fail(display(r.error()));
  return OrderedJson(to_json(*r));
}

// For commands that succeed without a value: the page gets JSON null, which differs from a failure
// only by the reply's ok flag.
Res<OrderedJson> as_null(kelvro_base::Status<ShellError> r) {
  if (!r) return fail(display(r.error()));
  return OrderedJson(nullptr);
}

std::string missing_state(std::string_view command, std::string_view what) {
  return "명령을 처리할 수 없음(" + std::string(command) + "): " + std::string(what) +
         "을(를) 이 환경에서 쓸 수 없습니다";
}

// Tests the function object before calling it, since calling an empty std::function throws. The
// directory is asked for on each call and not cached here.
Res<std::filesystem::path> data_dir(AppContext& app) {
  if (!app.env.data_dir) return fail(display(ShellError::init("데이터 디렉터리를 알 수 없습니다")));
  auto dir = app.env.data_dir();
  if (!dir) return fail(display(dir.error()));
  return *dir;
}

// After a sign-in attempt, whatever its outcome: a token may have been
// stored before a later step failed.
void refresh_signed_in(AppContext& app) {
  // Without a keyring the flag keeps its earlier value. It is atomic because get_app_state may
  // read it on another command's thread at the same moment.
  if (app.env.deps.keyring) app.signed_in = has_subscription_token(*app.env.deps.keyring);
}

using Handler = std::function<Res<OrderedJson>(AppContext&, Args&)>;

struct Entry {
  std::string_view name;
  Handler run;
};

// Evaluates expr once, returns its error from the enclosing handler, or declares var with the
// moved-out value. It expands to several statements and declares two names, so it cannot be the
// body of an unbraced if, and var must be unused in that scope.
#define KELVRO_TRY(var, expr)                 \
  auto var##_r = (expr);                      \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

// Built on the first call, which the language makes thread-safe for a local static, and constant
// afterwards, so command threads read it without a lock. The order of entries is the order
// command_names reports.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {"begin_oauth",
       [](AppContext& app, Args&) -> Res<OrderedJson> {
         auto r = begin_oauth(app.env, *app.core);
         refresh_signed_in(app);
         return as_json(std::move(r));
       }},
      {"set_subscription",
       [](AppContext& app, Args& a) -> Res<OrderedJson> {
         // Arguments are read before the shell is called, so a bad token is refused before
         // anything is stored. The URL comes first, so with both missing the error names
         // serverUrl.
         KELVRO_TRY(url, a.text("serverUrl"));
         KELVRO_TRY(token, a.secret("token"));
         auto r = set_subscription(app.env, *app.core, url, token);
         refresh_signed_in(app);
         return as_json(std::move(r));
       }},
      {"register_api_key",
       [](AppContext& app, Args& a) -> Res<OrderedJson> {
         KELVRO_TRY(key, a.secret("apiKey"));
         KELVRO_TRY(secret, a.secret("secret"));
         KELVRO_TRY(passphrase, a.secret("passphrase"));
         return as_json(register_api_key(app.env, *app.core, std::move(key), std::move(secret),
                                         std::move(passphrase)));
       }},
      {"discard_api_key",
       [](AppContext& app, Args&) -> Res<OrderedJson> {
         return as_null(discard_api_key(*app.env.deps.keyring, *app.core));
       }},
      {"get_app_state",
       [](AppContext& app, Args&) -> Res<OrderedJson> {
         return as_json(
             get_app_state(*app.core, *app.scheduler, app.runs->last_run(), app.signed_in.load()));
       }},
      {"get_portfolio",
       [](AppContext& app, Args&) -> Res<OrderedJson> {
         return as_json(get_portfolio(*app.core));
       }},
      {"get_positions",
       [](AppContext& app, Args&) -> Res<OrderedJson> {
         return as_json(get_positions(*app.core));
       }},
      {"trigger_manual_run",
       [](AppContext& app, Args&) -> Res<OrderedJson> {
         // Differs from retry_pending_run only in the last flag, false here and true there. The
         // notifier goes in as a raw pointer and is null on a session without one.
         return as_json(manual_run(*app.runs, *app.core, app.notifier.get(), false));
       }},
      {"retry_pending_run",
       [](AppContext& app, Args&) -> Res<OrderedJson> {
         return as_json(manual_run(*app.runs, *app.core, app.notifier.get(), true));
       }},
      {"set_auto_rebalance",
       [](AppContext& app, Args& a) -> Res<OrderedJson> {
         KELVRO_TRY(enabled, a.boolean("enabled"));
         auto r = set_auto_rebalance(app.env, *app.scheduler, enabled);
         if (!r) return fail(display(r.error()));
         return OrderedJson(*r);
       }},
      {"set_budget_cap",
       [](AppContext& app, Args& a) -> Res<OrderedJson> {
         KELVRO_TRY(usdt, a.optional_text("usdt"));
         auto r = set_budget_cap(app.env, *app.core, *app.scheduler, std::move(usdt));
         if (!r) return fail(display(r.error()));
         // Two levels: the outer result is success or failure, the inner optional is the cap. A
         // cleared cap answers null, a set one answers its text.
         return *r ? OrderedJson(**r) : OrderedJson(nullptr);
       }},
      {"set_autostart",
       [](AppContext& app, Args& a) -> Res<OrderedJson> {
         KELVRO_TRY(enabled, a.boolean("enabled"));
         if (!app.autostart) return fail(missing_state("set_autostart", "로그인 시 자동 실행"));
         if (auto r = app.autostart->enable(enabled); !r) {
           return fail(display(ShellError::autostart(r.error())));
         }
         // The state is read back after the change, so the page shows what the facility reports
         // rather than what was requested.
         auto now = app.autostart->is_enabled();
         if (!now) return fail(display(ShellError::autostart(now.error())));
         return OrderedJson(*now);
       }},
      {"get_strategies",
       [](AppContext& app, Args&) -> Res<OrderedJson> {
         KELVRO_TRY(dir, data_dir(app));
         return as_json(get_strategies(dir));
       }},
      {"set_strategy",
       [](AppContext& app, Args& a) -> Res<OrderedJson> {
         KELVRO_TRY(id, a.text("strategyId"));
         KELVRO_TRY(dir, data_dir(app));
         return as_json(set_strategy(dir, *app.core, id));
       }},
      {"get_backtest_curve",
       [](AppContext& app, Args& a) -> Res<OrderedJson> {
         KELVRO_TRY(id, a.text("strategyId"));
         KELVRO_TRY(dir, data_dir(app));
         auto r = get_backtest_curve(dir, app.env.deps, id);
         if (!r) return fail(display(r.error()));
         return *r ? OrderedJson(to_json(**r)) : OrderedJson(nullptr);
       }},
      {"get_public_ip",
       [](AppContext& app, Args&) -> Res<OrderedJson> { return as_json(get_public_ip(app.env)); }},
      {"open_okx_guide",
       [](AppContext& app, Args&) -> Res<OrderedJson> { return as_null(open_okx_guide(app.env)); }},
      {"submit_feedback",
       [](AppContext& app, Args& a) -> Res<OrderedJson> {
         KELVRO_TRY(category, a.text("category"));
         KELVRO_TRY(message, a.text("message"));
         KELVRO_TRY(contact, a.optional_text("contact"));
         // The checks run in a fixed order: category, then message, then whether a reporter
         // exists. Surrounding white space is ignored, so " bug " counts as "bug", while a message
         // of spaces alone is refused as empty.
         const auto cat = kelvro_base::trim_white_space(category);
         if (cat != "bug" && cat != "inquiry") {
           return fail(display(ShellError::feedback("잘못된 분류")));
         }
         const auto msg = kelvro_base::trim_white_space(message);
         if (msg.empty()) return fail(display(ShellError::feedback("내용을 입력하세요")));
         if (!app.reporter) return fail(missing_state("submit_feedback", "오류 보고"));
         auto r = app.reporter->submit_feedback(cat, msg, contact);
         if (!r) return fail(display(ShellError::feedback(r.error())));
         return OrderedJson(*r);
       }},
      {"report_client_error",
       [](AppContext& app, Args& a) -> Res<OrderedJson> {
         KELVRO_TRY(source, a.text("source"));
         KELVRO_TRY(message, a.text("message"));
         // A missing reporter answers null here, where submit_feedback answers an error: this call
         // reports a page error, so it does not produce another one. Null also stands for a report
         // that got no id.
         if (!app.reporter) return OrderedJson(nullptr);
         auto id = app.reporter->report(source, message);
         return id ? OrderedJson(*id) : OrderedJson(nullptr);
       }},
  };
  return entries;
}

#undef KELVRO_TRY

}  // namespace

// The views point at string literals in the table, so they stay valid after the returned vector is
// gone.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& e : table()) names.push_back(e.name);
  return names;
}

kelvro_base::Result<OrderedJson, std::string> run_command(AppContext& app, std::string_view command,
                                                          std::string_view args_json) {
  const Entry* entry = nullptr;
  for (const auto& e : table()) {
    if (e.name == command) entry = &e;
  }
  // The name is checked before the argument text is looked at. From here on it equals a table
  // name, so the later texts can quote it whole; only this one needs quoted_name.
  if (entry == nullptr) return fail("알 수 없는 명령: " + quoted_name(command));

  const std::string name(command);
  // Checked before parsing, so an oversized text costs no parse. Exactly 1,048,576 bytes is still
  // accepted.
  if (args_json.size() > kMaxArgumentBytes) {
    return fail("명령 인자가 너무 큽니다(" + name + "): 최대 1 MiB");
  }
  // Starts as an empty object so that no arguments can be written in several ways: "", blanks,
  // "null" and "{}" all end here. A text such as "[1]" parses but is refused.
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
  // Handlers dereference these three without testing them, so they must be present first. Argument
  // checks happen inside the handler, so a call with both problems gets this error.
  if (!app.core || !app.scheduler || !app.runs) {
    return fail(missing_state(name, "엔진 상태"));
  }
  Args args(entry->name, std::move(object));
  return entry->run(app, args);
}

CommandSurface::CommandSurface(std::shared_ptr<AppContext> app, std::size_t max_in_flight)
    : app_(std::move(app)), max_in_flight_(max_in_flight) {}

CommandSurface::~CommandSurface() {
  // The command threads are detached and use this object, so destruction blocks until the last one
  // has given back its slot. No dispatch may start once destruction has begun.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return in_flight_ == 0; });
}

void CommandSurface::dispatch(std::string command, std::string args_json, IpcDone done) {
  {
    std::lock_guard lock(mu_);
    // The count includes commands that are still starting. With the default of 64, a call that
    // finds 63 in flight is admitted and one that finds 64 is refused at once rather than queued.
    if (in_flight_ >= max_in_flight_) {
      done(IpcReply{false, "처리 중인 명령이 너무 많습니다 — 잠시 후 다시 시도하세요"});
      return;
    }
    ++in_flight_;
  }
  // done is copied into the closure, not moved, because the failure path below still needs it if
  // no thread starts. The lambda is mutable so that it can wipe its own copy of the arguments.
  auto body = [this, command = std::move(command), args = std::move(args_json), done]() mutable {
    IpcReply reply;
    try {
      auto r = run_command(*app_, command, args);
      // The argument text may hold a key or a token.
      kelvro_base::secure_zero(args.data(), args.size());
      // Serialising sits inside the try, so an exception from it also becomes an internal-error
      // reply.
      reply = r ? IpcReply{true, kelvro_base::dump_compact(*r)} : IpcReply{false, r.error()};
    } catch (const std::exception& e) {
      // A command never throws by design; if one does, the page gets an
      // answer and the process goes on (the handle it held is poisoned).
      kelvro_base::log::error(kTarget, "명령 처리 중 예외", {{"command", quoted_name(command)}});
      reply = IpcReply{false, "명령 처리 중 내부 오류가 발생했습니다"};
    } catch (...) {
      kelvro_base::log::error(kTarget, "명령 처리 중 예외", {{"command", quoted_name(command)}});
      reply = IpcReply{false, "명령 처리 중 내부 오류가 발생했습니다"};
    }
    // The reply is delivered before the slot is given back, so the destructor also waits for the
    // callback to return. Reversing the two would let this object go while a reply is still on its
    // way.
    done(std::move(reply));
    std::lock_guard lock(mu_);
    if (--in_flight_ == 0) idle_.notify_all();
  };
  try {
    // Nothing joins the thread; in_flight_ and idle_ do that job instead.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(mu_);
      // No thread exists to give back the slot taken above, so it is returned here. Without this
      // the destructor would wait for ever.
      if (--in_flight_ == 0) idle_.notify_all();
    }
    done(IpcReply{false, "명령을 처리할 스레드를 시작하지 못했습니다"});
  }
}

}  // namespace kelvro_shell
