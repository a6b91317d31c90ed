// Completion notifications: the debounce on a FakeClock, the texts sent to a
// recording notification service, the response that brings the window
// back, the permission outcomes and the rules that keep notifications off.

#include "manager/download_manager.h"

#include <mutex>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "manager/notification_service.h"
#include "manager_test_peer.h"
#include "support/temp_dir.h"
#include "task_run_fixture.h"

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

class FakeNotificationService : public NotificationService {
 public:
  Status send_result = Ok();

  Result<bool> CheckNotificationAuthorization() override { return true; }
  Result<bool> RequestNotificationAuthorization() override { return true; }
  Status SendNotification(const NotificationRequest& r) override {
    std::lock_guard lock(mu_);
    sent_.push_back(r);
    return send_result;
  }
  void OnNotificationResponse(NotificationResponseHandler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  std::vector<NotificationRequest> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool HasHandler() const {
    std::lock_guard lock(mu_);
    return handler_ != nullptr;
  }
  void Respond(const NotificationResponse& r) {
    NotificationResponseHandler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h) h(r);
  }

 private:
  mutable std::mutex mu_;
  std::vector<NotificationRequest> sent_;
  NotificationResponseHandler handler_;
};

class NotificationsTest : public ::testing::Test {
 protected:
  void Build(bool headless = false, bool enabled = true, int64_t debounce = 5) {
    DownloadManagerOptions o;
    o.headless = headless;
    o.data_dir = dir_.path();
    o.clock = clock_;
    m_ = DownloadManager::Create(o);
    auto s = std::make_unique<config::AppSettings>(m_->GetSettings());
    s->EnableNotification = enabled;
    s->NotificationDebounceTime = debounce;
    ASSERT_TRUE(DownloadManagerTestPeer(*m_).Settings().Update(std::move(s)));
    m_->SetNotificationService(service_);
    m_->SetNotificationIcon("/tmp/qorv-icon.png");
    m_->SetOnActivate([this] { ++activations_; });
    peer_ = std::make_unique<DownloadManagerTestPeer>(*m_);
  }
  void TearDown() override {
    if (m_) (void)m_->Shutdown();
  }
  // Waits until the newest of `started` debounce timers sleeps and every
  // replaced one has ended.
  bool TimerAsleep(size_t started) {
    return WaitUntil([&] { return clock_->SleepLog().size() == started && clock_->Sleepers() == 1; });
  }

  qorv::testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeNotificationService> service_ = std::make_shared<FakeNotificationService>();
  std::atomic<int> activations_{0};
  std::unique_ptr<DownloadManager> m_;
  std::unique_ptr<DownloadManagerTestPeer> peer_;
};

TEST_F(NotificationsTest, OneCompletionNamesTheFileAfterTheQuietPeriod) {
  LogCapture logs;
  Build();
  peer_->CountCompletion("a.zip");
  ASSERT_TRUE(TimerAsleep(1));
  EXPECT_EQ(clock_->SleepLog()[0], 5s);
  clock_->Advance(4s);
  EXPECT_TRUE(TimerAsleep(1));
  EXPECT_TRUE(service_->Sent().empty());
  clock_->Advance(1s);

  ASSERT_TRUE(WaitUntil([&] { return service_->Sent().size() == 1; }));
  const NotificationRequest r = service_->Sent()[0];
  EXPECT_EQ(r.Title, "下载完成");
  EXPECT_EQ(r.Body, "a.zip 已下载完成");
  EXPECT_TRUE(std::regex_match(r.ID, std::regex("download-complete-[0-9]+"))) << r.ID;
  EXPECT_TRUE(logs.Contains("[Notify] 已触发操作系统的系统提醒: 1 项任务 (最近: a.zip)"));
  EXPECT_EQ(peer_->NotifyState(), std::make_pair(0, false));
}

