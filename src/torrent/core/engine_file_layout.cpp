/*
 * Aligns a prepared file list with the layout libtorrent derives from the same metainfo, giving
 * one File per layout entry. Given files are consumed in order, and pads known only to the layout
 * are inserted between them. Any other difference, or a given file left over, fails with
 * kErrInvalidMetainfo.
 */
#include "torrent/core/engine_file_layout.h"

#include <libtorrent/torrent_info.hpp>

#include "torrent/core/error.h"
#include "torrent/core/paths.h"

namespace qorv::torrent {

namespace {
constexpr std::string_view kLayoutOp = "layout_bt_files";

Error layoutMismatch(std::string text) {
  return NewErrorText(kErrInvalidMetainfo, kLayoutOp, "", "", std::move(text));
}
}  // namespace

Result<std::vector<File>> LayOutFilesForEngine(std::string_view metainfo, bool multi_file, std::vector<File> files) {
  lt::error_code ec;
  lt::torrent_info ti(lt::span<const char>(metainfo.data(), static_cast<std::ptrdiff_t>(metainfo.size())), ec,
                      lt::from_span);
  if (ec) return Fail(NewError(kErrInvalidMetainfo, kLayoutOp, "", "", Error::New(ec.message())));
  const lt::file_storage& layout = ti.orig_files();
  PathReservations reserved;
  if (multi_file) {
    // All given paths are reserved before any pad is named, so a pad is also checked against files
    // that come after it.
    for (const File& f : files) {
      if (auto taken = ReserveRelativePath(f.RelativePath, reserved); !taken) return Fail(taken.error());
    }
  }
  std::vector<File> out;
  out.reserve(static_cast<size_t>(layout.num_files()));
  size_t next = 0;
  for (lt::file_index_t i : layout.file_range()) {
    const bool pad = layout.pad_file_at(i);
    const int64_t size = layout.file_size(i);
    File f;
    // Only size and pad flag are compared, not names. Given A (10) and B (20) with layout A, pad
    // 6, B: A matches, the pad differs from B and is inserted while next stays at 1, then B
    // matches.
    if (next < files.size() && files[next].Size == size && files[next].Padding == pad) {
      f = std::move(files[next++]);
    } else if (pad) {
      // A pad libtorrent implies: zeros up to the next piece boundary.
      f.Size = size;
      f.Priority = std::string(kPrioritySkip);
      f.Padding = true;
      if (multi_file) {
        const std::string path = layout.file_path(i);
        // Drops the leading folder, so "name/.pad/6" becomes ".pad/6".
        const size_t slash = path.find('/');
        auto rel = ReserveRelativePath(slash == std::string::npos ? path : path.substr(slash + 1), reserved);
        if (!rel) return Fail(rel.error());
        f.RelativePath = std::move(*rel);
      } else if (!out.empty()) {
        f.RelativePath = out.front().RelativePath;
      }
    } else {
      return Fail(layoutMismatch(fmt::format("metainfo 文件 {} 与预览文件列表不一致", static_cast<int>(i))));
    }
    // Renumbered because inserted pads shift later files: B above moves from 1 to 2.
    f.Index = static_cast<int>(i);
    f.SourcePath = layout.file_path(i);
    out.push_back(std::move(f));
  }
  if (next != files.size()) return Fail(layoutMismatch("metainfo 文件少于预览文件列表"));
  return out;
}

}  // namespace qorv::torrent
