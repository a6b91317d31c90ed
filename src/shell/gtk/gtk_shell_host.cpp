#include "shell/gtk/gtk_shell_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/logger.h"
#include "shell/gtk/gcallback.h"
#include "base/quote.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/gtk_window.h"

namespace qorv::shell::gtk {

namespace {

constexpr std::string_view kQuittingText = "quitting";

// Work handed to the main loop; the function is deleted with the source.
void postToMainLoop(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct GCharDeleter {
  void operator()(gchar* p) const { g_free(p); }
};

GtkFileFilter* makeFilter(const ui::FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.display_name.empty() ? f.pattern.c_str() : f.display_name.c_str());
  gtk_file_filter_add_pattern(filter, f.pattern.c_str());
  return filter;
}

}  // namespace

// One caller waiting for the UI thread. kQueued until the UI thread takes
// it; a queued wait released by quitting never runs.
struct GtkShellHost::Wait {
  enum class State { kQueued, kRunning, kDone };
  std::mutex mu;
  std::condition_variable cv;
  State state = State::kQueued;  // guarded by mu
  bool async = false;            // set before queueing
  std::optional<Result<std::string>> result;  // guarded by mu; set once

  // From the UI thread: false when the wait was already released.
  bool Claim() {
    std::lock_guard lock(mu);
    if (result || state != State::kQueued) return false;
    state = State::kRunning;
    return true;
  }
  void Finish(Result<std::string> r) {
    std::lock_guard lock(mu);
    if (!result) result = std::move(r);
    state = State::kDone;
    cv.notify_all();
  }
  // When quitting: a queued wait never runs; a running synchronous one is
  // left to finish (its function holds the caller's references).
  void Release() {
    std::lock_guard lock(mu);
    if (result) return;
    if (state == State::kQueued || async) {
      result = Fail(Error::New(std::string(kQuittingText)));
      cv.notify_all();
    }
  }
};

Result<std::unique_ptr<GtkShellHost>> GtkShellHost::Create(Options options, int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) {
    return Fail(Error::New("无法打开图形显示（DISPLAY 或 WAYLAND_DISPLAY 未设置或不可用）"));
  }
  return std::unique_ptr<GtkShellHost>(new GtkShellHost(std::move(options)));
}

GtkShellHost::GtkShellHost(Options options) : options_(std::move(options)), ui_thread_(std::this_thread::get_id()) {
  WebKitWebsiteDataManager* data = nullptr;
  if (options_.page_data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string cache = options_.page_data_dir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", options_.page_data_dir.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Our scheme is a secure context (the page's clipboard and crypto need
  // one) and is answered from memory only.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "qorv");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qorv");
  webkit_web_context_register_uri_scheme(
      context, "qorv",
      [](WebKitURISchemeRequest* request, gpointer data) {
        const PageSource& page = static_cast<GtkShellHost*>(data)->options_.page;
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<PageAsset> asset;
        if (uri.starts_with("qorv://app/") && path && page.find) asset = page.find(path);
        if (!asset) {
          GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
          webkit_uri_scheme_request_finish_error(request, err);
          g_error_free(err);
          return;
        }
        GInputStream* stream =
            g_memory_input_stream_new_from_data(asset->body.data(), static_cast<gssize>(asset->body.size()), nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        // WebKit takes a bare MIME type here ("text/javascript; charset=utf-8"
        // would not count as a script, and nosniff refuses it); the header
        // keeps the charset.
        const std::string_view full = asset->content_type;
        const std::string mime(TrimSpace(full.substr(0, full.find(';'))));
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
        soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-cache");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
      },
      this, nullptr);
  web_context_ = context;
}

GtkShellHost::~GtkShellHost() {
  for (auto& weak : windows_) {
    if (auto w = weak.lock()) w->Destroy();
  }
  tray_.reset();
  if (web_context_) g_object_unref(static_cast<WebKitWebContext*>(web_context_));
}

int GtkShellHost::Run() {
  gtk_main();
  finishQuit();
  return 0;
}

void GtkShellHost::SetQuitHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  quit_hook_ = std::move(hook);
}

bool GtkShellHost::Quitting() const {
  std::lock_guard lock(mu_);
  return quitting_;
}

void GtkShellHost::Quit() {
  std::set<std::shared_ptr<Wait>> waits;
  {
    std::lock_guard lock(mu_);
    if (quitting_) return;
    quitting_ = true;
    waits.swap(waits_);
  }
  for (const auto& w : waits) w->Release();
  postToMainLoop([this] {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::move(quit_hook_);
    }
    // Dialogs still open were answered with the quitting error above.
    for (GtkNativeDialog* d : std::set<GtkNativeDialog*>(open_dialogs_)) gtk_native_dialog_hide(d);
    if (hook) hook();
    gtk_main_quit();
  });
}

