/*
 * Exercises the code that opens a download or shows it in its folder, from path resolution up to
 * the calls on the download manager. Recording doubles stand in for the command runner and the
 * file manager, so most tests check exactly which command or reveal was asked for, and that a
 * refusal asks for neither. The BitTorrent rules run as a table over real files and links in a
 * temporary folder. Two tests use real parts instead: a spawned script found through PATH, and a
 * file manager served over a private D-Bus daemon. The last group goes through the manager and
 * checks how task ids are parsed, looked up and refused after shutdown.
 */
#include "manager/open_actions.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "manager/download_manager.h"
#include "manager_test_peer.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "test_tasks.h"
#include "torrent/core/error.h"

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls on the calling thread every 10 ms, so `done` may do work of its own, as the bus test does
// when it builds its fake there. It is asked once more after the deadline, so a condition that
// came true during the last sleep still counts.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Starts no process and reports success. Calls() hands out a copy taken under the lock, so a test
// can compare it while other threads may still record.
class RecordingRunner : public CommandRunner {
 public:
  Status Start(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    return Ok();
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

class RecordingFileManager : public FileManagerReveal {
 public:
  explicit RecordingFileManager(bool works = true) : works_(works) {}
  Status ShowItem(const std::string& path) override {
    // Recorded before the failure is decided, so a test of the fallback can see that the reveal
    // was tried first.
    shown.push_back(path);
    if (!works_) return Fail(Error::New("file manager ShowItems failed: no file manager"));
    return Ok();
  }
  std::vector<std::string> shown;

 private:
  bool works_;
};

// ---- BitTorrent paths ----

enum class Action { kOpenFile, kOpenFolder };

// A case that sets `error` or `code` expects a failure. Otherwise `opened` and `shown` are both
// checked, and one left unset means that nothing of that kind may happen.
struct BTCase {
  std::string name;
  Action action = Action::kOpenFile;
  bool multi_file = false;
  std::string status;
  std::string content;  // relative to the save folder ("../x" leaves it)
  // Builds the case's files inside `save` (an existing folder).
  std::function<void(const std::string& save)> setup;
  // What should happen; "{save}" stands for the save folder.
  std::string opened;  // xdg-open's argument, when one starts
  std::string shown;   // the file manager's item, when asked
  std::string error;   // a part of the error's text, when it fails
  std::string code;    // the coded error's code, when coded
};

using Setup = std::function<void(const std::string& save)>;

// Fills in only the input half of a case. opens(), shows() or fails() wraps the result and adds
// the expectation, each taking the case by value and returning it, so that a table entry is a
// single expression.
BTCase row(std::string name, Action action, bool multi_file, std::string status, std::string content,
           Setup setup) {
  BTCase c;
  c.name = std::move(name);
  c.action = action;
  c.multi_file = multi_file;
  c.status = std::move(status);
  c.content = std::move(content);
  c.setup = std::move(setup);
  return c;
}
BTCase opens(BTCase c, std::string path) {
  c.opened = std::move(path);
  return c;
}
BTCase shows(BTCase c, std::string path) {
  c.shown = std::move(path);
  return c;
}
BTCase fails(BTCase c, std::string text, std::string code = "") {
  c.error = std::move(text);
  c.code = std::move(code);
  return c;
}

// ASSERT_TRUE leaves only this helper when the write fails: the test is marked failed, but the
// caller carries on.
void file(const std::string& path) { ASSERT_TRUE(WriteFileAtomic(path, "data", 0644)); }

// Replaces each placeholder, 6 being its length: with save "/tmp/x/save", "{save}/a.bin" becomes
// "/tmp/x/save/a.bin". The search restarts from the front each time, so the save path itself must
// not contain the placeholder, or the loop would not end.
std::string expand(std::string text, const std::string& save) {
  for (size_t at; (at = text.find("{save}")) != std::string::npos;) text.replace(at, 6, save);
  return text;
}

class BTOpenActionsTest : public ::testing::TestWithParam<BTCase> {};

TEST_P(BTOpenActionsTest, ResolvesInsideTheSaveFolderWithoutFollowingLinks) {
  const BTCase& c = GetParam();
  qorv::testing::TempDir dir;
  const std::string save = dir.File("save");
  ASSERT_TRUE(fs::create_directory(save));
  // A null setup leaves the save folder empty, which is how the cases with missing data are made.
  if (c.setup) c.setup(save);

  // The test keeps its own shared pointers to both doubles, to read them after OpenActions has
  // used them.
  auto runner = std::make_shared<RecordingRunner>();
  auto files = std::make_shared<RecordingFileManager>();
  OpenActions actions(runner, files);
  torrent::Task task;
  task.ID = "t1";
  task.MultiFile = c.multi_file;
  task.Status = c.status;
  task.SaveRoot = save;
  // Joined as plain text and not normalised, so "../a.bin" reaches OpenActions as save +
  // "/../a.bin" with the ".." still in it.
  task.ContentRoot = save + "/" + c.content;

  Status st = c.action == Action::kOpenFile ? actions.OpenBTFile(task) : actions.OpenBTFolder(task);
  if (!c.error.empty() || !c.code.empty()) {
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(expand(c.error, save)), std::string::npos) << st.error().Message();
    // Compared in every failure case, including those that name only a text, so an error that
    // gains or loses its code is noticed.
    EXPECT_EQ(torrent::ErrorCodeOf(st.error()), c.code);
    // A refusal must come before any side effect: no command started and no item shown.
    EXPECT_TRUE(runner->Calls().empty());
    EXPECT_TRUE(files->shown.empty());
    return;
  }
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::vector<std::string>> want_opened;
  if (!c.opened.empty()) want_opened.push_back({kOpenCommand, expand(c.opened, save)});
  // The whole list is compared, so a second start or an extra argument fails too. As both lists
  // are checked, a case that opens something also proves that nothing was revealed, and the other
  // way round.
  EXPECT_EQ(runner->Calls(), want_opened);
  std::vector<std::string> want_shown;
  if (!c.shown.empty()) want_shown.push_back(expand(c.shown, save));
  EXPECT_EQ(files->shown, want_shown);
}

const auto kAFile = [](const std::string& save) { file(save + "/a.bin"); };
// Only the ".part" name exists here, so revealing this download has to find it rather than the
// final name.
const auto kAPart = [](const std::string& save) { file(save + "/a.bin.part"); };

// The last argument names each test after its case, so the names must be unique and hold only
// characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, BTOpenActionsTest,
    ::testing::Values(
        opens(row("CompletedFileOpens", Action::kOpenFile, false, "completed", "a.bin", kAFile), "{save}/a.bin"),
        fails(row("SeedingFileIsRefused", Action::kOpenFile, false, "seeding", "a.bin", kAFile),
              "BT 任务下载完成后才能打开文件"),
        fails(row("DownloadingFileIsRefused", Action::kOpenFile, false, "downloading", "a.bin", kAPart),
              "BT 任务下载完成后才能打开文件"),
        shows(row("DownloadingFolderRevealsThePartFile", Action::kOpenFolder, false, "downloading", "a.bin",
                  kAPart),
              "{save}/a.bin.part"),
        fails(row("CompletedFileNeverCreated", Action::kOpenFile, false, "completed", "a.bin", nullptr),
              "BT 任务数据文件尚未创建: {save}/a.bin"),
        opens(row("DeletedFileOpensTheSaveFolder", Action::kOpenFolder, false, "completed", "a.bin", nullptr),
              "{save}"),
        fails(row("DataFileThatIsAFolder", Action::kOpenFile, false, "completed", "a.bin",
                  [](const std::string& save) { fs::create_directory(save + "/a.bin"); }),
              "BT 任务数据不是可打开的普通文件: {save}/a.bin"),
        fails(row("DataFileThatIsALink", Action::kOpenFolder, false, "completed", "a.bin",
                  [](const std::string& save) {
                    // The target exists and is a regular file, so the refusal can only come from
                    // a.bin being a link, not from a dangling one.
                    file(save + "/../elsewhere");
                    fs::create_symlink(save + "/../elsewhere", save + "/a.bin");
                  }),
              "BT 任务数据不是可打开的普通文件: {save}/a.bin"),
        fails(row("MultiFileCannotOpenOneFile", Action::kOpenFile, true, "completed", "top", nullptr),
              "多文件 BT 任务不能直接打开单个文件"),
        opens(row("MultiFileTopFolderOpens", Action::kOpenFolder, true, "downloading", "top",
                  [](const std::string& save) { fs::create_directory(save + "/top"); }),
              "{save}/top"),
        opens(row("MultiFileMissingTopOpensTheSaveFolder", Action::kOpenFolder, true, "queued", "top", nullptr),
              "{save}"),
        fails(row("MultiFileTopFolderThatIsALink", Action::kOpenFolder, true, "completed", "top",
                  [](const std::string& save) {
                    // A real folder behind the link, so following it would have succeeded. The
                    // link itself has to be noticed.
                    fs::create_directory(save + "/../real");
                    fs::create_directory_symlink(save + "/../real", save + "/top");
                  }),
              "BT 多文件内容路径不是可打开的目录: {save}/top"),
        fails(row("ContentOutsideTheSaveFolderOpensNothing", Action::kOpenFile, false, "completed", "../a.bin",
                  [](const std::string& save) { file(save + "/../a.bin"); }),
              "", "BT_PATH_ESCAPE"),
        fails(row("ContentOutsideTheSaveFolderRevealsNothing", Action::kOpenFolder, true, "completed", "../top",
                  [](const std::string& save) { fs::create_directory(save + "/../top"); }),
              "", "BT_PATH_ESCAPE"),
        fails(row("ContentUnderALinkedFolderOpensNothing", Action::kOpenFolder, false, "completed", "sub/a.bin",
                  [](const std::string& save) {
                    // Here a.bin is an ordinary file and its parent is the link. Looking at the
                    // last path component alone would miss it, so this case expects the escape
                    // code, unlike the cases where the content path itself is a link.
                    fs::create_directory(save + "/../outside");
                    file(save + "/../outside/a.bin");
                    fs::create_directory_symlink(save + "/../outside", save + "/sub");
                  }),
              "", "BT_PATH_ESCAPE")),
    [](const ::testing::TestParamInfo<BTCase>& info) { return info.param.name; });

