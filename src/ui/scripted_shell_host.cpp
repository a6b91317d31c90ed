/*
 * Simulates a window system in memory. ScriptedShellHost owns one thread that runs queued
 * functions in order, and ScriptedWindow keeps its state in plain fields while logging operations
 * as text. Dialogs return answers pushed beforehand, and the options, URLs and clipboard text
 * passed in are kept for reading back. Each class guards its state with its own mu_, which is
 * released before queued functions, closing hooks or drop handlers run.
 */
#include "ui/scripted_shell_host.h"

#include <future>

#include <fmt/format.h>

namespace qorv::ui {

// ---- ScriptedWindow ----

ScriptedWindow::ScriptedWindow(std::thread::id ui_thread, WindowOptions options)
    : ui_thread_(ui_thread), options_(std::move(options)), visible_(!options_.hidden), size_(options_.size) {}

// A call from a thread other than the one given at construction is counted but still carried out,
// so OffUiThreadCalls reports the breach without preventing it.
void ScriptedWindow::record(std::string op) {
  // Caller holds mu_.
  if (std::this_thread::get_id() != ui_thread_) ++off_ui_thread_;
  operations_.push_back(std::move(op));
}

void ScriptedWindow::Show() {
  std::lock_guard lock(mu_);
  record("Show");
  visible_ = true;
}
void ScriptedWindow::Hide() {
  std::lock_guard lock(mu_);
  record("Hide");
  visible_ = false;
}
void ScriptedWindow::Present() {
  std::lock_guard lock(mu_);
  record("Present");
  visible_ = true;
  // Unlike Show, which leaves minimized_ alone, this also restores an iconified window.
  minimized_ = false;
}
void ScriptedWindow::Iconify() {
  std::lock_guard lock(mu_);
  record("Iconify");
  minimized_ = true;
}
void ScriptedWindow::ToggleMaximize() {
  std::lock_guard lock(mu_);
  record("ToggleMaximize");
  maximized_ = !maximized_;
}
void ScriptedWindow::Close() {
  std::function<bool()> hook;
  {
    std::lock_guard lock(mu_);
    record("Close");
    // Copied so that the hook runs without mu_ and can call back into this window, for instance to
    // hide it.
    hook = closing_;
  }
  // A hook returning false vetoes the close: the window keeps its state, though "Close" is already
  // in the log. Without a hook the close goes ahead.
  if (hook && !hook()) return;
  std::lock_guard lock(mu_);
  closed_ = true;
  visible_ = false;
}
bool ScriptedWindow::IsVisible() const {
  std::lock_guard lock(mu_);
  return visible_;
}
bool ScriptedWindow::IsMinimized() const {
  std::lock_guard lock(mu_);
  return minimized_;
}
Point ScriptedWindow::Position() const {
  std::lock_guard lock(mu_);
  return position_;
}
Size ScriptedWindow::GetSize() const {
  std::lock_guard lock(mu_);
  return size_;
}
void ScriptedWindow::SetSize(Size size) {
  std::lock_guard lock(mu_);
  record(fmt::format("SetSize {}x{}", size.width, size.height));
  size_ = size;
}
void ScriptedWindow::Center() {
  std::lock_guard lock(mu_);
  record("Center");
}
void ScriptedWindow::SetActivationToken(const std::string& token) {
  std::lock_guard lock(mu_);
  record("SetActivationToken " + token);
}

void ScriptedWindow::StartMoveDrag() {
  std::lock_guard lock(mu_);
  record("StartMoveDrag");
}
void ScriptedWindow::OnClosing(std::function<bool()> hook) {
  std::lock_guard lock(mu_);
  closing_ = std::move(hook);
}
void ScriptedWindow::OnFilesDropped(std::function<void(std::vector<std::string>)> handler) {
  std::lock_guard lock(mu_);
  dropped_ = std::move(handler);
}

// Sets the flags without logging an operation, so a test can prepare a state and Operations()
// still shows just what the code under test did.
void ScriptedWindow::SetState(bool visible, bool minimized) {
  std::lock_guard lock(mu_);
  visible_ = visible;
  minimized_ = minimized;
}
void ScriptedWindow::SetGeometry(Point position, Size size) {
  std::lock_guard lock(mu_);
  position_ = position;
  size_ = size;
}
std::vector<std::string> ScriptedWindow::Operations() const {
  std::lock_guard lock(mu_);
  return operations_;
}
int ScriptedWindow::OffUiThreadCalls() const {
  std::lock_guard lock(mu_);
  return off_ui_thread_;
}
bool ScriptedWindow::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
void ScriptedWindow::DropFiles(std::vector<std::string> paths) {
  std::function<void(std::vector<std::string>)> handler;
  {
    std::lock_guard lock(mu_);
    // Copied out for the same reason as the hook in Close; with no handler installed the paths are
    // dropped.
    handler = dropped_;
  }
  if (handler) handler(std::move(paths));
}

// ---- ScriptedShellHost ----

ScriptedShellHost::ScriptedShellHost() : displays_(std::vector<Rect>{}) {
  // Started in the body, once the members are constructed, because uiLoop uses the mutex, the
  // condition variable and the queue at once.
  ui_thread_ = std::thread([this] { uiLoop(); });
}

ScriptedShellHost::~ScriptedShellHost() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the change cannot slip in between the loop's predicate check and its
    // wait, which would lose the wake-up and hang the join.
    stopping_ = true;
  }
  wake_.notify_all();
  ui_thread_.join();
}

