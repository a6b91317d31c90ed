// The real window under a virtual X display: GtkShellHost loads a self-test
// page from its own asset table over qorv://app/, the page calls the real
// App bindings (over a DownloadManager in a temporary folder) through the
// script-message carrier, and reports what it saw; then the window is
// photographed from the X server and the picture must show the page.
//
// With --embedded the window shows the page built into the executable
// instead: it must call GetAppVersion over the same carrier and draw.
//
// Prints one "selftest: ..." line per check and exits 0 only when all pass.
// Run by CTest under xvfb-run (label gtk).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/json.h"
#include "config/app_settings.h"
#include "manager/download_manager.h"
#include "shell/gtk/gtk_shell.h"
#include "support/offline_settings.h"
#include "support/temp_dir.h"
#include "ui/ui.h"
#include "ui/ui_assets.h"

namespace {

using qorv::Json;
namespace gtk = qorv::shell::gtk;
namespace ui = qorv::ui;

// Drives one GTK window end to end and judges it after the event loop has ended. main wraps each
// bound method in a recording layer, hands the table to a BridgeCore, creates the window and runs
// the loop. From there the page leads: its calls reach the wrappers, and its ping, click and done
// events reach the handlers in main. The done event, or GetAppVersion in embedded mode, starts a
// timer that photographs the window and finally quits. The recorded names and URLs are shared
// under one mutex, while the results and the picture are written on the UI thread and checked once
// the loop has returned.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>selftest</title>
<style>
  html, body { margin: 0; height: 100%; background: rgb(27, 38, 54); }
  #block { position: absolute; left: 40px; top: 40px; width: 300px; height: 200px; background: rgb(250, 200, 40); }
</style>
<script>window.inlineRan = true;</script>
<script src="/selftest.js"></script>
</head><body><div id="block"></div></body></html>)";

// The page's side: its own small client of the carrier, then the checks.
constexpr std::string_view kScript = R"JS(
'use strict';
const pending = new Map();
let nextId = 1;
const events = [];
window.__qorv = {
  recv(text) {
    const m = typeof text === 'string' ? JSON.parse(text) : text;
    if (m.t === 'ret') { const p = pending.get(m.id); pending.delete(m.id); if (p) p(m); }
    else if (m.t === 'ev') { events.push(m); }
  },
};
const post = (m) => window.webkit.messageHandlers.qorv.postMessage(JSON.stringify(m));
function call(target, args = []) {
  const id = nextId++;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    post(Object.assign({ t: 'call', id, a: args }, target));
  });
}
const byName = (n, a) => call({ n }, a);
function fnv1a(text) {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) { h ^= b; h = Math.imul(h, 0x01000193) >>> 0; }
  return h;
}
const waitFor = async (pred) => { for (let i = 0; i < 400 && !pred(); i++) await new Promise((r) => setTimeout(r, 25)); return pred(); };

