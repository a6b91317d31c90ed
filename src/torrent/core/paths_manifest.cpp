// Ownership checks, unique names and the path manifest.

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/quote.h"
#include "torrent/core/error.h"
#include "torrent/core/paths.h"

namespace qorv::torrent {

namespace {

// Splits a clean absolute path at its slashes, skipping the leading one: "/a/b" gives "a" and "b",
// and "/" gives nothing. The views point into the argument, so the path string must outlive the
// result.
std::vector<std::string_view> components(std::string_view clean_abs) {
  std::vector<std::string_view> out;
  size_t pos = 1;
  while (pos < clean_abs.size()) {
    size_t next = clean_abs.find('/', pos);
    if (next == std::string_view::npos) next = clean_abs.size();
    out.push_back(clean_abs.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// The relative path from one clean absolute path to another.
std::string relativePath(std::string_view base, std::string_view target) {
  auto b = components(base);
  auto t = components(target);
  // Whole components are compared, not characters, so "/srv/dl2" is not taken to lie below
  // "/srv/dl".
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) ++k;
  std::string out;
  // One ".." for each base component past the common part. From "/a/b/c" to "/a/d" only "a" is
  // shared, so two steps up and then "d" give "../../d".
  for (size_t i = k; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = k; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(t[i]);
  }
  // Equal paths leave nothing to write and give ".", which ValidateOwnedPath refuses as a target.
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  return CleanPath(std::string(a) + "/" + std::string(b));
}

// The folders a relative path passes through, below and including the root.
std::vector<std::string> parentFolders(const std::string& root, std::string_view rel) {
  std::vector<std::string> out{root};
  std::string cur = root;
  size_t pos = 0;
  for (;;) {
    size_t next = rel.find('/', pos);
    // The last component is not added, so the target itself stays out of the list: root "/s" with
    // "a/b/c" gives "/s", "/s/a" and "/s/a/b".
    if (next == std::string_view::npos) break;
    cur = joinPath(cur, rel.substr(pos, next - pos));
    out.push_back(cur);
    pos = next + 1;
  }
  return out;
}

// Keys of the proper prefixes of a "/"-joined path.
std::vector<std::string> prefixKeys(std::string_view path) {
  std::vector<std::string> out;
  // "a/b/c.txt" gives the keys of "a" and "a/b"; a name without a slash gives none.
  for (size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1)) {
    out.push_back(CanonicalPathKey(path.substr(0, pos)));
  }
  return out;
}

}  // namespace

Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  // Other failures must not pass for a free path: a parent that is a regular file (ENOTDIR) or one
  // that may not be searched (EACCES) is reported as an error.
  return Fail(Error::FromErrno(errno, "lstat " + path));
}

Status ValidateOwnedPath(std::string_view root, std::string_view target) {
  constexpr std::string_view kOp = "validate_owned_path";
  auto abs_root = AbsPath(root);
  if (!abs_root) return Fail(NewError(kErrInvalidPath, kOp, "", root, abs_root.error()));
  auto abs_target = AbsPath(target);
  if (!abs_target) return Fail(NewError(kErrInvalidPath, kOp, "", target, abs_target.error()));
  const std::string rel = relativePath(*abs_root, *abs_target);
  // Both paths are clean, so a ".." component can only stand at the front, where it means the
  // target is outside the root. The slash in "../" matters: a child folder named "..x" is still
  // inside.
  if (rel == "." || rel.empty() || rel.front() == '/' || rel == ".." || rel.starts_with("../")) {
    return Fail(NewErrorText(kErrPathEscape, kOp, "", target, "删除目标不在保存根目录内，或等于保存根目录"));
  }
  // Walking from the root downwards lets the first missing folder end the check. The root is
  // examined too, but the target is not, so a target that is itself a link passes.
  for (const auto& folder : parentFolders(*abs_root, rel)) {
    struct stat st;
    // lstat describes the link itself; stat would follow it and the S_ISLNK test below could not
    // see it.
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) return Ok();  // nothing below a missing folder exists
      return Fail(NewError(kErrInvalidPath, kOp, "", folder, Error::FromErrno(errno, "lstat " + folder)));
    }
    if (S_ISLNK(st.st_mode)) {
      return Fail(NewErrorText(kErrPathEscape, kOp, "", folder, "删除目标的父目录是符号链接或 reparse point"));
    }
  }
  return Ok();
}

