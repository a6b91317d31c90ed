/*
 * Reads a torrent from bytes, a stream or a path and turns it into a preview source with its
 * metadata. The stream and path readers only gather a bounded number of bytes; both then hand over
 * to ParseTorrentBytesFrom, which checks sizes, decodes the metainfo and its info dictionary, and
 * calls MetadataFromInfo. That step validates the structure before it lists files or trackers,
 * since the listing relies on the validated result. Limits are normalised at each public entry
 * that uses them, so each can be called on its own.
 */
#include "torrent/core/metainfo.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/core/detail/utf8.h"
#include "torrent/core/error.h"
#include "torrent/core/metainfo_structure.h"
#include "torrent/core/paths.h"
#include "torrent/core/root_dir.h"
#include "torrent/core/trackers.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kTorrentParseOp = "parse_torrent";
constexpr std::string_view kReadOp = "read_torrent_file";
// Caps the up-front reservation, so a high file limit does not claim memory for a torrent with few
// files. Longer lists simply grow.
constexpr size_t kMaxPresizedFiles = 1024;

std::string hexOf(const unsigned char* d, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half of the byte first, so 0x1f is written as "1f".
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 0xf];
  }
  return out;
}

Error tooLarge(std::string_view op, std::string_view path, int64_t max) {
  return NewErrorText(kErrMetainfoTooLarge, op, "", path, fmt::format("torrent 文件超过 {} 字节", max));
}

// A slash is added only once there is text before it, so the result never starts with a separator
// of its own making.
std::string joinComponents(const std::vector<std::string>& comps) {
  std::string out;
  for (const auto& c : comps) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// The announce-list when it holds a URL, else the announce URL; tiers
// flattened, exact repeats dropped.
std::vector<std::string> flattenTrackers(const DecodedMetainfo& m) {
  bool list_has_url = false;
  for (const auto& tier : m.announce_list) {
    // A list made only of empty strings counts as no list, and the announce URL is used instead.
    for (const auto& url : tier) list_has_url = list_has_url || !url.empty();
  }
  std::vector<std::string> out;
  if (list_has_url) {
    for (const auto& tier : m.announce_list) {
      for (const auto& url : tier) {
        if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
      }
    }
  } else if (!m.announce.empty()) {
    out.push_back(m.announce);
  }
  return out;
}

// Every file of the torrent as a task file entry, in the reader's order.
Result<NullableList<File>> listFiles(const DecodedInfo& info, const ValidatedMetainfoStructure& s,
                                     const std::string& clean_name, bool multi_file,
                                     const MetadataLimits& limits) {
  std::vector<File> files;
  files.reserve(static_cast<size_t>(std::min<int64_t>(limits.MaxFiles, kMaxPresizedFiles)));
  // Shared by all calls of add, so ReserveRelativePath sees the paths taken by earlier entries.
  // Files must therefore be added in order.
  PathReservations reserved;
  auto add = [&](int index, std::string display, int64_t size, bool padding) -> Status {
    // A single file is stored under the cleaned torrent name; with just one entry there is nothing
    // to reserve.
    std::string rel = clean_name;
    if (multi_file) {
      auto clean = SanitizeRelativePath(display);
      if (!clean) return Fail(clean.error());
      auto unique = ReserveRelativePath(*clean, reserved);
      if (!unique) return Fail(unique.error());
      rel = std::move(*unique);
    }
    // SourcePath keeps the name as the metainfo has it, while RelativePath is the cleaned and
    // reserved form. The display text is moved here, after its last read.
    files.push_back(File{.Index = index,
                         .SourcePath = std::move(display),
                         .RelativePath = std::move(rel),
                         .Size = size,
                         .Completed = 0,
                         .Priority = std::string(padding ? kPrioritySkip : kPriorityNormal),
                         .Padding = padding});
    return Ok();
  };
  const std::string single_display = !info.name_utf8.empty() ? info.name_utf8 : info.name;
  // A hybrid torrent takes this branch too, so its indexes count the file tree's entries and not
  // those of its v1 list.
  if (info.meta_version == 2) {
    // The file tree has no padding entries.
    for (size_t i = 0; i < s.v2_files.size(); ++i) {
      const auto& f = s.v2_files[i];
      std::string display = multi_file ? joinComponents(f.path) : single_display;
      if (auto st = add(static_cast<int>(i), std::move(display), f.length, false); !st) return Fail(st.error());
    }
  } else {
    for (size_t i = 0; i < s.v1_files.size(); ++i) {
      const auto& f = s.v1_files[i];
      std::string display =
          multi_file ? joinComponents(!f.path_utf8.empty() ? f.path_utf8 : f.path) : single_display;
      // A pad file keeps its place and index but gets the skip priority. Leaving it out would
      // shift the index of each file behind it.
      if (auto st = add(static_cast<int>(i), std::move(display), f.length, f.IsPadding()); !st) {
        return Fail(st.error());
      }
    }
  }
  return NullableList<File>(std::move(files));
}

// Looks at the top level only. In a v2 file tree the empty key holds a file's own properties, so
// just a non-empty key names an entry. A missing tree or one that is not a dictionary gives false.
bool treeHasNamedEntry(const lt::bdecode_node& tree) {
  if (!tree || tree.type() != lt::bdecode_node::dict_t) return false;
  for (int i = 0; i < tree.dict_size(); ++i) {
    if (!tree.dict_at(i).first.empty()) return true;
  }
  return false;
}

}  // namespace