async function run() {
  const r = {};
  r.version_by_name = await byName('qorv.App.GetAppVersion');
  r.version_by_id = await call({ b: fnv1a('qorv.App.GetAppVersion') });
  r.tasks = await byName('qorv.App.GetTasks');
  r.max_concurrent = await byName('qorv.App.GetMaxConcurrentTasks');
  r.settings_keys = Object.keys((await byName('qorv.App.GetSettings')).v || {}).length;
  r.unknown = await byName('qorv.App.NoSuchMethod');
  r.bad_args = await byName('qorv.App.SetMaxConcurrentTasks', ['many']);
  r.clip_set = await byName('Clipboard.SetText', ['剪贴板 ✓ clip']);
  r.clip_get = await byName('Clipboard.GetText');
  // Replies may come in any order: several at once, matched by id.
  const many = await Promise.all([1, 2, 3, 4, 5, 6, 7, 8].map(() => byName('qorv.App.GetAppVersion')));
  r.concurrent_ok = many.every((m) => m.ok && m.v === r.version_by_name.v);
  post({ t: 'emit', name: 'selftest_ping', data: { n: 7, text: '回声' } });
  r.echo = (await waitFor(() => events.some((e) => e.name === 'selftest_pong'))) ? events.find((e) => e.name === 'selftest_pong').data : null;
  r.inline_script_ran = window.inlineRan === true;
  r.secure_context = window.isSecureContext;
  r.origin = location.href;
  // Navigation stays on our scheme: the page started these, no user did.
  r.window_open = window.open('https://example.invalid/popup') === null;
  r.fetch_outside = await fetch('https://example.invalid/x').then(() => 'loaded', () => 'refused');
  r.missing_asset = await fetch('/no-such-file.js').then((x) => x.status, () => 'refused');
  const link = document.createElement('a');
  link.href = 'https://example.invalid/clicked';
  document.body.appendChild(link);
  link.click();
  const blank = document.createElement('a');
  blank.href = 'https://example.invalid/blank';
  blank.target = '_blank';
  document.body.appendChild(blank);
  blank.click();
  location.href = 'https://example.invalid/away';
  await new Promise((res) => setTimeout(res, 300));
  r.still_here = location.href;
  r.after_nav = await byName('qorv.App.GetAppVersion');
  // A link the user clicks (a real press from the X server) goes to the
  // browser; the page stays.
  const user = document.createElement('a');
  user.href = 'https://example.invalid/clicked-by-user';
  user.style.cssText = 'position:fixed;left:400px;top:300px;width:200px;height:100px;display:block;background:rgb(250,200,40)';
  document.body.appendChild(user);
  await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
  post({ t: 'emit', name: 'selftest_click', data: { x: 500, y: 350 } });
  r.user_click = await waitFor(() => events.some((e) => e.name === 'selftest_clicked'));
  r.after_click = location.href;
  post({ t: 'emit', name: 'selftest_done', data: r });
}
run().catch((e) => post({ t: 'emit', name: 'selftest_done', data: { thrown: String(e) } }));
)JS";

// Counts failures instead of stopping at the first, so one run reports on every check it reaches;
// main turns the count into the exit code.
struct Checks {
  int failed = 0;
  void Expect(bool ok, const std::string& what, const std::string& detail = {}) {
    std::printf("selftest: %s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    // Output to a pipe is block buffered, so each line is flushed to survive a later crash.
    std::fflush(stdout);
    if (!ok) ++failed;
  }
};

// The window as the X server shows it: distinct colours seen, and whether
// the page's background and its block are both there.
struct Picture {
  // Stays false when there was nothing to photograph, which tells a missing picture from one with
  // the wrong content.
  bool taken = false;
  bool background = false;
  bool block = false;
  // Counted over the sampled pixels only, so it is a lower bound for the whole window.
  size_t colours = 0;
};

// Reads the window's pixels back through GDK and returns an empty Picture if the widget has no
// GdkWindow yet or the read fails. Each successful call overwrites the same PNG, so the file shows
// the last attempt. Call it on the UI thread.
Picture photograph(GtkWidget* window, const std::string& save_to) {
  Picture p;
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return p;
  const int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
  GdkPixbuf* pix = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h);
  if (!pix) return p;
  p.taken = true;
  // Rows may be padded, so a pixel is found through the row stride and not through width times
  // channels. With 3 channels, the pixel at x=2, y=4 starts at byte 4 * stride + 6.
  const int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_get_pixels(pix);
  std::set<uint32_t> seen;
  // Every second row and column is enough: at scale 1 the 300 by 200 block still gives 150 * 100 =
  // 15000 samples, for a quarter of the work.
  for (int y = 0; y < gdk_pixbuf_get_height(pix); y += 2) {
    for (int x = 0; x < gdk_pixbuf_get_width(pix); x += 2) {
      const guchar* c = px + y * stride + x * n;
      // Packs red, green and blue into one number, so 250, 200, 40 becomes 0xFAC828. A fourth
      // channel, if present, is ignored.
      seen.insert(uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]);
      // The match is exact, so these two colours must stay equal to the ones in the style sheet of
      // kPage.
      if (c[0] == 27 && c[1] == 38 && c[2] == 54) p.background = true;
      if (c[0] == 250 && c[1] == 200 && c[2] == 40) p.block = true;
    }
  }
  p.colours = seen.size();
  // A failed save is not reported and does not change the result, which rests on the pixels in
  // memory.
  gdk_pixbuf_save(pix, save_to.c_str(), "png", nullptr, nullptr);
  // gdk_pixbuf_get_from_window gives the caller a reference of its own; without this each attempt
  // would leak a full picture.
  g_object_unref(pix);
  return p;
}