void ScriptedShellHost::uiLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    // Reached with an empty queue only when stopping. Work queued earlier is run first, so a
    // caller blocked in RunOnUiSync is released before the thread ends.
    if (queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked during the call because fn may use the host itself, such as Post or Displays, which
    // take mu_.
    lock.unlock();
    fn();
    // Destroys the function's captures while mu_ is still free, in case a destructor calls back
    // into the host.
    fn = nullptr;
    lock.lock();
  }
}

Status ScriptedShellHost::RunOnUiSync(std::function<void()> fn) {
  // Queueing from the UI thread and then waiting would deadlock, since that thread is the one that
  // empties the queue. This path runs fn even after Quit.
  if (std::this_thread::get_id() == ui_thread_.get_id()) {
    fn();
    return Ok();
  }
  // Shared because std::function needs a copyable callable and a promise can only be moved; the
  // queued function also keeps it alive through set_value.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(mu_);
    if (quitting_ || stopping_) return Fail(Error::New("quitting"));
    queue_.push_back([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
  }
  wake_.notify_one();
  // Waits without mu_, which uiLoop needs to take the function off the queue. The caller must not
  // hold a lock that fn wants.
  finished.wait();
  return Ok();
}

void ScriptedShellHost::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Work posted after Quit is discarded silently, whereas RunOnUiSync reports an error.
    if (quitting_ || stopping_) return;
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

std::shared_ptr<WindowRef> ScriptedShellHost::CreateWindow(const WindowOptions& options) {
  // The window is built on the calling thread but given the UI thread's id, against which its
  // operations are checked.
  return std::make_shared<ScriptedWindow>(ui_thread_.get_id(), options);
}

std::shared_ptr<ScriptedWindow> ScriptedShellHost::MakeWindow(WindowOptions options) {
  return std::make_shared<ScriptedWindow>(ui_thread_.get_id(), std::move(options));
}

Result<std::vector<Rect>> ScriptedShellHost::Displays() {
  std::lock_guard lock(mu_);
  return displays_;
}

void ScriptedShellHost::SetDisplays(Result<std::vector<Rect>> displays) {
  std::lock_guard lock(mu_);
  displays_ = std::move(displays);
}

Status ScriptedShellHost::OpenExternalURL(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_urls_.push_back(url);
  return Ok();
}

void ScriptedShellHost::Quit() {
  std::lock_guard lock(mu_);
  // Refuses new work only: functions already queued still run, and the thread lives on until the
  // destructor.
  quitting_ = true;
}

bool ScriptedShellHost::Quitting() const {
  std::lock_guard lock(mu_);
  return quitting_;
}

void ScriptedShellHost::PushDialogAnswer(Result<std::string> answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

// Open and Save draw on the same queue, so answers must be pushed in the order the dialogs will
// appear. When none is left the call fails at once instead of blocking.
Result<std::string> ScriptedShellHost::nextAnswer() {
  // Caller holds mu_.
  if (answers_.empty()) return Fail(Error::New("no scripted dialog answer"));
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

Result<std::string> ScriptedShellHost::Open(const OpenDialogOptions& options) {
  std::lock_guard lock(mu_);
  // Recorded before the answer is taken, so the request shows up in OpenDialogs() even when no
  // answer was scripted.
  open_dialogs_.push_back(options);
  return nextAnswer();
}

Result<std::string> ScriptedShellHost::Save(const SaveDialogOptions& options) {
  std::lock_guard lock(mu_);
  save_dialogs_.push_back(options);
  return nextAnswer();
}

Result<std::string> ScriptedShellHost::GetText() {
  std::lock_guard lock(mu_);
  return clipboard_;
}

Status ScriptedShellHost::SetText(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
  return Ok();
}

std::vector<OpenDialogOptions> ScriptedShellHost::OpenDialogs() const {
  std::lock_guard lock(mu_);
  return open_dialogs_;
}
std::vector<SaveDialogOptions> ScriptedShellHost::SaveDialogs() const {
  std::lock_guard lock(mu_);
  return save_dialogs_;
}
std::vector<std::string> ScriptedShellHost::OpenedURLs() const {
  std::lock_guard lock(mu_);
  return opened_urls_;
}

}  // namespace qorv::ui
