/*
 * Builds reproducible fake download tasks and a sample set of takeover filter rules, and hands
 * both to a running DownloadManager; it also starts and stops the desktop notification service on
 * Linux. The task and filter builders only return data, while the inject functions pass that data
 * to the manager and log the outcome. Task generation draws from one seeded generator, so the
 * order of the draws decides what each task looks like.
 */
#include "app/debug_data.h"

#include <random>

#include <fmt/format.h>

#include "base/logger.h"
#include "manager/download_manager.h"
#include "manager/notification_service.h"
#include "shell/freedesktop_notifications.h"

namespace qorv::app {

namespace {

// The stem and extension are kept apart so that the task's index can be placed between them.
struct SampleFile {
  const char* stem;
  const char* extension;
  const char* base_url;  // a download folder, ending in '/'
};

// Entries are picked by index modulo the table's length, so adding, removing or reordering one
// changes the tasks a given seed produces.
constexpr SampleFile kSampleFiles[] = {
    {"ubuntu-24.04-desktop-amd64", ".iso", "https://releases.ubuntu.com/24.04/"},
    {"node-v22.0.0-linux-x64", ".tar.gz", "https://nodejs.org/dist/v22.0.0/"},
    {"VSCode-Setup-x64", ".exe", "https://update.code.visualstudio.com/latest/win32-x64/"},
    {"ffmpeg-7.0-full_build", ".7z", "https://www.gyan.dev/ffmpeg/builds/packages/"},
    {"photo_2024_vacation", ".jpg", "https://photos.example.com/albums/2024/"},
    {"project_report_final", ".pdf", "https://docs.example.org/reports/"},
    {"gameplay_recording", ".mp4", "https://media.example.net/videos/"},
    {"podcast_episode_42", ".mp3", "https://podcasts.example.com/episodes/"},
    {"source_code_backup", ".zip", "https://backup.example.org/archives/"},
    {"database_dump_2024", ".sql", "https://db.example.net/dumps/"},
    {"firmware_update_v3", ".bin", "https://firmware.example.com/downloads/"},
    {"presentation_keynote", ".pptx", "https://slides.example.org/files/"},
    {"spreadsheet_data", ".xlsx", "https://sheets.example.net/exports/"},
    {"docker_image_latest", ".tar", "https://images.example.com/docker/"},
    {"game_mod_pack", ".rar", "https://mods.example.org/packs/"},
    {"wallpaper_4k_nature", ".png", "https://wallpapers.example.net/4k/"},
    {"audiobook_chapter", ".m4a", "https://audio.example.com/books/"},
    {"android_app_release", ".apk", "https://apps.example.org/android/"},
    {"blender_scene", ".blend", "https://3d.example.net/scenes/"},
    {"log_archive_server", ".log", "https://logs.example.com/archive/"},
};

constexpr const char* kSampleErrors[] = {
    "连接超时", "服务器返回 403 Forbidden", "磁盘空间不足", "DNS 解析失败", "SSL 证书验证失败",
};

constexpr int64_t kMiB = 1024 * 1024;
constexpr int kMaxSizeMiB = 4096;
constexpr int kMaxAgeHours = 720;

// A random whole number in [0, n) and a fraction in [0, 1), from the raw
// generator output, so that the samples do not depend on how a standard
// library implements its distributions.
struct Dice {
  std::mt19937_64 rng;
  // `n` must not be zero. The modulo favours low values very slightly, which does not matter for
  // the small bounds used here.
  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  // Dropping 11 of the 64 bits leaves 53, which a double holds exactly; scaling by 2^-53 then
  // gives at most 1 - 2^-53, so the result never rounds up to 1.
  double fraction() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }
};

// Maps a roll of 0 to 99 to a status through cumulative bounds: 40% completed, 25% paused, 15%
// failed and the remaining 20% queued. A roll of 64 is paused, 65 is failed.
downloader::TaskStatus pickStatus(std::uint64_t m) {
  using downloader::TaskStatus;
  if (m < 40) return TaskStatus::kCompleted;
  if (m < 65) return TaskStatus::kPaused;
  if (m < 80) return TaskStatus::kFailed;
  return TaskStatus::kQueued;
}

// Every rule made here is enabled and ignores case.
config::ExtensionTakeoverFilterRule rule(const char* id, const char* name, const char* target, const char* op,
                                         const char* value) {
  return {.ID = id, .Name = name, .Enabled = true, .Target = target, .Operator = op, .Value = value,
          .CaseSensitive = false};
}

}  // namespace

