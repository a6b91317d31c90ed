/*
 * Answers icon lookups from a mutex-guarded map keyed by normalised extension, settling ".exe"
 * before the map is consulted.
 */
#include "ui/icon_service.h"

#include "base/logger.h"
#include "base/quote.h"

namespace qorv::ui {

std::string NormalizeIconExtension(std::string_view extension) {
  std::string ext = ToLowerASCII(TrimSpace(extension));
  // " ISO" ends up as ".iso", while a blank stays empty so that GetFileIcon returns early instead
  // of looking up ".".
  if (!ext.empty() && ext.front() != '.') ext.insert(ext.begin(), '.');
  return ext;
}

std::string IconService::GetFileIcon(std::string_view extension, std::string_view file_path, bool completed) const {
  const std::string ext = NormalizeIconExtension(extension);
  if (ext.empty()) return {};
  if (ext == ".exe") {
    if (completed && !file_path.empty()) {
      Logf("[IconService] 解析 exe 图标失败 {}: {}", file_path, "unsupported platform for system icons");
    }
    return {};
  }
  std::lock_guard lock(mu_);
  auto it = cache_.find(ext);
  return it == cache_.end() ? std::string() : it->second;
}

}  // namespace qorv::ui
