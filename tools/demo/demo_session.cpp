#include "tools/demo/demo_session.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/platform/src/autostart.hpp"
#include "app/platform/src/opener.hpp"
#include "app/shell/src/commands.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/keyring.hpp"
#include "app/shell/src/notify.hpp"
#include "app/telemetry/src/telemetry.hpp"
#include "base/src/crypto.hpp"
#include "base/src/http.hpp"
#include "base/src/log.hpp"

namespace kelvro_demo {

namespace {

namespace fs = std::filesystem;
using kelvro_base::fail;
using kelvro_base::OrderedJson;

constexpr std::string_view kTarget = "kelvro_desktop::demo";

// --- the temporary directory ---------------------------------------------

std::mutex g_files_mu;
std::optional<fs::path> g_files;
bool g_files_closed = false;  // removed for good: the process is on its way out

// Makes the session's directory and registers it in one step, so that a
// stop signal either finds it registered or keeps it from being made.
kelvro_base::Result<fs::path, std::string> make_files_root() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail("임시 디렉터리를 찾을 수 없습니다: " + ec.message());
  std::lock_guard lock(g_files_mu);
  if (g_files_closed) return fail(std::string("데모를 끝내는 중입니다"));
  std::string pattern = (tmp / "kelvro-demo-app.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("임시 디렉터리를 만들 수 없습니다: " + std::generic_category().message(errno));
  }
  g_files = fs::path(pattern);
  return *g_files;
}

// --- notifications and the browser -----------------------------------------

// A demo's results show in its log only: the desktop's notifications are
// the user's, and a demonstration has no business in them.
class LoggingNotifier final : public kelvro_shell::Notifier {
 public:
  kelvro_base::Status<kelvro_shell::ShellError> try_notify(kelvro_shell::NoticeKind kind,
                                                           std::string_view body) override {
    kelvro_base::log::info(
        kTarget, "알림",
        {{"title", std::string(kelvro_shell::notice_title(kind))}, {"body", std::string(body)}});
    return {};
  }
};

// The stand-in approves every sign-in at once with a redirect to the
// application's loopback callback: following that redirect here is what a
// browser would do, and it lets the sign-in work where no browser is.
// Neither address is logged, since they carry the sign-in's code.
void approve_sign_in(const std::string& authorize_url) {
  kelvro_base::CurlHttpClient http;
  kelvro_base::HttpRequest ask;
  ask.url = authorize_url;
  ask.timeout = std::chrono::seconds(10);
  auto answer = http.send(ask);
  if (!answer || answer->status / 100 != 3 || answer->header("location").empty()) {
    kelvro_base::log::warn(
        kTarget, "데모 로그인 승인 실패",
        {{"error", answer ? std::to_string(answer->status) : answer.error().message}});
    return;
  }
  kelvro_base::HttpRequest back;
  back.url = answer->header("location");
  back.timeout = std::chrono::seconds(10);
  if (auto done = http.send(back); !done) {
    kelvro_base::log::warn(kTarget, "데모 로그인 콜백 실패", {{"error", done.error().message}});
  }
}

kelvro_shell::UrlOpener demo_url_opener(std::string signal_url) {
  return [authorize = signal_url + "/oauth/authorize?"](
             const std::string& url) -> kelvro_base::Status<std::string> {
    if (url.rfind(authorize, 0) != 0) return kelvro_platform::open_in_browser(url);
    try {
      std::thread([url] { approve_sign_in(url); }).detach();
    } catch (const std::system_error& e) {
      return fail(std::string(e.what()));
    }
    return {};
  };
}

// --- the demo's own commands -------------------------------------------------

OrderedJson text_list(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

// --- the session -------------------------------------------------------------

DemoSession::DemoSession(fs::path root, std::unique_ptr<DemoMarket> market)
    : root_(std::move(root)), market_(std::move(market)) {}

DemoSession::~DemoSession() {
  if (market_) market_->stop();
  remove_demo_files();
}

kelvro_base::Result<std::unique_ptr<DemoSession>, std::string> DemoSession::create() {
  auto made = make_files_root();
  if (!made) return fail(made.error());
  const fs::path root = *made;
  std::error_code ec;
  fs::create_directories(root / "data", ec);
  if (ec) {
    remove_demo_files();
    return fail("데모 데이터 디렉터리를 만들 수 없습니다: " + ec.message());
  }
  auto market = DemoMarket::start();
  if (!market) {
    remove_demo_files();
    return fail(market.error());
  }
  return std::unique_ptr<DemoSession>(new DemoSession(root, std::move(*market)));
}

kelvro_base::Result<kelvro_shell::StartupOptions, std::string> DemoSession::startup_options(
    std::vector<std::string> argv) const {
  // The stand-ins take the place of the built-in endpoints exactly as the
  // override variables would, so the configuration is checked the same way
  // and marks itself as the custom profile.
  const std::map<std::string, std::string, std::less<>> overrides = {
      {std::string(kelvro_shell::kEnvSignalUrl), market_->signal().url()},
      {std::string(kelvro_shell::kEnvSiteUrl), market_->signal().url()},
      {std::string(kelvro_shell::kEnvOkxUrl), market_->okx().url()},
      {std::string(kelvro_shell::kEnvArtifactPubkey), market_->signal().public_key_hex()},
  };
  auto config =
      kelvro_shell::resolve_config([&](std::string_view name) -> std::optional<std::string> {
        auto it = overrides.find(name);
        if (it == overrides.end()) return std::nullopt;
        return it->second;
      });
  if (!config) return fail(config.error().display());

  kelvro_shell::StartupOptions o;
  o.config = *config;
  o.argv = std::move(argv);
  o.data_dir = data_dir();
  kelvro_shell::AssemblyDeps deps = kelvro_shell::production_deps(*config);
  deps.keyring = std::make_shared<kelvro_platform::MemoryKeyring>();
  o.deps = std::move(deps);
  o.notifier = std::make_shared<LoggingNotifier>();
  // The real login item, written where the session's files are.
  const fs::path root = root_;
  o.autostart = std::make_shared<kelvro_platform::XdgAutostart>(
      [root](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return (root / "config").string();
        if (name == "HOME") return root.string();
        return std::nullopt;
      });
  o.open_url = demo_url_opener(config->endpoints.signal_url);
  // Error reports and feedback go to the stand-in (the configured service).
  o.telemetry = kelvro_telemetry::production_telemetry_deps();
  o.check_updates = false;
  o.restart = [] {};
  // The demo's own commands, registered after the application's.
  o.extra_commands = demo_commands(*market_);
  return o;
}

kelvro_base::Status<std::string> DemoSession::sign_in(kelvro_shell::AppContext& app) {
  // The argument texts carry secrets: built by hand so that no copy is
  // left behind, and wiped after use.
  auto call = [&app](std::string_view command,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> members)
      -> kelvro_base::Status<std::string> {
    std::string args = "{";
    for (const auto& [key, value] : members) {
      if (args.size() > 1) args += ",";
      kelvro_base::append_json_string(args, key);
      args += ":";
      kelvro_base::append_json_string(args, value);
    }
    args += "}";
    auto r = kelvro_shell::run_command(app, command, args);
    kelvro_base::secure_zero(args.data(), args.size());
    if (!r) return fail(r.error());
    return {};
  };

  const std::string server = market_->signal().url();
  std::string token = market_->signal().token();
  auto subscribed = call("set_subscription", {{"serverUrl", server}, {"token", token}});
  kelvro_base::secure_zero(token.data(), token.size());
  if (!subscribed) return fail("데모 구독 등록 실패: " + subscribed.error());

  const auto& key = market_->okx().credentials();
  auto registered =
      call("register_api_key",
           {{"apiKey", key.api_key}, {"secret", key.secret}, {"passphrase", key.passphrase}});
  if (!registered) return fail("데모 API 키 등록 실패: " + registered.error());
  kelvro_base::log::info(kTarget, "데모 계정으로 시작합니다",
                         {{"okx", market_->okx().url()},
                          {"signal", market_->signal().url()},
                          {"data_dir", data_dir().string()}});
  return {};
}

kelvro_base::Result<kelvro_shell::Application, std::string> DemoSession::start(
    std::vector<std::string> argv) {
  auto options = startup_options(std::move(argv));
  if (!options) return fail(options.error());
  auto started = kelvro_shell::start_application(std::move(*options));
  if (!started) return fail(started.error().text);
  if (auto ready = sign_in(*started->context); !ready) return fail(ready.error());
  return std::move(*started);
}

std::vector<kelvro_shell::CommandEntry> demo_commands(DemoMarket& market) {
  using kelvro_shell::AppContext;
  using kelvro_shell::CommandArgs;
  using kelvro_shell::CommandResult;
  DemoMarket* m = &market;
  std::vector<kelvro_shell::CommandEntry> out;
  out.push_back({std::string(kDemoStateCommand), {}, [m](AppContext&, CommandArgs&) -> CommandResult {
                   OrderedJson state = OrderedJson::object();
                   state["next_effective_from"] = m->next_effective_from();
                   state["quarters_left"] = m->quarters_left();
                   return state;
                 }});
  out.push_back({std::string(kDemoNextQuarterCommand), {},
                 [m](AppContext& app, CommandArgs&) -> CommandResult {
    // Not while a run trades: its prices and its artifact stay those it
    // started with.
    if (!app.core) return fail(std::string("엔진 상태를 쓸 수 없습니다"));
    auto guard = app.core->lock();
    if (!guard) return fail(guard.error().display());
    auto steps = m->next_quarter();
    if (!steps) return fail(steps.error());
    OrderedJson next = OrderedJson::object();
    next["effective_from"] = steps->empty() ? std::string() : steps->front().effective_from;
    next["quarters_left"] = m->quarters_left();
    OrderedJson list = OrderedJson::array();
    for (const auto& s : *steps) {
      OrderedJson one = OrderedJson::object();
      one["strategy_id"] = s.strategy_id;
      one["artifact_hash"] = s.artifact_hash;
      one["dropped"] = text_list(s.dropped);
      one["added"] = text_list(s.added);
      list.push_back(std::move(one));
    }
    next["strategies"] = std::move(list);
    kelvro_base::log::info(kTarget, "데모: 다음 분기 게시",
                           {{"effective_from", next["effective_from"].get<std::string>()}});
    return next;
  }});
  return out;
}

// --- process-wide helpers ------------------------------------------------------

void remove_demo_files() {
  std::lock_guard lock(g_files_mu);
  g_files_closed = true;
  if (!g_files) return;
  // A thread of the application may be writing a file as the directory
  // goes; another pass takes what it left.
  std::error_code ec;
  for (int pass = 0; pass < 5; ++pass) {
    fs::remove_all(*g_files, ec);
    if (!ec && !fs::exists(*g_files, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ec) {
    kelvro_base::log::warn(kTarget, "데모 임시 디렉터리 삭제 실패",
                           {{"path", g_files->string()}, {"error", ec.message()}});
  }
  g_files.reset();
}

}  // namespace kelvro_demo