// The same count, seed and `now` give the same list, and a larger count only appends to it. Each
// task draws its file, size and status, then two more values if failed or one if paused, and last
// its age; an extra draw anywhere shifts everything after it.
std::vector<DebugTaskSample> MakeDebugTasks(int count, std::uint64_t seed, WallTime now) {
  Dice dice{std::mt19937_64(seed)};
  std::vector<DebugTaskSample> out;
  // A negative count would turn into a huge unsigned size here; it reserves nothing instead, and
  // the loop then leaves the list empty.
  out.reserve(count > 0 ? count : 0);
  for (int i = 0; i < count; ++i) {
    const SampleFile& f = kSampleFiles[dice.below(std::size(kSampleFiles))];
    DebugTaskSample s;
    // The index makes each name in the list unique even when the same sample file is drawn twice.
    s.file_name = fmt::format("{}_{:04d}{}", f.stem, i, f.extension);
    s.url = std::string(f.base_url) + s.file_name;
    // Adding 1 gives 1 to 4096 MiB; a size of zero would break the division for the progress
    // below.
    s.total_size = (static_cast<int64_t>(dice.below(kMaxSizeMiB)) + 1) * kMiB;
    s.status = pickStatus(dice.below(100));
    switch (s.status) {
      case downloader::TaskStatus::kCompleted:
        s.downloaded = s.total_size;
        s.progress = 100;
        break;
      case downloader::TaskStatus::kFailed:
        // A failed task stopped somewhere in its first half: a fraction of 0.6 of 100 MiB gives 30
        // MiB.
        s.downloaded = static_cast<int64_t>(dice.fraction() * static_cast<double>(s.total_size) * 0.5);
        s.error_message = kSampleErrors[dice.below(std::size(kSampleErrors))];
        break;
      case downloader::TaskStatus::kPaused:
        // Keeps a paused task between 5% and 95%, so it never looks untouched or finished: a
        // fraction of 0.5 gives half the size.
        s.downloaded = static_cast<int64_t>((0.05 + dice.fraction() * 0.9) * static_cast<double>(s.total_size));
        break;
      default:
        break;
    }
    // The percentage is computed from the truncated byte count, so the two figures agree.
    // Completed tasks had theirs set above, and queued ones keep the initial values.
    if (s.status == downloader::TaskStatus::kFailed || s.status == downloader::TaskStatus::kPaused) {
      s.progress = static_cast<double>(s.downloaded) / static_cast<double>(s.total_size) * 100;
    }
    // Goes back 0 to 719 whole hours, so a task is less than 30 days old and never dated after
    // `now`.
    s.created_time = now - std::chrono::hours(dice.below(kMaxAgeHours));
    out.push_back(std::move(s));
  }
  return out;
}

// The seed is fixed, so each call with the same count injects the same files, sizes and states;
// only the creation times move with the clock.
void injectDebugTasks(manager::DownloadManager& mgr, int count) {
  Logf("[Debug] 正在注入 {} 个虚拟任务...", count);
  for (const DebugTaskSample& s : MakeDebugTasks(count, kDebugTaskSeed, std::chrono::system_clock::now())) {
    mgr.InjectDebugTask(s.file_name, s.url, s.total_size, s.downloaded, s.progress, s.status, s.error_message,
                        s.created_time);
  }
  Logf("[Debug] 已注入 {} 个虚拟任务", count);
}

