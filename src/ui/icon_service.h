#pragma once
// IconService: file-type icons for the task list, by normalised extension
// (".iso"). Nothing fills the cache on this platform, and a program's own
// icon is not read, so every answer is empty; the page then draws its own
// icons. Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qorv::ui {

class IconService {
 public:
  // The icon text for a file, empty when there is none. For a completed
  // ".exe" with a path, logs once per call that its icon cannot be read
  // here.
  std::string GetFileIcon(std::string_view extension, std::string_view file_path, bool completed) const;

 private:
  mutable std::mutex mu_;  // leaf
  std::map<std::string, std::string, std::less<>> cache_;  // guarded by mu_; never filled here
};

// Trimmed, lower-cased, with a leading "." when not empty.
std::string NormalizeIconExtension(std::string_view extension);

}  // namespace qorv::ui