std::string SHA1Hex(std::string_view bytes) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hexOf(d, sizeof(d));
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hexOf(d, sizeof(d));
}

std::string SanitizeDisplayText(std::string_view text) {
  std::string no_nul;
  no_nul.reserve(text.size());
  for (char c : text) {
    // NUL is valid UTF-8, so it has to be dropped by hand. Trimming comes last because a NUL at
    // the edge would otherwise shield the blanks behind it.
    if (c != '\0') no_nul += c;
  }
  return std::string(TrimSpace(detail::toValidUTF8(no_nul)));
}

// info_raw must be the very bytes that info was decoded from, because the info hashes are computed
// over them.
Result<Metadata> MetadataFromInfo(const DecodedMetainfo& metainfo, const DecodedInfo& info,
                                  std::string_view info_raw, std::string_view source_type,
                                  MetadataLimits limits) {
  limits = NormalizeMetadataLimits(limits);
  // The result supplies the file lists, total size and piece count used below, so nothing is
  // listed from an unchecked structure.
  auto s = ValidateMetainfoStructure(&info, limits);
  if (!s) return Fail(s.error());
  if (info.meta_version == 2) {
    auto complete = ValidateV2PieceLayers(metainfo.piece_layers, s->v2_files, info.piece_length, limits);
    if (!complete) return Fail(complete.error());
    // The check has three outcomes: an error, layers that are valid but incomplete, and complete
    // ones. Incomplete layers are refused here as well.
    if (!*complete) return Fail(InvalidMetainfoError("v2 分片层尚未完整到达"));
  }
  auto name = SanitizePathComponent(!info.name_utf8.empty() ? info.name_utf8 : info.name);
  if (!name) return Fail(name.error());
  const bool multi = info.meta_version == 2 ? treeHasNamedEntry(info.file_tree) : !info.files.empty();
  auto files = listFiles(info, *s, *name, multi, limits);
  if (!files) return Fail(files.error());
  auto trackers = NormalizeTrackerURLs(flattenTrackers(metainfo), limits);
  if (!trackers) return Fail(trackers.error());

  Metadata m;
  m.Name = std::move(*name);
  // A hybrid torrent gets both hashes; otherwise the field of the absent version stays empty.
  if (info.HasV1Data()) m.InfoHashV1 = SHA1Hex(info_raw);
  if (info.meta_version == 2) m.InfoHashV2 = SHA256Hex(info_raw);
  m.TorrentSize = s->DisplayTotalLength();
  m.PieceLength = info.piece_length;
  m.PieceCount = s->PieceCount();
  m.MultiFile = multi;
  m.Files = std::move(*files);
  m.Trackers = std::move(*trackers);
  m.Private = info.private_flag;
  m.Comment = SanitizeDisplayText(metainfo.comment);
  m.CreatedBy = SanitizeDisplayText(metainfo.created_by);
  m.SourceType = std::string(source_type);
  return m;
}

Result<PreviewSource> ParseTorrentBytesFrom(std::string_view bytes, std::string_view source_type,
                                            std::string_view magnet_uri, MetadataLimits limits) {
  limits = NormalizeMetadataLimits(limits);
  if (bytes.empty()) return Fail(NewErrorText(kErrInvalidMetainfo, kTorrentParseOp, "", "", "torrent 内容为空"));
  // The size is checked before decoding, so the decoder never works on more than the limit. The
  // info dictionary has its own limit, which can only be applied once it has been found.
  if (static_cast<int64_t>(bytes.size()) > limits.MaxMetainfoBytes) {
    return Fail(tooLarge(kTorrentParseOp, "", limits.MaxMetainfoBytes));
  }
  auto metainfo = DecodeMetainfo(bytes);
  if (!metainfo) return Fail(NewError(kErrInvalidMetainfo, kTorrentParseOp, "", "", metainfo.error()));
  const std::string_view raw = metainfo->info_raw;
  // No info dictionary at all is a malformed torrent, not an oversized one.
  if (raw.empty()) return Fail(NewErrorText(kErrInvalidMetainfo, kTorrentParseOp, "", "", "torrent 缺少 info 字典"));
  if (static_cast<int64_t>(raw.size()) > limits.MaxInfoBytes) {
    return Fail(NewErrorText(kErrMetainfoTooLarge, kTorrentParseOp, "", "",
                             fmt::format("info dictionary 必须在 1 到 {} 字节之间", limits.MaxInfoBytes)));
  }
  // Declared outside DecodeInfo because libtorrent's child nodes refer to their root: the tree
  // must live until MetadataFromInfo has read info's file tree.
  lt::bdecode_node info_tree;
  auto info = DecodeInfo(raw, info_tree);
  if (!info) return Fail(NewError(kErrInvalidMetainfo, kTorrentParseOp, "", "", info.error()));
  auto meta = MetadataFromInfo(*metainfo, *info, raw, source_type, limits);
  if (!meta) return Fail(meta.error());
  // The preview takes its own copy of the bytes, so the caller's buffer may go away afterwards.
  return PreviewSource{std::move(*meta), std::string(bytes), std::string(magnet_uri), {}};
}