Result<std::string> OwnedRelativePath(std::string_view root, std::string_view target) {
  if (auto st = ValidateOwnedPath(root, target); !st) return Fail(st.error());
  // ValidateOwnedPath hands back only a status, so the absolute forms are worked out again here.
  // After its approval the result is neither "." nor a path that climbs out of the root.
  auto abs_root = AbsPath(root);
  auto abs_target = AbsPath(target);
  if (!abs_root || !abs_target) {
    return Fail(NewError(kErrInvalidPath, "validate_owned_path", "", target,
                         abs_root ? abs_target.error() : abs_root.error()));
  }
  return relativePath(*abs_root, *abs_target);
}

Result<std::string> SecureJoin(std::string_view root, std::string_view relative) {
  // The join is cleaned before the check, so climbing shows up in the result: "../x" under "/s/a"
  // becomes "/s/x", which is refused as outside the root.
  std::string joined = joinPath(root, relative);
  if (auto st = ValidateOwnedPath(root, joined); !st) return Fail(st.error());
  return joined;
}

Result<std::string> UniqueContentRoot(std::string_view root, std::string_view name, bool multi_file,
                                      const PathExistsFunc& exists) {
  constexpr std::string_view kOp = "reserve_content_root";
  // Wraps the caller's test or PathExists, so that a failure of either carries this operation and
  // the path. Such a failure ends the search; it counts neither as taken nor as free.
  auto taken = [&](const std::string& path) -> Result<bool> {
    auto r = exists ? exists(path) : PathExists(path);
    if (!r) return Fail(NewError(kErrInvalidPath, kOp, "", path, r.error()));
    return *r;
  };
  // Attempt 0 tries the plain name, the later ones the suffixes. Nothing is created on disk, so
  // the answer holds only for the moment of the look-up.
  for (int attempt = 0; attempt <= kMaxNameSuffixAttempts; ++attempt) {
    // A folder name has no extension to keep: a taken "My.Show" becomes "My.Show (1)", while a
    // single file "film.mkv" becomes "film (1).mkv".
    std::string candidate_name =
        attempt == 0 ? std::string(name) : AddNumericSuffix(name, attempt, !multi_file);
    std::string candidate = joinPath(root, candidate_name);
    if (auto st = ValidateOwnedPath(root, candidate); !st) return Fail(st.error());
    auto is_taken = taken(candidate);
    if (!is_taken) return Fail(is_taken.error());
    // A single file also owns its ".part" twin, which goes into the delete manifest, so the name
    // is usable only if both paths are free.
    if (!*is_taken && !multi_file) {
      is_taken = taken(candidate + ".part");
      if (!is_taken) return Fail(is_taken.error());
    }
    if (!*is_taken) return candidate;
  }
  return Fail(NewErrorText(kErrPathConflict, kOp, "", name, "无法生成唯一保存名称"));
}