// Photographs the window every 100 ms until `drawn` accepts the picture or
// about 20 s passed, then quits; the last picture is left in `out`.
void photographThenQuit(gtk::GtkShellHost& host, std::shared_ptr<ui::WindowRef> window, std::string shot,
                        std::function<bool(const Picture&)> drawn, Picture* out) {
  // The timer outlives the function that starts it, so its state lives on the heap and is deleted
  // on the tick that ends the timer. It shares ownership of the window, but host and out are plain
  // pointers that must stay valid until then.
  struct Try {
    gtk::GtkShellHost* host;
    std::shared_ptr<ui::WindowRef> window;
    std::string shot;
    std::function<bool(const Picture&)> drawn;
    Picture* out;
    // Attempts left: 200 ticks of 100 ms make the 20 seconds.
    int left;
  };
  // GLib takes a plain function pointer, so the lambda captures nothing and gets its state through
  // the data argument.
  g_timeout_add(100, [](gpointer d) -> gboolean {
    auto* t = static_cast<Try*>(d);
    auto* w = static_cast<gtk::GtkPageWindow*>(t->window.get());
    *t->out = photograph(w->Widget(), t->shot);
    // An accepted picture stops at once; otherwise the counter drops, and the 200th refusal ends
    // the run too. Quitting says nothing about success: main judges the picture left in out.
    if (t->drawn(*t->out) || --t->left <= 0) {
      t->host->Quit();
      delete t;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, new Try{&host, std::move(window), std::move(shot), std::move(drawn), out, 200});
}

}  // namespace

// Setup order matters here: the closures below hold references to locals of main, so those locals
// must outlive the loop. Returns 0 when all checks pass, 1 on a failure and 77 when the run is
// skipped.
int main(int argc, char** argv) {
  bool embedded = false;
  std::string shot = "gtk_window_selftest.png";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--embedded") {
      embedded = true;
    } else {
      // Any argument other than --embedded is taken as the path of the PNG, and the last one wins.
      shot = argv[i];
    }
  }
  qorv::testing::TempDir dir;
  Json settings = qorv::config::ToJson(qorv::config::DefaultSettings());
  // BitTorrent is switched off and the settings are written before the manager is created on this
  // folder.
  settings["bt_settings"]["enabled"] = false;
  dir.Write("qorv_settings.json", settings.dump());
  qorv::testing::KeepTrackerListsOffline(dir.path());
  qorv::manager::DownloadManagerOptions mo;
  mo.headless = false;
  mo.data_dir = dir.path();
  auto manager = qorv::manager::DownloadManager::Create(std::move(mo));

  std::mutex mu;
  std::vector<std::string> opened;  // guarded by mu
  std::set<std::string> called;     // guarded by mu
  // Tested before the host is created, so a skip needs no display. The code 77 is the customary
  // one for a skipped test and differs from both pass and failure.
  if (embedded && ui::UIAssetsArePlaceholder()) {
    std::printf("selftest: skipped: this build embeds the placeholder page (no front-end build)\n");
    return 77;
  }
  gtk::GtkShellHost::Options ho;
  if (embedded) {
    ho.page = gtk::EmbeddedPage();
  } else {
    // Only two exact paths exist. Anything else gives nullopt, which the page's request for
    // /no-such-file.js depends on. The views point at constants with static storage, so they stay
    // valid.
    ho.page.find = [](std::string_view path) -> std::optional<gtk::PageAsset> {
      if (path == "/") return gtk::PageAsset{"text/html; charset=utf-8", kPage};
      if (path == "/selftest.js") return gtk::PageAsset{"text/javascript; charset=utf-8", kScript};
      return std::nullopt;
    };
    // The test page gets the same policy as the real interface, which is what lets the inline
    // script and the outside fetch serve as probes of it.
    ho.page.content_security_policy = std::string(ui::UIContentSecurityPolicy());
  }
  // Stands in for the browser: the URL is recorded and success is reported, so nothing is really
  // opened.
  ho.open_external = [&](const std::string& url) -> qorv::Status {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return {};
  };
  ho.console_to_stdout = true;
  auto created = gtk::GtkShellHost::Create(std::move(ho), &argc, &argv);
  if (!created) {
    std::printf("selftest: FAIL no display: %s\n", created.error().Message().c_str());
    return 1;
  }
  gtk::GtkShellHost& host = **created;

  ui::App app(*manager, {});
  app.SetApplication(&host);
  ui::ShellBuiltins builtins(host, app.MainWindow());
  // bound holds the real methods; table gets a recording wrapper for each and is the one the
  // bridge uses.
  ui::BindingTable bound, table;
  if (!ui::AddAppBindings(app, bound) || !ui::AddShellBuiltins(builtins, bound)) return 1;
  std::shared_ptr<ui::WindowRef> window;
  Picture picture;
  bool photographing = false;  // UI thread
  // Starts the photographs at most once, however often it is called; a second timer would compete
  // for the same picture and call Quit again.
  auto startPhotographs = [&](std::function<bool(const Picture&)> drawn) {
    // Posted because the flag and the window belong to the UI thread. The predicate is copied
    // since the closure outlives this call, while window is captured by reference and so read only
    // when the closure runs, after main has assigned it.
    host.Post([&, drawn] {
      if (photographing) return;
      photographing = true;
      photographThenQuit(host, window, shot, drawn, &picture);
    });
  };
  // Every method as bound, with a note of which the page called.
  for (const auto& entry : bound.Entries()) {
    (void)table.Add(entry->qualified_name, entry->privileged,
                    [&, name = entry->qualified_name, inner = entry->invoke](const Json& args) {
                      {
                        // The lock ends with this block, before the real method runs. A method
                        // that leads to open_external would otherwise deadlock, as that callback
                        // takes the same mutex.
                        std::lock_guard lock(mu);
                        called.insert(name);
                      }
                      // The built-in page sends no done event, so its version call is the sign
                      // that it is running. The photographs then repeat until it has drawn.
                      if (embedded && name == "qorv.App.GetAppVersion") {
                        // The real page draws far more than two colours.
                        startPhotographs([](const Picture& p) { return p.colours >= 8; });
                      }
                      return inner(args);
                    });
  }
  ui::BridgeCore bridge(std::move(table));

  Checks checks;
  Json results;
  // Sends the data back unchanged, so the page can show that both directions keep numbers and
  // non-ASCII text.
  bridge.OnPageEvent("selftest_ping", [&](const Json& data) { bridge.Emit("selftest_pong", data); });
  // Clicks where the page asks (pointer events as GDK delivers them), and answers
  // once the browser was asked to open something (bounded).
  bridge.OnPageEvent("selftest_click", [&](const Json& data) {
    // Coordinates are relative to the page's view. The page sends 500, 350, the centre of its
    // link, which spans 400 to 600 across and 300 to 400 down.
    const int x = data.value("x", 0), y = data.value("y", 0);
    host.Post([&, x, y] {
      auto* w = static_cast<gtk::GtkPageWindow*>(window.get());
      GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(w->View()));
      int ox = 0, oy = 0;
      // Events also carry root coordinates, which are the view's origin plus the position: an
      // origin of 10, 20 turns 500, 350 into 510, 370.
      gdk_window_get_origin(target, &ox, &oy);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
      // The motion goes first so that the pointer is over the link before the button goes down;
      // press and release at the same spot then make a click.
      for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* ev = gdk_event_new(type);
        if (type == GDK_MOTION_NOTIFY) {
          // gdk_event_free drops the event's reference to its window, so the event needs one of
          // its own or the view's window would lose a reference it still needs.
          ev->motion.window = GDK_WINDOW(g_object_ref(target));
          ev->motion.time = GDK_CURRENT_TIME;
          ev->motion.x = x;
          ev->motion.y = y;
          ev->motion.x_root = ox + x;
          ev->motion.y_root = oy + y;
        } else {
          ev->button.window = GDK_WINDOW(g_object_ref(target));
          ev->button.time = GDK_CURRENT_TIME;
          ev->button.x = x;
          ev->button.y = y;
          ev->button.x_root = ox + x;
          ev->button.y_root = oy + y;
          ev->button.button = 1;
          // The state describes the moment just before the event, when button 1 was still held.
          if (type == GDK_BUTTON_RELEASE) ev->button.state = GDK_BUTTON1_MASK;
        }
        gdk_event_set_device(ev, pointer);
        gtk_main_do_event(ev);
        gdk_event_free(ev);
      }
      // Heap state for the timer below, deleted when it answers. The pointers lead to locals of
      // main, which are still alive while the loop runs.
      struct Poll {
        std::mutex* mu;
        std::vector<std::string>* opened;
        ui::BridgeCore* bridge;
        int left;
      };
      // Polling returns to the main loop between looks, so the click can be processed; blocking
      // here would hold up the very request it waits for. 400 ticks of 50 ms allow about 20
      // seconds.
      g_timeout_add(50, [](gpointer d) -> gboolean {
        auto* p = static_cast<Poll*>(d);
        bool seen;
        {
          std::lock_guard lock(*p->mu);
          seen = !p->opened->empty();
        }
        if (!seen && --p->left > 0) return G_SOURCE_CONTINUE;
        // Sent when time runs out as well, with false as its data, and after the mutex was
        // released.
        p->bridge->Emit("selftest_clicked", seen);
        delete p;
        return G_SOURCE_REMOVE;
      }, new Poll{&mu, &opened, &bridge, 400});
    });
  });
  bridge.OnPageEvent("selftest_done", [&](const Json& data) {
    // The data is copied into the closure, so results is written on the UI thread and main can
    // read it without a lock once the loop has ended.
    host.Post([&, data] { results = data; });
    startPhotographs([](const Picture& p) { return p.background && p.block; });
  });
  // Without a page that ever calls, the run still ends (and fails).
  g_timeout_add_seconds(90, [](gpointer h) -> gboolean {
    static_cast<gtk::GtkShellHost*>(h)->Quit();
    return G_SOURCE_REMOVE;
  }, &host);

  // Assigned before the loop starts, because the click and photograph closures read this variable
  // through a reference.
  window = host.CreateWindow(ui::WindowOptions{"Qorv selftest", {1000, 640}, {400, 300}, false});
  app.MainWindow().Set(window);
  // After the window, as the start-up does: the page joins on its first call.
  host.SetBridge(&bridge);
  // Blocks until Quit is called, either by the photograph timer or by the 90 second guard.
  const int rc = host.Run();
  // The bridge is shut down while the window still exists; then the app's reference and the local
  // one are dropped.
  bridge.Shutdown();
  app.MainWindow().Set(nullptr);
  window.reset();

  checks.Expect(rc == 0, "the loop ended normally");
  checks.Expect(picture.taken, "screenshot taken", shot);
  if (embedded) {
    std::lock_guard lock(mu);
    std::string names;
    for (const auto& n : called) names += n + " ";
    checks.Expect(called.contains("qorv.App.GetAppVersion"), "the embedded page called GetAppVersion", names);
    checks.Expect(picture.colours >= 8, "the screenshot shows the page", "colours=" + std::to_string(picture.colours));
  } else {
    checks.Expect(picture.background && picture.block, "the screenshot shows the page",
                  "colours=" + std::to_string(picture.colours));
    const Json& r = results;
    std::printf("selftest: results %s\n", r.dump().c_str());
    checks.Expect(!r.contains("thrown"), "the page ran to the end", r.value("thrown", ""));
    // True only for a reply that is present and has ok set. The key is tested first because r is
    // const and a lookup cannot add a missing entry.
    auto okValue = [&](const char* key) { return r.contains(key) && r[key].value("ok", false); };
    checks.Expect(okValue("version_by_name") && r["version_by_name"]["v"] == app.GetAppVersion(), "GetAppVersion by name");
    // The id is the 32-bit FNV-1a hash of the qualified name, computed by the page itself, so both
    // sides must hash the same bytes.
    checks.Expect(okValue("version_by_id") && r["version_by_id"]["v"] == app.GetAppVersion(), "GetAppVersion by id");
    checks.Expect(okValue("tasks") && r["tasks"]["v"].is_array(), "GetTasks");
    checks.Expect(okValue("max_concurrent") && r["max_concurrent"]["v"].is_number(), "GetMaxConcurrentTasks");
    checks.Expect(r.value("settings_keys", 0) > 5, "GetSettings");
    checks.Expect(r.contains("unknown") && r["unknown"]["ok"] == false && r["unknown"]["err"]["message"].is_string(),
                  "an unknown method is an error reply");
    checks.Expect(r.contains("bad_args") && r["bad_args"]["ok"] == false && r["bad_args"]["err"].contains("cause"),
                  "a wrong argument is an error reply with a cause");
    checks.Expect(okValue("clip_set") && okValue("clip_get") && r["clip_get"]["v"] == "剪贴板 ✓ clip",
                  "the clipboard round trip");
    checks.Expect(r.value("concurrent_ok", false), "eight calls at once, matched by id");
    checks.Expect(r.contains("echo") && r["echo"] == Json{{"n", 7}, {"text", "回声"}}, "page event in, event out");
    // The default is true, so a missing result fails the check instead of passing as a refused
    // script.
    checks.Expect(r.value("inline_script_ran", true) == false, "the CSP header is applied (inline script refused)");
    checks.Expect(r.value("secure_context", false), "qorv://app/ is a secure context");
    checks.Expect(r.value("origin", "") == "qorv://app/", "the page loaded from qorv://app/");
    checks.Expect(r.value("window_open", false), "window.open is refused");
    checks.Expect(r.value("fetch_outside", "") == "refused", "the CSP keeps fetches at home");
    // The page reports either a status number or the word refused; both differ from 200 and pass.
    checks.Expect(r.contains("missing_asset") && r["missing_asset"] != 200, "an unknown asset is not served");
    // The address is read 300 ms after the attempt to leave, and the further call shows that the
    // page can still reach its bindings.
    checks.Expect(r.value("still_here", "") == "qorv://app/" && okValue("after_nav"),
                  "a navigation the page starts is refused");
    checks.Expect(r.value("user_click", false) && r.value("after_click", "") == "qorv://app/",
                  "a link the user clicks opens in the browser, not in the window");
    std::lock_guard lock(mu);
    // Only the user's click: none of the page's own attempts.
    checks.Expect(opened == std::vector<std::string>{"https://example.invalid/clicked-by-user"},
                  "only the clicked link reached the browser", std::to_string(opened.size()));
  }
  (void)manager->Shutdown();
  std::printf("selftest: %s\n", checks.failed == 0 ? "PASSED" : "FAILED");
  return checks.failed == 0 ? 0 : 1;
}