TEST_F(NotificationsTest, CompletionsWithinTheQuietPeriodMergeIntoOne) {
  Build();
  size_t started = 0;
  for (const char* name : {"a.zip", "b.zip", "c.zip"}) {
    if (started > 0) {
      ASSERT_TRUE(TimerAsleep(started));
      clock_->Advance(2s);
    }
    peer_->CountCompletion(name);
    ++started;
  }
  EXPECT_EQ(peer_->NotifyState(), std::make_pair(3, true));
  // 4 s after the third, 8 s after the first: nothing yet.
  ASSERT_TRUE(TimerAsleep(started));
  clock_->Advance(4s);
  EXPECT_TRUE(TimerAsleep(started));
  EXPECT_TRUE(service_->Sent().empty());
  clock_->Advance(1s);

  ASSERT_TRUE(WaitUntil([&] { return service_->Sent().size() == 1; }));
  EXPECT_EQ(service_->Sent()[0].Body, "已成功下载 3 个文件");
  // The replaced timers ended without a notification of their own.
  ASSERT_TRUE(WaitUntil([&] { return clock_->Sleepers() == 0; }));
  clock_->Advance(1h);
  EXPECT_EQ(service_->Sent().size(), 1u);
}

TEST_F(NotificationsTest, SwitchedOffOrHeadlessCompletionsAreOnlyLogged) {
  struct Case {
    bool headless;
    bool enabled;
    const char* log;
  };
  const Case cases[] = {
      {false, false, "[Notify] 弹窗提醒已在此设备上关闭, 静默处理文件: a.zip"},
      {true, true, "[Notify] CLI 模式已禁用系统通知，跳过完成提醒: a.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    LogCapture logs;
    service_ = std::make_shared<FakeNotificationService>();
    Build(c.headless, c.enabled);
    peer_->CountCompletion("a.zip");
    EXPECT_TRUE(logs.Contains(c.log));
    EXPECT_EQ(peer_->NotifyState(), std::make_pair(0, false));
    EXPECT_TRUE(clock_->SleepLog().empty());
    // Headless, the service is not even installed.
    EXPECT_EQ(service_->HasHandler(), !c.headless);
    ASSERT_TRUE(m_->Shutdown());
    m_.reset();
  }
}

TEST_F(NotificationsTest, SendFailuresAreLogged) {
  struct Case {
    bool with_service;
    const char* log;
  };
  const Case cases[] = {
      {false, "[Notify] macOS native notification service is not initialized"},
      {true, "[Notify] macOS native notification send failed: no session bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    LogCapture logs;
    service_->send_result = Fail(Error::New("no session bus"));
    Build(false, true, /*debounce=*/0);
    if (!c.with_service) m_->SetNotificationService(nullptr);
    peer_->CountCompletion("a.zip");
    EXPECT_TRUE(WaitUntil([&] { return logs.Contains(c.log); }));
    m_.reset();  // awaits the send
  }
}

TEST_F(NotificationsTest, AResponseBringsTheWindowBackUnlessItFailed) {
  LogCapture logs;
  Build();
  NotificationResponse click;
  click.ID = "download-complete-1";
  click.ActionIdentifier = "default";
  service_->Respond(click);
  EXPECT_EQ(activations_.load(), 1);

  NotificationResponse failed;
  failed.Err = Error::New("delivery failed");
  service_->Respond(failed);
  EXPECT_EQ(activations_.load(), 1);
  EXPECT_TRUE(logs.Contains("[Notify] native notification response failed: delivery failed"));

  m_->SetOnActivate([] { throw std::runtime_error("no window"); });
  service_->Respond(click);
  EXPECT_TRUE(logs.Contains("no window"));
  EXPECT_TRUE(logs.Contains("[Panic]"));

  // A manager that is gone receives nothing more.
  m_.reset();
  EXPECT_FALSE(service_->HasHandler());
}

// A real download reaches the notification through the worker's finish step.
class CompletionNotificationTest : public testing::TaskRunTest {};

TEST_F(CompletionNotificationTest, ACompletedDownloadIsAnnounced) {
  auto service = std::make_shared<FakeNotificationService>();
  auto s = std::make_unique<config::AppSettings>(manager_->GetSettings());
  s->EnableNotification = true;
  s->NotificationDebounceTime = 0;
  ASSERT_TRUE(DownloadManagerTestPeer(*manager_).Settings().Update(std::move(s)));
  manager_->SetNotificationService(service);

  const std::string url = Serve("done.bin", testing::RandomBytes(64 << 10, 3));
  auto task = manager_->CreateTask(url, "", nullptr);
  ASSERT_TRUE(task) << task.error().Message();
  ASSERT_TRUE(manager_->StartTask((*task)->ID));
  ASSERT_TRUE(WaitStatus((*task)->ID, "completed"));
  ASSERT_TRUE(WaitUntil([&] { return !service->Sent().empty(); }));
  EXPECT_EQ(service->Sent()[0].Body, "done.bin 已下载完成");
}

}  // namespace
}  // namespace qorv::manager