void GtkShellHost::finishQuit() {
  if (quit_done_) return;
  quit_done_ = true;
  for (auto& weak : windows_) {
    if (auto w = weak.lock()) w->Destroy();
  }
  windows_.clear();
  tray_.reset();
}

Result<std::string> GtkShellHost::waitOnUi(std::function<void(std::shared_ptr<Wait>)> start, bool async) {
  auto wait = std::make_shared<Wait>();
  wait->async = async;
  {
    std::lock_guard lock(mu_);
    if (quitting_) return Fail(Error::New(std::string(kQuittingText)));
    waits_.insert(wait);
  }
  postToMainLoop([wait, start = std::move(start)] {
    if (wait->Claim()) start(wait);
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->result.has_value(); });
  Result<std::string> result = std::move(*wait->result);
  lock.unlock();
  std::lock_guard host_lock(mu_);
  waits_.erase(wait);
  return result;
}

Status GtkShellHost::RunOnUiSync(std::function<void()> fn) {
  if (OnUiThread()) {
    if (Quitting()) return Fail(Error::New(std::string(kQuittingText)));
    fn();
    return {};
  }
  auto r = waitOnUi(
      [&fn](std::shared_ptr<Wait> wait) {
        fn();
        wait->Finish(std::string());
      },
      false);
  if (!r) return Fail(r.error());
  return {};
}

void GtkShellHost::Post(std::function<void()> fn) {
  if (Quitting()) return;
  postToMainLoop([this, fn = std::move(fn)] {
    if (!Quitting()) fn();
  });
}

std::shared_ptr<ui::WindowRef> GtkShellHost::CreateWindow(const ui::WindowOptions& options) {
  auto window = std::make_shared<GtkPageWindow>(*this, options);
  window->Start("/");
  std::erase_if(windows_, [](const std::weak_ptr<GtkPageWindow>& w) { return w.expired(); });
  windows_.push_back(window);
  return window;
}

GtkWidget* GtkShellHost::DialogParent() const {
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if (auto w = it->lock(); w && w->Alive()) return w->Widget();
  }
  return nullptr;
}

Result<std::vector<ui::Rect>> GtkShellHost::Displays() {
  std::vector<ui::Rect> rects;
  auto st = RunOnUiSync([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    auto add = [&](GdkMonitor* m) {
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      rects.push_back(ui::Rect{g.x, g.y, g.width, g.height});
    };
    // The main display first: the window is sized from it.
    if (primary) add(primary);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m && m != primary) add(m);
    }
  });
  if (!st) return Fail(st.error());
  if (rects.empty()) return Fail(Error::New("没有可用的显示器"));
  return rects;
}

// ---- dialogs ----

