/*
 * Recognises a magnet link or a .torrent file among launch arguments and turns it into one launch
 * record. Each argument is trimmed and tried as a magnet, then as a file URI, then as a plain
 * path; URIs are split and decoded first, so both file forms end in the same path validation.
 * Results have three outcomes: a source, an empty optional for an argument that is something else,
 * and an error for one that looks like a source but cannot be used. Nothing is opened; the file
 * system is asked only for the file's type.
 */
#include "ui/external_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_util.h"
#include "base/quote.h"
#include "torrent/core/magnet.h"

namespace qorv::ui {

namespace {

constexpr std::string_view kTorrentExtension = ".torrent";

// Only `s` is folded, so the prefix must be given in lower case: "MAGNET:?x" matches "magnet:".
bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ToLowerASCII(s.substr(0, prefix.size())) == prefix;
}

// The text from the last "." that follows the last "/".
std::string_view extensionOf(std::string_view path) {
  // Stopping at "/" keeps a folder's dot out: "/a.torrent/b" gives nothing, "/a/b.TORRENT" gives
  // ".TORRENT".
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool hasTorrentExtension(std::string_view path) { return ToLowerASCII(extensionOf(path)) == kTorrentExtension; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error uriError(std::string_view uri, std::string_view what) {
  return Errorf("parse {}: {}", Quote(uri), what);
}

// Percent-decodes one component; a bad escape names the escape as written.
Result<std::string> unescape(std::string_view uri, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A digit past the end counts as invalid, so "%4" at the end fails rather than reading beyond
    // the text. "%41" gives 4 * 16 + 1 = 65, "A". A "+" stays a plus.
    const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail(uriError(uri, fmt::format("invalid URL escape {}", Quote(s.substr(i, 3)))));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A URI split as RFC 3986 reads it, only as far as a file URI needs.
struct SplitURI {
  std::string scheme;
  bool opaque = false;  // text after "scheme:" that does not begin with "/"
  bool has_user = false;
  std::string host;
  std::string path;  // decoded
  bool has_query = false;
  bool has_fragment = false;
};

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Result<SplitURI> splitURI(std::string_view uri) {
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7f) return Fail(uriError(uri, "net/url: invalid control character in URL"));
  }
  SplitURI out;
  std::string_view rest = uri;
  // The fragment goes first because a "?" after "#" belongs to it. Its text is decoded only to
  // reject bad escapes; a bare "#" still sets the flag.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = unescape(uri, rest.substr(hash + 1));
    if (!fragment) return Fail(fragment.error());
    out.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  size_t colon = 0;
  while (colon < rest.size() && isSchemeChar(rest[colon], colon == 0)) ++colon;
  // No colon after the scheme characters means no scheme: in "/a:b" the scan stops at the "/", and
  // the whole text stays as the path.
  if (colon < rest.size() && rest[colon] == ':') {
    if (colon == 0) return Fail(uriError(uri, "missing protocol scheme"));
    out.scheme = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.has_query = true;
    rest = rest.substr(0, q);
  }
  // "file:a.torrent" ends here with an empty path; callers must test `opaque` before using the
  // other parts.
  if (!out.scheme.empty() && !rest.empty() && rest.front() != '/') {
    out.opaque = true;
    return out;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.has_user = true;
      authority = authority.substr(at + 1);
    }
    auto host = unescape(uri, authority);
    if (!host) return Fail(host.error());
    out.host = std::move(*host);
  }
  // Decoding comes after the splitting, so an escaped "%3F" or "%23" becomes part of the file name
  // instead of starting a query or fragment.
  auto path = unescape(uri, rest);
  if (!path) return Fail(path.error());
  out.path = std::move(*path);
  return out;
}

}  // namespace

// Empty fields are left out, so a reader must treat a missing key as empty.
Json ToJson(const ExternalBTLaunch& launch) {
  Json j = Json::object();
  if (!launch.kind.empty()) j["kind"] = launch.kind;
  if (!launch.value.empty()) j["value"] = launch.value;
  if (!launch.error.empty()) j["error"] = launch.error;
  if (!launch.delivery_id.empty()) j["delivery_id"] = launch.delivery_id;
  return j;
}