// The regex rules hold a single expression each, while the other values are comma-separated lists.
// Rule IDs are distinct across both lists.
config::ExtensionTakeoverFilterSettings DebugTakeoverFilter() {
  config::ExtensionTakeoverFilterSettings f;
  f.SchemaVersion = 1;
  f.ListOrder = {"blacklist", "whitelist"};
  f.WhitelistEnabled = true;
  f.BlacklistEnabled = true;
  f.Whitelist = {
      rule("debug-whitelist-extension-packages", "常见安装包和压缩包后缀", "extension", "equals",
           "zip,7z,rar,tar,gz,iso,exe,msi,dmg,pkg,deb,rpm,apk"),
      rule("debug-whitelist-domain-official-downloads", "常见官方下载域名", "domain", "domain_suffix",
           "releases.ubuntu.com,nodejs.org,code.visualstudio.com,github.com,download.mozilla.org"),
      rule("debug-whitelist-path-release-downloads", "下载和发布路径", "url_path", "contains",
           "/releases/,/download/,/dist/"),
      rule("debug-whitelist-filename-release-patterns", "发布文件名通配符", "file_name", "wildcard",
           "*Setup*.exe,*-x64.*,*.tar.gz,*.iso"),
      rule("debug-whitelist-url-official-packages", "官方下载 URL 正则", "url", "regex",
           R"(^https://(releases\.ubuntu\.com|nodejs\.org|github\.com)/.*\.(zip|7z|tar\.gz|exe|iso)([?#].*)?$)"),
  };
  f.Blacklist = {
      rule("debug-blacklist-extension-temp", "临时下载后缀", "extension", "equals", "crdownload,tmp,part"),
      rule("debug-blacklist-domain-ads", "广告和统计域名", "domain", "domain_suffix",
           "doubleclick.net,googlesyndication.com,google-analytics.com"),
      rule("debug-blacklist-path-tracking", "广告和跟踪路径", "url_path", "contains", "/ads/,/tracking/,/analytics/"),
      rule("debug-blacklist-filename-temp-patterns", "临时文件名通配符", "file_name", "wildcard",
           "*.tmp,*.part,*.crdownload,~$*"),
      rule("debug-blacklist-url-tracking-query", "跟踪参数 URL 正则", "url", "regex",
           "[?&](utm_source|utm_medium|utm_campaign|gclid)="),
  };
  return f;
}

void injectDebugTakeoverFilterRules(manager::DownloadManager& mgr) {
  // The save takes the stored filter's current update stamp along with the new filter, so the
  // stamp is read first.
  const std::string base = mgr.GetSettings().ExtensionTakeoverFilter.UpdatedAt;
  const config::ExtensionTakeoverFilterSettings filter = DebugTakeoverFilter();
  auto saved = mgr.SaveExtensionTakeoverFilter(base, filter);
  if (!saved) {
    Logf("[Debug] 写入浏览器下载接管过滤规则样例失败: {}", saved.error());
    return;
  }
  Logf("[Debug] 已写入浏览器下载接管过滤规则样例: 白名单 {} 条, 黑名单 {} 条", filter.Whitelist.size(),
       filter.Blacklist.size());
}

// The cast gives null for an empty pointer as well as for another kind of service; both cases,
// like any platform but "linux", count as success with nothing started.
Status initializeNativeNotificationService(std::string_view platform,
                                           const std::shared_ptr<manager::NotificationService>& service) {
  auto* native = dynamic_cast<shell::FreedesktopNotificationService*>(service.get());
  if (platform != "linux" || native == nullptr) return Ok();
  if (auto st = native->Start(); !st) return Fail(Wrapf("linux native notification startup failed: {}", st.error()));
  return Ok();
}

// Applies the same test as the start function, so what that one skips is skipped here too.
Status shutdownNativeNotificationService(std::string_view platform,
                                         const std::shared_ptr<manager::NotificationService>& service) {
  auto* native = dynamic_cast<shell::FreedesktopNotificationService*>(service.get());
  if (platform != "linux" || native == nullptr) return Ok();
  native->Stop();  // cannot fail: it only ends the reader and closes the bus
  return Ok();
}

}  // namespace qorv::app