Result<PreviewSource> ParseTorrentBytes(std::string_view bytes, MetadataLimits limits) {
  return ParseTorrentBytesFrom(bytes, kSourceTorrent, "", limits);
}

Result<PreviewSource> ParseTorrentReader(std::istream* in, MetadataLimits limits) {
  limits = NormalizeMetadataLimits(limits);
  if (!in) return Fail(NewErrorText(kErrInvalidMetainfo, kTorrentParseOp, "", "", "torrent reader 不能为空"));
  // One byte past the limit tells "too large" from "exactly the limit".
  const int64_t want = limits.MaxMetainfoBytes + 1;
  std::string bytes;
  char buf[65536];
  while (static_cast<int64_t>(bytes.size()) < want) {
    // The last read is cut to what is still wanted. With a limit of 100000, want is 100001 and the
    // reads ask for 65536 and then 34465 bytes. A stream of exactly 100000 comes up one byte short
    // and passes; a longer one fills want and is refused.
    const auto n = std::min<int64_t>(sizeof(buf), want - static_cast<int64_t>(bytes.size()));
    in->read(buf, n);
    bytes.append(buf, static_cast<size_t>(in->gcount()));
    // Only badbit is a failure. Reaching the end in the middle of a block sets eofbit and failbit,
    // which is the normal way out through the short count below.
    if (in->bad()) return Fail(NewErrorText(kErrInvalidMetainfo, kTorrentParseOp, "", "", "读取 torrent 失败"));
    if (in->gcount() < n) break;
  }
  if (static_cast<int64_t>(bytes.size()) > limits.MaxMetainfoBytes) {
    return Fail(tooLarge(kTorrentParseOp, "", limits.MaxMetainfoBytes));
  }
  return ParseTorrentBytesFrom(bytes, kSourceTorrent, "", limits);
}

Result<PreviewSource> ParseTorrentFile(const std::string& path, MetadataLimits limits) {
  limits = NormalizeMetadataLimits(limits);
  // The page names files that were checked by name earlier (a launch's
  // argument, a drop) and may have been swapped since: a link is not
  // followed, and only a regular file is read. O_NONBLOCK keeps a named
  // pipe from blocking the open; it changes nothing for a regular file.
  const auto notRegular = [&] {
    return Fail(NewError(kErrInvalidMetainfo, kReadOp, "", path,
                         Errorf("torrent 来源必须是普通文件，不能是目录、链接、设备或管道: {}", Quote(path))));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link, so
    // this case gets the clearer message.
    if (errno == ELOOP) return notRegular();
    return Fail(NewError(kErrInvalidMetainfo, kReadOp, "", path, Error::FromErrno(errno, "open " + path)));
  }
  struct stat st;
  // Asks about the open descriptor and not the path, so the file examined is the one read below
  // even if the name is swapped meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(NewError(kErrInvalidMetainfo, kReadOp, "", path, Error::FromErrno(errno, "fstat " + path)));
  }
  if (!S_ISREG(st.st_mode)) return notRegular();
  // Refuses a large file without reading it. The loop still counts bytes, since the file can grow
  // after this check.
  if (st.st_size > limits.MaxMetainfoBytes) return Fail(tooLarge(kReadOp, path, limits.MaxMetainfoBytes));
  std::string bytes;
  const int64_t want = limits.MaxMetainfoBytes + 1;
  char buf[65536];
  while (static_cast<int64_t>(bytes.size()) < want) {
    const auto n = std::min<int64_t>(sizeof(buf), want - static_cast<int64_t>(bytes.size()));
    ssize_t got = ::read(fd.get(), buf, static_cast<size_t>(n));
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(NewError(kErrInvalidMetainfo, kTorrentParseOp, "", "", Error::FromErrno(errno, "read " + path)));
    // Only a zero count means the end. A short read is followed by another, unlike in
    // ParseTorrentReader, because read may return less than asked for.
    if (got == 0) break;
    bytes.append(buf, static_cast<size_t>(got));
  }
  if (static_cast<int64_t>(bytes.size()) > limits.MaxMetainfoBytes) {
    return Fail(tooLarge(kTorrentParseOp, "", limits.MaxMetainfoBytes));
  }
  return ParseTorrentBytesFrom(bytes, kSourceTorrent, "", limits);
}

}  // namespace qorv::torrent