Result<std::string> ExternalBTFileURIPath(std::string_view uri) {
  auto split = splitURI(uri);
  if (!split) return Fail(split.error());
  if (ToLowerASCII(split->scheme) != "file" || split->opaque || split->has_user || split->has_query ||
      split->has_fragment) {
    return Fail(Errorf("只接受不含认证、查询参数或片段的 file URI"));
  }
  if (!split->host.empty() && ToLowerASCII(split->host) != "localhost") {
    return Fail(Errorf("不接受远程 file URI"));
  }
  // Decoding can produce a NUL from "%00", so the test has to follow it.
  if (split->path.empty() || split->path.find('\0') != std::string::npos) {
    return Fail(Errorf("file URI 未包含有效本地路径"));
  }
  return std::move(split->path);
}

Result<std::string> ValidateExternalBTTorrentPath(std::string_view path, const std::string& base) {
  // lstat stops at the first NUL and would examine a shorter path than the one whose extension was
  // checked.
  if (path.find('\0') != std::string_view::npos) return Fail(Errorf("torrent 文件路径包含 NUL"));
  std::string joined(path);
  // Relative paths are joined to `base`, or to the process's working directory when it is empty.
  if (joined.empty() || joined.front() != '/') {
    std::string folder = base;
    if (folder.empty()) {
      auto cwd = AbsPath(".");
      if (!cwd) return Fail(Wrapf("无法解析 torrent 文件工作目录: {}", cwd.error()));
      folder = std::move(*cwd);
    }
    joined = JoinPath(folder, joined);
  }
  auto abs = AbsPath(joined);
  if (!abs) return Fail(Wrapf("无法解析 torrent 文件绝对路径: {}", abs.error()));
  const std::string& clean = *abs;
  if (!hasTorrentExtension(clean)) return Fail(Errorf("外部 BT 文件扩展名必须为 .torrent"));
  struct stat st;
  // lstat does not follow a final symbolic link, so a link to a .torrent file is refused as not
  // regular. Links among the parent folders are still followed.
  if (::lstat(clean.c_str(), &st) != 0) {
    return Fail(Wrapf("无法访问 torrent 文件 {}: {}", Quote(clean), Error::FromErrno(errno, "lstat " + clean)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("torrent 来源必须是普通文件，不能是目录、链接、设备或管道: {}", Quote(clean)));
  }
  return clean;
}

Result<std::optional<ExternalBTLaunch>> ParseExternalBTSourceArg(std::string_view arg, const std::string& cwd) {
  const std::string_view trimmed = TrimSpace(arg);
  if (trimmed.empty()) return std::nullopt;
  if (startsWithFold(trimmed, "magnet:")) {
    auto magnet = torrent::ParseMagnet(trimmed);
    if (!magnet) return Fail(Wrapf("无效的 magnet 链接: {}", magnet.error()));
    return ExternalBTLaunch{.kind = std::string(kSourceKindMagnet), .value = std::move(magnet->URI)};
  }
  std::string path(trimmed);
  if (startsWithFold(trimmed, "file:")) {
    auto local = ExternalBTFileURIPath(trimmed);
    if (!local) return Fail(Wrapf("无效的 torrent 文件 URI: {}", local.error()));
    path = std::move(*local);
  }
  // A path with another extension is not an error, so unrelated arguments are passed over. This
  // also holds for a well-formed file URI, while a malformed one has already failed above.
  if (!hasTorrentExtension(path)) return std::nullopt;
  auto valid = ValidateExternalBTTorrentPath(path, cwd);
  if (!valid) return Fail(valid.error());
  return ExternalBTLaunch{.kind = std::string(kSourceKindTorrent), .value = std::move(*valid)};
}

Result<std::optional<ExternalBTLaunch>> ParseExternalBTSourceArgs(const std::vector<std::string>& args,
                                                                  const std::string& cwd) {
  std::optional<ExternalBTLaunch> found;
  for (const std::string& arg : args) {
    auto source = ParseExternalBTSourceArg(arg, cwd);
    if (!source) return Fail(source.error());
    if (!*source) continue;
    // A second source fails even when it repeats the first. An invalid one also ends the scan,
    // whatever was found before it.
    if (found) return Fail(Errorf("一次只能打开一个 magnet 或 .torrent 文件"));
    found = std::move(**source);
  }
  return found;
}

}  // namespace qorv::ui
