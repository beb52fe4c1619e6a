#include "app/desktop/src/web_view.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include "app/desktop/src/webview_loader.hpp"
#include "app/desktop/src/webview_module.hpp"
#include "app/pages/src/page.hpp"
#include "base/src/log.hpp"

namespace kelvro_desktop {

namespace {

constexpr const char* kLogTarget = "kelvro_desktop::window";
constexpr const char* kNoAnswer = "명령이 응답하지 않음";

constexpr const char* kPageChild = "page";
constexpr const char* kMessageChild = "message";

// What the desktop side keeps of one view: shared by the frame and the
// hooks the view holds, so neither outlives what it points at. The frame
// and view pointers are cleared when the frame is destroyed.
struct FrameState {
  WebViewConfig config;
  const webview::Module* module = nullptr;
  GtkStack* frame = nullptr;
  GtkWidget* view = nullptr;
  // The automatic reloads after a dead web process, the latest last; only
  // as many as the policy counts are kept. Shared with the views made
  // before and after this one.
  std::shared_ptr<std::vector<ReloadClock::time_point>> reloads;
};

kelvro_base::log::Level log_level(webview::LogLevel level) {
  switch (level) {
    case webview::LogLevel::Error:
      return kelvro_base::log::Level::Error;
    case webview::LogLevel::Warn:
      return kelvro_base::log::Level::Warn;
    case webview::LogLevel::Info:
      break;
  }
  return kelvro_base::log::Level::Info;
}

// Reloading starts a new web process; the page is the application's own
// and holds nothing the application does not, so nothing is lost with the
// old one.
void reload_page(FrameState& state) {
  if (!state.frame || !state.view) return;
  gtk_stack_set_visible_child_name(state.frame, kPageChild);
  state.module->reload(state.view);
}

void on_web_process_gone(FrameState& state, int reason) {
  if (!state.frame) return;
  const auto now = ReloadClock::now();
  auto& reloads = *state.reloads;
  const AfterCrash next = after_web_process_crash(state.config.reload_policy, reloads, now);
  kelvro_base::log::warn(
      kLogTarget, "웹 프로세스 종료",
      {{"reason", std::to_string(reason)}, {"reload", next == AfterCrash::Reload ? "yes" : "no"}});
  if (next == AfterCrash::ShowMessage) {
    gtk_stack_set_visible_child_name(state.frame, kMessageChild);
    return;
  }
  reloads.push_back(now);
  const auto keep = static_cast<std::size_t>(std::max(state.config.reload_policy.max_reloads, 0));
  if (reloads.size() > keep)
    reloads.erase(reloads.begin(), reloads.end() - static_cast<std::ptrdiff_t>(keep));
  reload_page(state);
}

void on_reload_clicked(GtkButton*, gpointer state_ptr) {
  auto& state = *static_cast<FrameState*>(state_ptr);
  // The user asked: the automatic reloads start counting afresh.
  state.reloads->clear();
  kelvro_base::log::info(kLogTarget, "페이지 다시 불러오기(사용자)");
  reload_page(state);
}

GtkWidget* centred_box() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  return box;
}

GtkWidget* plain_label(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_selectable(GTK_LABEL(label), FALSE);
  return label;
}

// The plain message shown instead of a page that keeps losing its process:
// GTK only, so it shows whatever state the web side is in.
GtkWidget* stopped_message(FrameState* state) {
  GtkWidget* box = centred_box();
  GtkWidget* button = gtk_button_new_with_label(kReloadButtonText);
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  g_signal_connect(button, "clicked", G_CALLBACK(&on_reload_clicked), state);
  gtk_box_pack_start(GTK_BOX(box), plain_label(kPageStoppedText), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_widget_show_all(box);
  return box;
}

// In place of the page when the web view module could not be loaded. The
// next show tries again.
GtkWidget* module_failed_message(const std::string& reason) {
  GtkWidget* box = centred_box();
  gtk_box_pack_start(GTK_BOX(box),
                     plain_label(std::string(kModuleFailedText) + reason + "\n" + kUnaffectedText),
                     FALSE, FALSE, 0);
  gtk_widget_show_all(box);
  return box;
}

webview::ViewHooks view_hooks(const std::shared_ptr<FrameState>& state) {
  webview::ViewHooks hooks;
  hooks.dispatch = [dispatcher = state->config.dispatcher](
                       std::string command, std::string args_json,
                       std::function<void(webview::Answer)> done) {
    if (!dispatcher) {
      done(webview::Answer{false, kNoAnswer});
      return;
    }
    try {
      dispatcher->dispatch(std::move(command), std::move(args_json),
                           [done](kelvro_shell::IpcReply r) {
                             done(webview::Answer{r.ok, std::move(r.body)});
                           });
    } catch (const std::exception& e) {
      done(webview::Answer{false, e.what()});
    } catch (...) {
      done(webview::Answer{false, kNoAnswer});
    }
  };
  hooks.page = [](const std::string& path) -> std::optional<webview::PageFile> {
    auto page = kelvro_pages::page_response(path, kelvro_pages::kWindowConnectSrc);
    if (!page) return std::nullopt;
    webview::PageFile file{std::move(page->body), std::move(page->content_type), {}};
    file.headers.reserve(page->headers.size());
    for (auto& h : page->headers) file.headers.emplace_back(std::move(h.name), std::move(h.value));
    return file;
  };
  if (state->config.open_external) hooks.open_external = state->config.open_external;
  hooks.log = [](webview::LogLevel level, const std::string& message,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<kelvro_base::log::Field> out;
    out.reserve(fields.size());
    for (const auto& [name, value] : fields) out.push_back({name, value});
    kelvro_base::log::emit(log_level(level), kLogTarget, message, std::move(out));
  };
  hooks.web_process_gone = [state](int reason) { on_web_process_gone(*state, reason); };
  return hooks;
}

}  // namespace

void release_ui_web_context() {
  // Not loaded (a hidden start never shown): no context, and nothing is
  // loaded to find that out.
  if (const webview::Module* module = loaded_webview_module()) module->release_context();
}

UiWebView create_ui_web_view(WebViewConfig config, const std::string& start_page) {
  auto module = webview_module();
  if (!module) {
    kelvro_base::log::error(kLogTarget, "웹 화면 모듈 적재 실패", {{"error", module.error()}});
    return UiWebView{module_failed_message(module.error()), nullptr};
  }

  auto state = std::make_shared<FrameState>();
  state->reloads =
      config.reloads ? config.reloads : std::make_shared<std::vector<ReloadClock::time_point>>();
  state->config = std::move(config);
  state->module = *module;
  state->frame = GTK_STACK(gtk_stack_new());
  state->view = state->module->create_view(view_hooks(state));

  // The frame holds the state for its life; when it goes, the hooks the
  // view may still hold find nothing to act on.
  g_object_set_data_full(G_OBJECT(state->frame), "kelvro-frame-state",
                         new std::shared_ptr<FrameState>(state),
                         [](gpointer p) { delete static_cast<std::shared_ptr<FrameState>*>(p); });
  g_signal_connect(state->frame, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* s = static_cast<FrameState*>(p);
                     s->frame = nullptr;
                     s->view = nullptr;
                   }),
                   state.get());

  gtk_widget_show(state->view);
  gtk_stack_add_named(state->frame, state->view, kPageChild);
  gtk_stack_add_named(state->frame, stopped_message(state.get()), kMessageChild);
  gtk_stack_set_visible_child_name(state->frame, kPageChild);
  // The page asks the application for everything it shows, so a new view
  // shows what the one before it did.
  const std::string url = std::string(kUiOrigin) + start_page;
  state->module->load(state->view, url.c_str());
  return UiWebView{GTK_WIDGET(state->frame), state->view};
}

}  // namespace kelvro_desktop
