/*
 * Puts a quit protocol, a current window and injected events around a scripted host. Quit sets a
 * flag that turns away new RunOnUiSync and Post calls and wakes Run, which runs the hook on the
 * still working UI thread before it stops the scripted host. The Test.* bindings decode a JSON
 * argument list and either feed the host or report what it recorded. mu_ guards the flag, the
 * handlers and the window, and is released before a caller's function runs.
 */
#include "ui/test_shell_host.h"

#include "base/json.h"

namespace qorv::ui {

Status TestShellHost::RunOnUiSync(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // The lock ends before the call below: fn may call Quit or CurrentWindow, which take mu_
    // themselves, and would deadlock while this thread waits for it.
    if (quit_requested_) return Fail(Error::New("quitting"));
  }
  return scripted_.RunOnUiSync(std::move(fn));
}

void TestShellHost::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (quit_requested_) return;
  }
  scripted_.Post(std::move(fn));
}

std::shared_ptr<WindowRef> TestShellHost::CreateWindow(const WindowOptions& options) {
  auto window = scripted_.MakeWindow(options);
  if (!options.hidden) window->SetState(true, false);
  std::lock_guard lock(mu_);
  window_ = window;
  return window;
}

void TestShellHost::Quit() {
  {
    std::lock_guard lock(mu_);
    if (quit_requested_) return;
    // Set under the mutex that Run's wait checks it with, so the wakeup cannot be missed; a Quit
    // before Run makes Run go straight on.
    quit_requested_ = true;
  }
  quit_cv_.notify_all();
}

void TestShellHost::SetQuitHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  quit_hook_ = std::move(hook);
}

void TestShellHost::SetSecondLaunchHandler(SecondLaunchHandler handler) {
  std::lock_guard lock(mu_);
  second_launch_ = std::move(handler);
}

void TestShellHost::Run() {
  std::function<void()> hook;
  {
    std::unique_lock lock(mu_);
    quit_cv_.wait(lock, [&] { return quit_requested_; });
    // Copied so that it runs without mu_. It then goes to scripted_ directly, because this class's
    // own RunOnUiSync refuses work from now on.
    hook = quit_hook_;
  }
  // The quit hook has the UI thread to itself: everyone else's RunOnUiSync
  // already fails.
  if (hook) (void)scripted_.RunOnUiSync(hook);
  // Comes last, since a host that is quitting would refuse the hook as well.
  scripted_.Quit();
}

bool TestShellHost::DropFiles(std::vector<std::string> paths) {
  auto window = CurrentWindow();
  if (!window) return false;
  // Also false once Quit was called, since this RunOnUiSync then refuses. The captures by
  // reference hold because it waits for the lambda.
  return RunOnUiSync([&] { window->DropFiles(std::move(paths)); }).has_value();
}

bool TestShellHost::SecondLaunch(std::vector<std::string> argv, std::string cwd) {
  SecondLaunchHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = second_launch_;
  }
  if (!handler) return false;
  // Runs on the caller's thread, outside mu_, so the handler may call back into this host.
  handler(std::move(argv), std::move(cwd));
  return true;
}

std::shared_ptr<ScriptedWindow> TestShellHost::CurrentWindow() const {
  std::lock_guard lock(mu_);
  return window_;
}

namespace {

// All or nothing: ["a", 1] fails as a whole, while an empty array gives an empty list.
Result<std::vector<std::string>> stringList(const Json& v) {
  if (!v.is_array()) return Fail(Error::New("expected a list of texts"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return Fail(Error::New("expected a list of texts"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Json filtersJson(const std::vector<FileFilter>& filters) {
  Json out = Json::array();
  for (const auto& f : filters) out.push_back({{"display_name", f.display_name}, {"pattern", f.pattern}});
  return out;
}

}  // namespace

// The invokers keep a reference to host, so it must outlive the table. The first failed Add ends
// the loop and leaves the earlier bindings in place.
Status AddTestShellBindings(TestShellHost& host, BindingTable& table) {
  struct Binding {
    const char* name;
    BindingInvoker invoke;
  };
  const Binding bindings[] = {
      {"Test.PushDialogAnswer",
       [&host](const Json& a) -> Result<Json> {
         if (a.size() != 1 || !(a[0].is_string() || a[0].is_null())) {
           return Fail(Error::New("Test.PushDialogAnswer: one path, or null for a cancel"));
         }
         if (a[0].is_null()) {
           host.Scripted().PushDialogAnswer(Fail(Error::New(std::string(kDialogCancelledText))));
         } else {
           host.Scripted().PushDialogAnswer(a[0].get<std::string>());
         }
         return Json(nullptr);
       }},
      {"Test.DropFiles",
       [&host](const Json& a) -> Result<Json> {
         auto paths = a.size() == 1 ? stringList(a[0]) : Fail(Error::New("expected a list of texts"));
         if (!paths) return Fail(Wrapf("Test.DropFiles: {}", paths.error()));
         return Json(host.DropFiles(std::move(*paths)));
       }},
      {"Test.SecondLaunch",
       [&host](const Json& a) -> Result<Json> {
         auto argv = a.size() == 2 && a[1].is_string() ? stringList(a[0])
                                                       : Fail(Error::New("expected argv and a folder"));
         if (!argv) return Fail(Wrapf("Test.SecondLaunch: {}", argv.error()));
         return Json(host.SecondLaunch(std::move(*argv), a[1].get<std::string>()));
       }},
      {"Test.SetDisplays",
       [&host](const Json& a) -> Result<Json> {
         if (a.size() != 1 || !a[0].is_array()) return Fail(Error::New("Test.SetDisplays: a list of rectangles"));
         std::vector<Rect> displays;
         for (const auto& r : a[0]) {
           // A missing field counts as 0: {"width": 800, "height": 600} becomes a display at 0,0.
           displays.push_back({r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0)});
         }
         host.Scripted().SetDisplays(std::move(displays));
         return Json(nullptr);
       }},
      {"Test.WindowOperations",
       [&host](const Json&) -> Result<Json> {
         auto window = host.CurrentWindow();
         return window ? Json(window->Operations()) : Json::array();
       }},
      {"Test.OpenedURLs", [&host](const Json&) -> Result<Json> { return Json(host.Scripted().OpenedURLs()); }},
      {"Test.DialogRequests",
       [&host](const Json&) -> Result<Json> {
         // Open dialogs come first, then save dialogs, so the list does not show the order between
         // the two kinds.
         Json out = Json::array();
         for (const auto& o : host.Scripted().OpenDialogs()) {
           out.push_back({{"kind", "open"}, {"title", o.title}, {"files", o.can_choose_files},
                          {"directories", o.can_choose_directories}, {"filters", filtersJson(o.filters)}});
         }
         for (const auto& s : host.Scripted().SaveDialogs()) {
           out.push_back({{"kind", "save"}, {"message", s.message}, {"suggested_name", s.suggested_name},
                          {"filters", filtersJson(s.filters)}});
         }
         return out;
       }},
  };
  for (const auto& b : bindings) {
    // Privileged: they inject local paths and launches.
    if (auto st = table.Add(b.name, true, b.invoke); !st) return st;
  }
  return Ok();
}

}  // namespace qorv::ui