Result<std::string> ReserveRelativePath(std::string_view relative, PathReservations& reserved) {
  constexpr std::string_view kOp = "reserve_relative_path";
  size_t slash = relative.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (int attempt = 0; attempt <= kMaxNameSuffixAttempts; ++attempt) {
    std::string elem = attempt == 0 ? std::string(last) : AddNumericSuffix(last, attempt, true);
    std::string candidate = folder.empty() ? elem : std::string(folder) + "/" + elem;
    const std::string key = CanonicalPathKey(candidate);
    const std::string part_key = CanonicalPathKey(candidate + ".part");
    std::vector<std::string> prefixes = prefixKeys(candidate);
    // A file standing where this path needs a folder cannot be cured by a suffix, which changes
    // only the last component, so the call fails at once.
    for (const auto& p : prefixes) {
      if (reserved.files.contains(p)) {
        return Fail(NewErrorText(kErrPathConflict, kOp, "", candidate, "文件路径与已有目录层级冲突"));
      }
    }
    if (reserved.folders.contains(key)) {
      return Fail(NewErrorText(kErrPathConflict, kOp, "", candidate, "文件路径与已有目录层级冲突"));
    }
    // These clashes are settled by the next suffix. After "x/A.txt" the path "x/a.txt" has the
    // same key and becomes "x/a (1).txt"; after "a" the file "a.part" meets the twin's key and
    // becomes "a (1).part".
    if (reserved.folders.contains(part_key) || reserved.files.contains(key) ||
        reserved.files.contains(part_key)) {
      continue;
    }
    // Keys are recorded only for the accepted candidate, so rejected attempts and failed calls
    // leave the reservations as they were.
    reserved.files.insert(key);
    reserved.files.insert(part_key);
    for (auto& p : prefixes) reserved.folders.insert(std::move(p));
    return candidate;
  }
  return Fail(NewErrorText(kErrPathConflict, kOp, "", relative, "无法生成唯一文件名"));
}

Status ValidateDeleteManifest(int version, std::string_view data_root,
                              const std::vector<std::string>& data_paths) {
  constexpr std::string_view kOp = "validate_delete_manifest";
  if (version != kDeleteManifestVersion) {
    return Fail(NewErrorText(kErrInvalidPath, kOp, "", "", fmt::format("不支持的删除清单版本 {}", version)));
  }
  // The loop below would accept an empty list without looking at anything, so it is refused here.
  if (data_paths.empty()) return Fail(NewErrorText(kErrInvalidPath, kOp, "", "", "删除清单没有数据路径"));
  for (const auto& p : data_paths) {
    if (auto st = ValidateOwnedPath(data_root, p); !st) return st;
  }
  return Ok();
}

Status ValidateTaskDeleteManifest(const Task* task) {
  constexpr std::string_view kOp = "validate_task_delete_manifest";
  if (!task) return Fail(NewErrorText(kErrInvalidTask, kOp, "", "", "任务不能为空"));
  const Task& t = *task;
  const DeleteManifest& m = t.Manifest;
  // The general rules come first; the rest ties the manifest to this task, since a path can lie
  // inside the save folder and still belong to another task.
  if (auto st = ValidateDeleteManifest(m.Version, m.DataRoot, m.DataPaths); !st) return st;
  auto absClean = [&](const std::string& p) -> Result<std::string> {
    auto a = AbsPath(p);
    if (!a) return Fail(NewError(kErrInvalidPath, kOp, t.ID, p, a.error()));
    return *a;
  };
  auto save_root = absClean(t.SaveRoot);
  if (!save_root) return Fail(save_root.error());
  auto data_root = absClean(m.DataRoot);
  if (!data_root) return Fail(data_root.error());
  if (*save_root != *data_root) {
    return Fail(NewErrorText(kErrPathEscape, kOp, t.ID, m.DataRoot, "删除清单根目录与任务保存目录不一致"));
  }
  auto content_root = absClean(t.ContentRoot);
  if (!content_root) return Fail(content_root.error());
  if (auto st = ValidateOwnedPath(*save_root, *content_root); !st) return st;
  // The paths are rebuilt from the task in the order BuildPathManifest writes them: the content
  // root, then the ".part" twin of a single file. A multi-file task has the content root alone.
  std::vector<std::string> expected{*content_root};
  if (!t.MultiFile) expected.push_back(*content_root + ".part");
  // Equal sizes are also what allows the loop below to index both lists with one counter.
  if (m.DataPaths.size() != expected.size()) {
    return Fail(NewErrorText(kErrPathEscape, kOp, t.ID, "",
                             fmt::format("删除清单目标数量 {} 与任务归属数量 {} 不一致",
                                         m.DataPaths.size(), expected.size())));
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    auto p = absClean(m.DataPaths[i]);
    if (!p) return Fail(p.error());
    if (*p != expected[i]) {
      return Fail(NewErrorText(kErrPathEscape, kOp, t.ID, *p,
                               fmt::format("删除目标与任务归属不一致，期望 {}", Quote(expected[i]))));
    }
  }
  return Ok();
}