Result<std::string> GtkShellHost::runDialog(std::function<GtkNativeDialog*()> make) {
  if (OnUiThread()) {
    // Called from a UI-thread handler: the dialog's own loop keeps the
    // window alive meanwhile.
    if (Quitting()) return Fail(Error::New(std::string(kQuittingText)));
    GtkNativeDialog* dialog = make();
    open_dialogs_.insert(dialog);
    const int response = gtk_native_dialog_run(dialog);
    open_dialogs_.erase(dialog);
    Result<std::string> r = Fail(Error::New(std::string(ui::kDialogCancelledText)));
    if (response == GTK_RESPONSE_ACCEPT) {
      std::unique_ptr<gchar, GCharDeleter> name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
      if (name) r = std::string(name.get());
    }
    g_object_unref(dialog);
    return r;
  }
  return waitOnUi(
      [this, make = std::move(make)](std::shared_ptr<Wait> wait) {
        GtkNativeDialog* dialog = make();
        open_dialogs_.insert(dialog);
        struct Pending {
          GtkShellHost* host;
          std::shared_ptr<Wait> wait;
        };
        g_signal_connect_data(
            dialog, "response",
            Callback(+[](GtkNativeDialog* d, gint response, gpointer data) {
              auto* p = static_cast<Pending*>(data);
              Result<std::string> r = Fail(Error::New(std::string(ui::kDialogCancelledText)));
              if (response == GTK_RESPONSE_ACCEPT) {
                std::unique_ptr<gchar, GCharDeleter> name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                if (name) r = std::string(name.get());
              }
              p->wait->Finish(std::move(r));
              p->host->open_dialogs_.erase(d);
              // The dialog goes once its signal has returned.
              g_idle_add([](gpointer obj) -> gboolean {
                g_object_unref(obj);
                return G_SOURCE_REMOVE;
              }, d);
            }),
            new Pending{this, std::move(wait)},
            [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
        gtk_native_dialog_show(dialog);
      },
      true);
}

Result<std::string> GtkShellHost::Open(const ui::OpenDialogOptions& options) {
  return runDialog([this, options] {
    const bool folder = options.can_choose_directories && !options.can_choose_files;
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        options.title.c_str(), GTK_WINDOW(DialogParent()),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    for (const auto& f : options.filters) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), makeFilter(f));
    return GTK_NATIVE_DIALOG(d);
  });
}

Result<std::string> GtkShellHost::Save(const ui::SaveDialogOptions& options) {
  return runDialog([this, options] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        options.message.c_str(), GTK_WINDOW(DialogParent()), GTK_FILE_CHOOSER_ACTION_SAVE,
        options.button_text.empty() ? nullptr : options.button_text.c_str(), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, options.can_create_directories);
    if (!options.starting_folder.empty()) gtk_file_chooser_set_current_folder(chooser, options.starting_folder.c_str());
    if (!options.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
    for (const auto& f : options.filters) gtk_file_chooser_add_filter(chooser, makeFilter(f));
    if (options.allow_other_file_types && !options.filters.empty()) {
      gtk_file_chooser_add_filter(chooser, makeFilter(ui::FileFilter{"*", "*"}));
    }
    return GTK_NATIVE_DIALOG(d);
  });
}

// ---- clipboard ----

Result<std::string> GtkShellHost::GetText() {
  std::optional<std::string> text;
  auto st = RunOnUiSync([&] {
    std::unique_ptr<gchar, GCharDeleter> t(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
    text = t ? std::string(t.get()) : std::string();
  });
  if (!st) return Fail(st.error());
  return text.value_or(std::string());
}

Status GtkShellHost::SetText(const std::string& text) {
  return RunOnUiSync([&] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    // Kept by the clipboard manager (where there is one) after we exit.
    gtk_clipboard_store(cb);
  });
}

// ---- the browser ----

Status GtkShellHost::OpenExternalURL(const std::string& url) {
  const std::string lower = ToLowerASCII(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return Fail(Errorf("只能在浏览器中打开 http 或 https 地址: {}", Quote(url)));
  }
  if (options_.open_external) return options_.open_external(url);
  std::unique_ptr<gchar, GCharDeleter> opener(g_find_program_in_path("xdg-open"));
  if (!opener || opener.get()[0] != '/') return Fail(Error::New("打开浏览器失败: 找不到 xdg-open"));
  // No shell: the address is one argument of an absolute program, and the
  // child is reaped by GLib.
  gchar* argv[] = {opener.get(), const_cast<gchar*>(url.c_str()), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, nullptr, &err)) {
    Error e = Errorf("打开浏览器失败: {}", err ? err->message : "spawn failed");
    if (err) g_error_free(err);
    return Fail(e);
  }
  return {};
}

// ---- the tray ----

Status GtkShellHost::ShowTray(const TrayOptions& options) {
  tray_ = std::make_unique<GtkTray>(options);
  return {};
}

bool GtkShellHost::TrayReachable() const { return tray_ != nullptr && StatusNotifierHostPresent(); }

}  // namespace qorv::shell::gtk
