// Sanitising of torrent names and paths, and the lexical path helpers.

#include <algorithm>
#include <vector>

#include "base/quote.h"
#include "config/bt_list_helpers.h"
#include "torrent/core/detail/utf8.h"
#include "torrent/core/error.h"
#include "torrent/core/paths.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kReservedDeviceNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// Compares the whole stem after raising ASCII letters, so "con" matches and "console" does not.
bool isReservedDeviceName(std::string_view stem) {
  std::string upper(stem);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(std::begin(kReservedDeviceNames), std::end(kReservedDeviceNames), upper) !=
         std::end(kReservedDeviceNames);
}

// SanitizePathComponent refuses both slashes and NUL before it gets here, so in its loop this
// catches the other listed characters and the control codes 1 to 31.
bool isForbiddenChar(char32_t r) {
  switch (r) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return r < 32;
  }
}

Error componentError(std::string_view text, std::string message) {
  return NewErrorText(kErrInvalidPath, "sanitize_component", "", text, std::move(message));
}

}  // namespace

Result<std::string> SanitizePathComponent(std::string_view text) {
  if (!detail::validUTF8(text)) return Fail(componentError(text, "路径分量不是有效 UTF-8"));
  if (text.find('\0') != std::string_view::npos) return Fail(componentError(text, "路径分量包含 NUL"));
  std::string_view trimmed = TrimSpace(text);
  // Tested after trimming, so " .. " is refused as well.
  if (trimmed.empty() || trimmed == "." || trimmed == "..") {
    return Fail(componentError(text, "路径分量为空或为相对跳转"));
  }
  if (trimmed.find_first_of("/\\") != std::string_view::npos) {
    return Fail(componentError(text, "路径分量不能包含目录分隔符"));
  }
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    // DecodeRune moves i past the character, so start to i are its bytes. They are copied
    // unchanged unless the character is forbidden: "a:b?" becomes "a_b_".
    size_t start = i;
    char32_t r = DecodeRune(trimmed, i);
    if (isForbiddenChar(r)) {
      out += '_';
    } else {
      out.append(trimmed.substr(start, i - start));
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // A name of dots alone, such as "...", passes the earlier test but has nothing left after the
  // stripping above.
  if (out.empty()) return Fail(componentError(text, "清洗后路径分量为空"));
  // The stem ends at the first dot, so "nul.tar.gz" becomes "_nul.tar.gz". The prefix goes in
  // before the truncation, which keeps the result within the byte limit.
  if (isReservedDeviceName(std::string_view(out).substr(0, out.find('.')))) out.insert(0, "_");
  return TruncateUTF8(out, kMaxPathComponentBytes);
}

Result<std::string> SanitizeRelativePath(std::string_view text) {
  auto fail = [&](std::string_view code, std::string message) {
    return Fail(NewErrorText(code, "sanitize_relative_path", "", text, std::move(message)));
  };
  std::string path(TrimSpace(text));
  if (path.empty()) return fail(kErrInvalidPath, "文件路径为空");
  // Backslashes must be turned first, so that a UNC path such as "\\server\share" starts with "/"
  // and fails the test below, and "a\..\b" is split into its components.
  std::replace(path.begin(), path.end(), '\\', '/');
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (path.front() == '/' || drive) return fail(kErrPathEscape, "不允许绝对路径、盘符或 UNC 路径");
  std::vector<std::string> parts;
  size_t pos = 0;
  // The loop also runs with pos equal to the size, so a trailing slash yields an empty component
  // and is refused: "a/" gives "a" and then "".
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string_view comp = std::string_view(path).substr(pos, next - pos);
    if (comp.empty() || comp == "." || comp == "..") {
      return fail(kErrPathEscape, "路径包含空分量或相对跳转");
    }
    parts.emplace_back(comp);
    pos = next + 1;
  }
  std::string out;
  for (const auto& comp : parts) {
    auto clean = SanitizePathComponent(comp);
    if (!clean) return Fail(clean.error());
    if (!out.empty()) out += '/';
    out += *clean;
  }
  return out;
}

std::string TruncateUTF8(std::string_view text, int64_t n) {
  if (n <= 0) return {};
  if (static_cast<int64_t>(text.size()) <= n) return std::string(text);
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    bool valid = true;
    DecodeRune(text, i, &valid);
    // i is already past the character, so one that would cross the limit is dropped whole. With
    // two 3-byte characters and n = 4, end stays at 3.
    if (!valid || static_cast<int64_t>(i) > n) break;
    end = i;
    (void)start;
  }
  return std::string(text.substr(0, end));
}

std::string AddNumericSuffix(std::string_view name, int n, bool keep_extension) {
  const std::string suffix = fmt::format(" ({})", n);
  const int64_t max = static_cast<int64_t>(kMaxPathComponentBytes);
  const int64_t suffix_len = static_cast<int64_t>(suffix.size());
  // The name is shortened, never the suffix; otherwise a long name would come out the same on each
  // attempt.
  if (!keep_extension) return TruncateUTF8(name, max - suffix_len) + suffix;
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  // Room for the stem: with " (1)" and ".mkv" it is 240 - 4 - 4 = 232 bytes. An extension that
  // leaves no room is dropped by the last return.
  const int64_t room = max - suffix_len - static_cast<int64_t>(ext.size());
  if (room > 0) return TruncateUTF8(stem, room) + suffix + std::string(ext);
  return TruncateUTF8(stem, max - suffix_len) + suffix;
}

std::string CanonicalPathKey(std::string_view path) {
  // For comparison only: the key loses the case of the name, so the path itself must be kept
  // separately for use on disk.
  return config::foldLowerUnicode(CleanPath(path));
}

}  // namespace qorv::torrent