// Checks the save folder itself, which the table takes for granted. A missing one gives the
// system's error text, and a linked one counts as an escape even though its target is a real
// folder right beside it.
TEST(BTOpenActionsSaveRootTest, AMissingOrLinkedSaveFolderIsNotOpened) {
  qorv::testing::TempDir dir;
  auto runner = std::make_shared<RecordingRunner>();
  OpenActions actions(runner, std::make_shared<RecordingFileManager>());
  torrent::Task task;
  task.Status = "completed";
  task.SaveRoot = dir.File("gone");
  task.ContentRoot = dir.File("gone/a.bin");
  Status st = actions.OpenBTFolder(task);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("No such file or directory"), std::string::npos) << st.error().Message();

  ASSERT_TRUE(fs::create_directory(dir.File("real")));
  fs::create_directory_symlink(dir.File("real"), dir.File("linked"));
  task.SaveRoot = dir.File("linked");
  task.ContentRoot = dir.File("linked/a.bin");
  st = actions.OpenBTFolder(task);
  ASSERT_FALSE(st);
  EXPECT_EQ(torrent::ErrorCodeOf(st.error()), "BT_PATH_ESCAPE") << st.error().Message();
  // The same runner served both attempts, so this one check covers them both.
  EXPECT_TRUE(runner->Calls().empty());
}

