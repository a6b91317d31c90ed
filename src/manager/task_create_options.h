#pragma once
// The value rules of HTTP/FTP task creation, kept apart from the manager so
// they can be read and tested on their own: how a request's options are
// merged with the settings, which user agent a request ends up with, how a
// requested or probed file name is kept inside the save folder, the thread
// count a probe result allows, and the numbering of a file name that
// collides with another.
//
// Plain functions over values. The *Locked functions work on a live task
// whose state lock the caller holds for writing; the rest touch no shared
// state and are safe from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/app_settings.h"
#include "config/download_config.h"
#include "downloader/download_task.h"
#include "downloader/probe.h"

namespace qorv::manager {

// The agent of a request that names none while the settings name none.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 15_7_4) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/145.0.0.0 Safari/537.36";
// The thread count of a request that asks for none.
inline constexpr int64_t kDefaultTaskThreadCount = 8;

// Empty with `no_user_agent`; else the requested agent; else the settings'
// default agent; else kBrowserUserAgent.
std::string effectiveUserAgent(bool no_user_agent, std::string_view requested,
                               const config::AppSettings& settings);
// The settings' write-cache size (MiB) as a task's byte count: clamped to
// 0..4096 MiB and at most 4 GiB.
int64_t settingsDiskCacheBytes(const config::AppSettings& settings);

// The options a new task owns: the built-in defaults, the request's choices
// where a request may choose, and the settings' TLS fingerprint, disk cache
// and hedged requests. `request` may be null (the defaults with only the
// fingerprint and the cache from the settings). Logs a capped thread count.
config::DownloadConfig mergeCfgWithSettings(const config::AppSettings& settings,
                                            const config::DownloadConfig* request);
// The options of a probe before any task exists: like the merge, but the
// thread count, chunking, hedging, speed limit, time-outs and buffer stay
// the defaults, and a proxy does not force FTP passive mode.
config::DownloadConfig probeCfgWithSettings(const config::AppSettings& settings,
                                            const config::DownloadConfig* request);

// The last element of a name taken as a plain file name inside the save
// folder; empty when that element is empty, "." or "..". Keeps "a/b.zip",
// "../../x" and "/etc/x" inside the folder as "b.zip", "x" and "x".
std::string plainFileName(std::string_view name);
// The probed (or caller's) name made plain; kDefaultProbeFileName when
// nothing of it is left.
std::string safeMetadataFileName(std::string_view name);
// A requested name that is plain replaces the metadata's file name.
void applyRequestedFileName(std::string_view requested, downloader::FileMetadata* metadata);

// The cookie of a new task after redirects set some: "old; redirect", or
// the redirect cookies alone without an old cookie.
std::string joinRedirectCookies(std::string_view cookie, std::string_view redirect);

// The thread count the user wants: the task's preferred count, else its
// option, each capped at 64; else 8.
int preferredThreadCountLocked(const downloader::DownloadTask& task);
// Sets preferred_thread_count and the option thread_count from a probe
// result (null: none): 1 for a gzip/deflate body or a server that cannot
// serve ranges of a known size, else the preferred count. Nothing for a
// task without options.
void applyProbeThreadCountDecisionLocked(downloader::DownloadTask& task,
                                         const downloader::FileMetadata* metadata);

// Splits the last path element: the extension runs from its last "." (a
// name that only starts with a dot has none), the stem is the rest.
std::pair<std::string, std::string> splitStemExtension(std::string_view element);

// The numbered names "stem (n)ext" of one path, in its folder.
struct NumberedPath {
  // The highest number tried before the clock's fallback.
  static constexpr int kMaxNumber = 9998;

  explicit NumberedPath(const std::string& path);
  // "folder/stem (n)ext".
  std::string At(int n) const;
  // "folder/stem_<unix nanoseconds>ext", for when every number is taken.
  std::string Fallback(const Clock& clock) const;
  // Logs the rename of the path's last element to `candidate`'s.
  void LogRename(const std::string& candidate) const;

  std::string folder;   // up to and with the last "/"; empty for none
  std::string element;  // the last element
  std::string stem, ext;
};

// `path` when it is free, else "stem (n)ext" beside it for the first free n
// in 1..9998 (logged), else "stem_<unix nanoseconds>ext" unchecked. This is
// the naming rule; NumberedNames gives the same paths without trying every
// number from 1 for each new task.
std::string ensureUniquePathWith(const std::string& path,
                                 const std::function<bool(const std::string&)>& taken,
                                 const Clock& clock);

}  // namespace qorv::manager