Result<PathManifest> BuildPathManifest(std::string_view save_root, std::string_view name,
                                       bool multi_file, const std::vector<FileSpec>& specs,
                                       const PathExistsFunc& exists) {
  constexpr std::string_view kOp = "build_path_manifest";
  std::string_view trimmed = TrimSpace(save_root);
  if (trimmed.empty()) return Fail(NewErrorText(kErrInvalidPath, kOp, "", save_root, "保存目录不能为空"));
  auto root = AbsPath(trimmed);
  if (!root) return Fail(NewError(kErrInvalidPath, kOp, "", save_root, root.error()));
  auto clean_name = SanitizePathComponent(name);
  if (!clean_name) return Fail(clean_name.error());
  if (specs.empty()) return Fail(NewErrorText(kErrInvalidTask, kOp, "", "", "torrent 不包含文件"));
  if (!multi_file && specs.size() != 1) {
    return Fail(NewErrorText(kErrInvalidTask, kOp, "", "", "单文件 torrent 必须只有一个文件条目"));
  }
  // The content root is settled first because the file paths are checked against it, and a single
  // file takes its name from it.
  auto content_root = UniqueContentRoot(*root, *clean_name, multi_file, exists);
  if (!content_root) return Fail(content_root.error());

  PathManifest out;
  out.SaveRoot = *root;
  out.ContentRoot = *content_root;
  PathReservations reserved;
  for (const auto& spec : specs) {
    if (spec.Size < 0) return Fail(NewErrorText(kErrInvalidTask, kOp, "", spec.Path, "文件大小不能为负数"));
    if (!spec.Priority.empty() && !IsKnownPriority(spec.Priority)) {
      return Fail(NewErrorText(kErrInvalidTask, kOp, "", spec.Path,
                               fmt::format("未知文件优先级 {}", Quote(spec.Priority))));
    }
    std::string rel;
    if (multi_file) {
      auto clean = SanitizeRelativePath(spec.Path);
      if (!clean) return Fail(clean.error());
      // Uniqueness is tested on the sanitised path, because different names can become equal: "a?"
      // and "a*" both turn into "a_".
      auto unique = ReserveRelativePath(*clean, reserved);
      if (!unique) return Fail(unique.error());
      // Only the verdict is used here; the File keeps the path relative to the content root.
      if (auto joined = SecureJoin(out.ContentRoot, *unique); !joined) return Fail(joined.error());
      rel = std::move(*unique);
    } else {
      // The name comes from the content root, not from the spec, so it includes any suffix added
      // there: "/s/film (1).mkv" gives "film (1).mkv".
      rel = out.ContentRoot.substr(out.ContentRoot.rfind('/') + 1);
    }
    out.Files.push_back(File{.Index = spec.Index,
                             .SourcePath = spec.Path,
                             .RelativePath = std::move(rel),
                             .Size = spec.Size,
                             .Completed = 0,
                             .Priority = spec.Priority.empty() ? std::string(kPriorityNormal) : spec.Priority,
                             .Padding = false});
  }
  out.Manifest.Version = kDeleteManifestVersion;
  out.Manifest.DataRoot = out.SaveRoot;
  // The order and number of these entries must match what ValidateTaskDeleteManifest expects, or
  // the stored task fails that check.
  out.Manifest.DataPaths = NullableList<std::string>{out.ContentRoot};
  if (!multi_file) out.Manifest.DataPaths.push_back(out.ContentRoot + ".part");
  if (auto st = ValidateDeleteManifest(out.Manifest.Version, out.Manifest.DataRoot, out.Manifest.DataPaths);
      !st) {
    return Fail(st.error());
  }
  return out;
}

}  // namespace qorv::torrent