// The failed reveal is tried once with the full path, then the folder is opened with the last
// component dropped: "/srv/下载/a b.zip" gives "/srv/下载". The test creates neither, so RevealPath
// must not depend on the item being there.
TEST(OpenActionsTest, RevealFallsBackToOpeningTheFolderWhenTheFileManagerFails) {
  auto runner = std::make_shared<RecordingRunner>();
  auto files = std::make_shared<RecordingFileManager>(/*works=*/false);
  OpenActions actions(runner, files);
  ASSERT_TRUE(actions.RevealPath("/srv/下载/a b.zip"));
  EXPECT_EQ(files->shown, (std::vector<std::string>{"/srv/下载/a b.zip"}));
  EXPECT_EQ(runner->Calls(), (std::vector<std::vector<std::string>>{{"xdg-open", "/srv/下载"}}));
}

// ---- the real child ----

TEST(SpawnedCommandRunnerTest, StartsTheProgramOnThePathWithOneArgumentAndReapsIt) {
  qorv::testing::TempDir dir;
  // A stand-in opener that records its arguments a moment after it starts,
  // so the reaper has to wait for it.
  dir.Write("xdg-open", "#!/bin/sh\nsleep 0.2\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\n");
  // Without the execute bit the PATH lookup would not start the script.
  ASSERT_EQ(::chmod(dir.File("xdg-open").c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_path != nullptr ? old_path : "";
  // Put in front, so the script wins over an installed xdg-open, while the rest of PATH stays for
  // the script to find `sleep`. The change affects the whole process, so it is undone right after
  // the spawn and before any assertion can leave the test.
  ASSERT_EQ(::setenv("PATH", (dir.path() + ":" + saved).c_str(), 1), 0);

  SpawnedCommandRunner runner;
  // Spaces, a quote and a semicolon stay inside one argument: no shell.
  const std::string awkward = dir.File("a b'; touch pwned.txt");
  auto pid = runner.Spawn({kOpenCommand, awkward});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(runner.WaitAllReaped(10s));
  EXPECT_EQ(runner.Running(), 0u);
  // Reaped by the runner, not left as a zombie: no /proc entry, no child.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
  // waitpid sets errno only when it fails, so a stale value is cleared first. A result of -1 with
  // ECHILD means that the child was already collected, whereas an uncollected zombie would have
  // returned its pid.
  errno = 0;
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The script writes its argument count and then each argument on a line, so "1" followed by the
  // untouched path shows that nothing split it.
  EXPECT_EQ(dir.Read("xdg-open.args"), "1\n" + awkward + "\n");
  EXPECT_FALSE(fs::exists("pwned.txt"));

  // A program that cannot be found must fail in Start itself, with its name in the message, and
  // not go unnoticed in the child.
  Status missing = runner.Start({"qorv-no-such-opener", "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "启动 qorv-no-such-opener 失败: No such file or directory");
}

// ---- the file manager on a private session bus ----

// A stand-in file manager owning org.freedesktop.FileManager1.
class FakeFileManager {
 public:
  // The chain stops at the first failing step and leaves ok_ false with no thread started, so a
  // half-built fake can be destroyed and tried again. The object is registered before the name is
  // requested, so whoever sees the name owned also finds ShowItems behind it.
  explicit FakeFileManager(const std::string& address) {
    ok_ = sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
          sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                   kVTable, this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) >= 0;
    if (ok_) loop_ = std::thread([this] { run(); });
  }
  ~FakeFileManager() {
    // The loop notices this after its current poll, which lasts at most 20 ms. The join must come
    // before the bus is closed, as the loop still uses it until then.
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  struct Call {
    std::vector<std::string> uris;
    std::string startup_id;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Runs on the loop thread, called from sd_bus_process. `userdata` is the `this` given when the
  // vtable was registered, and a negative return is sent to the caller as an error.
  static int onShowItems(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeFileManager*>(userdata);
    char** uris = nullptr;
    const char* startup = nullptr;
    // Read in the order of the "ass" signature: the list, then the string. The list and its
    // strings are allocated for this function and freed below, while `startup` points into the
    // message and is copied into the Call.
    if (sd_bus_message_read_strv(m, &uris) < 0 || sd_bus_message_read(m, "s", &startup) < 0) return -EINVAL;
    Call call{{}, startup};
    for (char** u = uris; u != nullptr && *u != nullptr; ++u) {
      call.uris.emplace_back(*u);
      free(*u);
    }
    free(uris);
    // Stored before the reply goes out, so a client whose ShowItems call has returned will find it
    // in Calls().
    self->calls_.push_back(std::move(call));  // mu_ is held by run()
    return sd_bus_reply_method_return(m, "");
  }
  // Drains all waiting messages under the lock, then polls without it so that Calls() can get in.
  // The poll's timeout bounds how long a stop has to wait.
  void run() {
    while (!stop_) {
      int fd = -1;
      {
        std::lock_guard lock(mu_);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        fd = sd_bus_get_fd(bus_);
      }
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 20);
    }
  }
  static const sd_bus_vtable kVTable[];

  std::mutex mu_;  // every sd-bus call and calls_
  sd_bus* bus_ = nullptr;
  std::vector<Call> calls_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::thread loop_;
};

// The argument signature must match what onShowItems reads, so the two have to change together.
const sd_bus_vtable FakeFileManager::kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ShowItems", "ass", "", FakeFileManager::onShowItems, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Three situations in turn: a file manager that answers, a bus where nobody owns the name, and no
// bus at all. The last two must still succeed by opening the folder.
TEST(DBusFileManagerTest, ShowsTheItemAsAFileURIAndFallsBackWithoutAFileManager) {
  if (!qorv::testing::HaveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  qorv::testing::TempDir dir;
  const std::string socket = dir.File("bus");
  const std::string address = "unix:path=" + socket;
  // A daemon of its own, on a socket in the temporary folder, keeps the test away from the user's
  // session bus and from any real file manager on it.
  qorv::testing::Subprocess bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
                                dir.File("dbus.log"));
  // Declared after the daemon, so it is destroyed first when an assertion ends the test early.
  std::unique_ptr<FakeFileManager> fake;
  // The socket file appears a moment before the daemon accepts on it.
  ASSERT_TRUE(waitUntil([&] {
    if (!fs::exists(socket)) return false;
    // Each attempt builds a new fake, and the assignment destroys the one that failed before it.
    fake = std::make_unique<FakeFileManager>(address);
    return fake->ok();
  }));

  auto runner = std::make_shared<RecordingRunner>();
  OpenActions actions(runner, std::make_shared<DBusFileManager>(DBusFileManager::Options{address, 3000ms}));
  ASSERT_TRUE(actions.RevealPath("/srv/下载 目录/a&b%.zip"));
  auto calls = fake->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Each UTF-8 byte outside ASCII is escaped, so 下 becomes %E4%B8%8B, and so are the space (%20),
  // "&" (%26) and "%" (%25). The slashes stay as they are.
  EXPECT_EQ(calls[0].uris,
            (std::vector<std::string>{"file:///srv/%E4%B8%8B%E8%BD%BD%20%E7%9B%AE%E5%BD%95/a%26b%25.zip"}));
  EXPECT_EQ(calls[0].startup_id, "");
  EXPECT_TRUE(runner->Calls().empty());

  // Nobody owns the name any more (and nothing can be activated for it):
  // the folder is opened instead.
  fake.reset();
  ASSERT_TRUE(actions.RevealPath("/srv/下载 目录/a.zip"));
  // No session bus at all: the same.
  OpenActions busless(runner, std::make_shared<DBusFileManager>(
                                  DBusFileManager::Options{"unix:path=" + dir.File("none"), 3000ms}));
  ASSERT_TRUE(busless.RevealPath("/srv/b.zip"));
  // Both OpenActions share this runner, so the two fallbacks appear in call order. The first
  // reveal added nothing.
  EXPECT_EQ(runner->Calls(),
            (std::vector<std::vector<std::string>>{{"xdg-open", "/srv/下载 目录"}, {"xdg-open", "/srv"}}));
}

// ---- through the manager ----

class ManagerOpenActionsTest : public ::testing::Test {
 protected:
  // The recording doubles go in through the options, so no test here starts a program. The data
  // folder is the temporary folder itself, which is the path OpenConfigFolder is expected to open.
  void SetUp() override {
    DownloadManagerOptions o;
    o.data_dir = dir_.path();
    o.command_runner = runner_;
    o.file_manager = files_;
    m_ = DownloadManager::Create(o);
  }
  // The result is ignored because a test may already have shut the manager down.
  void TearDown() override { (void)m_->Shutdown(); }
  DownloadManagerTestPeer Peer() { return DownloadManagerTestPeer(*m_); }

  // Declared first and so destroyed last, after the manager that keeps its data in it.
  qorv::testing::TempDir dir_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<RecordingFileManager> files_ = std::make_shared<RecordingFileManager>();
  std::unique_ptr<DownloadManager> m_;
};

TEST_F(ManagerOpenActionsTest, HTTPTasksOpenTheirPathWhetherOrNotTheFileExists) {
  Peer().AddTask(testing::MakeTask("1", downloader::TaskStatus::kDownloading, 4 << 20, 4, 0,
                                   dir_.File("not yet.bin")));
  ASSERT_TRUE(m_->OpenFile("1"));
  ASSERT_TRUE(m_->OpenFolder("1"));
  ASSERT_TRUE(m_->OpenConfigFolder());
  // Three calls but two commands: OpenFolder goes to the file manager, and only OpenFile and
  // OpenConfigFolder start the opener.
  EXPECT_EQ(runner_->Calls(), (std::vector<std::vector<std::string>>{{"xdg-open", dir_.File("not yet.bin")},
                                                                     {"xdg-open", dir_.path()}}));
  EXPECT_EQ(files_->shown, (std::vector<std::string>{dir_.File("not yet.bin")}));

  // The prefix is exact: upper case is an HTTP/FTP id.
  for (auto open : {&DownloadManager::OpenFile, &DownloadManager::OpenFolder}) {
    // get() is needed because unique_ptr has no ->* operator. The whole "BT:1" is looked up as an
    // ordinary id, which is why the message quotes it with its prefix.
    Status st = (m_.get()->*open)("BT:1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "任务不存在: BT:1");
  }
}

TEST_F(ManagerOpenActionsTest, BitTorrentIDsAreAdmittedTrimmedAndLookedUp) {
  // Without a BitTorrent task manager (a manager over a task database has
  // one, so its lookup is taken away first).
  Peer().SetBTTaskCopy(nullptr);
  Status st = m_->OpenFile("bt:t1");
  ASSERT_FALSE(st);
  EXPECT_EQ(torrent::ErrorCodeOf(st.error()), "BT_ENGINE_ERROR");
  // Checked with ASSERT, as the next line dereferences the pointer.
  ASSERT_NE(torrent::CodedErrorOf(st.error()), nullptr);
  // A missing task manager is reported under one name for the shared path step, unlike the
  // refusals after shutdown below, which name the file or folder operation.
  EXPECT_EQ(torrent::CodedErrorOf(st.error())->operation, "open_bt_path");
  EXPECT_NE(st.error().Message().find("BT 任务管理器未初始化"), std::string::npos);

  const std::string save = dir_.File("bt-save");
  ASSERT_TRUE(fs::create_directory(save));
  file(save + "/a.bin");
  std::vector<std::string> looked_up;
  // The callback holds references to this test's locals, so it may only be called while the test
  // body runs.
  Peer().SetBTTaskCopy([&](const std::string& id) -> std::optional<torrent::Task> {
    looked_up.push_back(id);
    if (id != "t1") return std::nullopt;
    torrent::Task t;
    t.ID = id;
    t.Status = "completed";
    t.SaveRoot = save;
    t.ContentRoot = save + "/a.bin";
    return t;
  });
  // Nothing is left after the prefix and the blanks are removed, so the id is refused before the
  // lookup and leaves no entry in looked_up.
  st = m_->OpenFile("bt:   ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "BT 任务 ID 不能为空");
  // "bt: nope\t" is looked up as "nope", and the error shows the trimmed id as well.
  st = m_->OpenFolder("bt: nope\t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "BT 任务不存在: nope");
  ASSERT_TRUE(m_->OpenFile("bt: t1 "));
  ASSERT_TRUE(m_->OpenFolder("bt:t1"));
  EXPECT_EQ(looked_up, (std::vector<std::string>{"nope", "t1", "t1"}));
  EXPECT_EQ(runner_->Calls(), (std::vector<std::vector<std::string>>{{"xdg-open", save + "/a.bin"}}));
  EXPECT_EQ(files_->shown, (std::vector<std::string>{save + "/a.bin"}));
  // Each admitted operation must be released again, on the failing paths as well as the successful
  // ones.
  EXPECT_EQ(Peer().AdmittedOperations(), 0);

  // Once shutdown has begun the operation is refused with its own name.
  ASSERT_TRUE(m_->Shutdown());
  for (auto [open, name] : {std::pair{&DownloadManager::OpenFile, "open_bt_file"},
                            std::pair{&DownloadManager::OpenFolder, "open_bt_folder"}}) {
    st = (m_.get()->*open)("bt:t1");
    ASSERT_FALSE(st);
    EXPECT_EQ(torrent::ErrorCodeOf(st.error()), "BT_ENGINE_ERROR");
    EXPECT_EQ(torrent::CodedErrorOf(st.error())->operation, name);
    EXPECT_NE(st.error().Message().find("应用正在退出或重置，无法操作 BT 任务"), std::string::npos);
  }
  // Still the three lookups from before the shutdown: the refusal comes before the task is looked
  // up.
  EXPECT_EQ(looked_up.size(), 3u);
}

}  // namespace
}  // namespace qorv::manager
