/*
 * Recognises dialog cancels by their error text and builds file names for torrent export, using
 * plain string operations without touching the disk.
 */
#include "ui/native_dialogs.h"

#include "base/quote.h"

namespace qorv::ui {

namespace {

constexpr std::string_view kCancelTexts[] = {"cancelled by user", "canceled by user"};
// Characters that some file system (or the shell's save dialog) refuses.
constexpr std::string_view kUnsafeNameChars = "<>:\"/\\|?*";

bool endsWith(std::string_view s, std::string_view tail) {
  // The size test comes first: with a longer tail the subtraction would wrap and substr would
  // throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The last element of a path: trailing slashes ignored; "." for an empty
// path, "/" for one made only of slashes.
std::string_view baseName(std::string_view path) {
  // An empty task name therefore reaches TorrentExportFilename as ".", which its trimming removes,
  // so the task id is used.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsNativeFileDialogCancelled(const Error& err) {
  if (!err.valid()) return false;
  const std::string text = ToLowerASCII(TrimSpace(err.Message()));
  for (std::string_view cancel : kCancelTexts) {
    if (text == cancel) return true;
    // Matches a wrapped error such as "open: cancelled by user"; requiring ": " keeps "not
    // cancelled by user" from counting.
    if (endsWith(text, std::string(": ") + std::string(cancel))) return true;
  }
  return false;
}

std::string_view PathExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// For example, "dir/a:b.iso" gives the base "a:b.iso", loses ".iso", becomes "a_b" and returns
// "a_b.torrent".
std::string TorrentExportFilename(std::string_view task_name, std::string_view task_id) {
  std::string_view base = baseName(task_name);
  const std::string_view ext = PathExtension(task_name);
  if (!ext.empty() && endsWith(base, ext)) base.remove_suffix(ext.size());

  std::string name(TrimSpace(base));
  for (char& c : name) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
    // and each would turn into "_".
    if (static_cast<unsigned char>(c) < 32 || kUnsafeNameChars.find(c) != std::string_view::npos) c = '_';
  }
  std::string result(trimChars(name, " ."));
  if (result.empty()) result = std::string(TrimSpace(task_id));
  if (result.empty()) result = "download";
  return result + ".torrent";
}

std::string WithTorrentExtension(std::string_view path) {
  // The comparison uses a lower-cased copy, so "A.TORRENT" is returned with its own spelling.
  if (ToLowerASCII(PathExtension(path)) == ".torrent") return std::string(path);
  return std::string(path) + ".torrent";
}

}  // namespace qorv::ui
