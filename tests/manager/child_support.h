#pragma once
// What the manager tests' child programs share: a headless manager over a
// data folder with the tracker lists kept offline and the log silenced,
// and the one-line reports they append to a file their test reads.

#include <unistd.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/logger.h"
#include "manager/download_manager.h"
#include "../support/offline_settings.h"

namespace qorv::testing {

inline std::unique_ptr<manager::DownloadManager> StartHeadlessManager(const std::string& data_dir) {
  Logger::Get().SetWriter([](std::string_view) {});
  manager::DownloadManagerOptions options;
  options.headless = true;
  options.data_dir = data_dir;
  KeepTrackerListsOffline(data_dir);
  auto m = manager::DownloadManager::Create(options);
  m->SetContext(Context::Background());
  return m;
}

// Appends `line` with its own line breaks flattened, in one write: with
// O_APPEND the lines of several threads never interleave.
inline void AppendReportLine(int fd, std::string line) {
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace qorv::testing
