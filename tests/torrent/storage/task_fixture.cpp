/*
 * Builds a generated torrent together with the task record that describes it, then drives its
 * pieces through the task's real storage. The rig's constructor keeps the content and the metainfo
 * in separate temporary folders, fills in the task, and joins the content into one byte string
 * that serves as the reference for reads. A storage must be built, then opened, before pieces can
 * be written or read. OpenedTask does both in its constructor, and its checks compare what the
 * store returns with the rig's bytes and the torrent's hashes.
 */
#include "task_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <libtorrent/hasher.hpp>

#include <gtest/gtest.h>

#include "base/context.h"

namespace qorv::torrent::testing {

namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TaskRig::TaskRig(const TorrentRecipe& recipe, std::vector<std::string> priorities) {
  torrent_ = MakeTorrent(recipe, source_.path());
  // Only the name is fixed here; the folder is not created, so a storage opened on a new rig meets
  // a missing save root.
  save_root_ = data_.path() + "/save";
  metainfo_dir_ = data_.path() + "/bt/metainfo";
  fs::create_directories(metainfo_dir_);
  const std::string metainfo_path = metainfo_dir_ + "/task-1.torrent";
  std::ofstream(metainfo_path, std::ios::binary) << torrent_.metainfo;

  const lt::file_storage& files = torrent_.info->orig_files();
  task_.SchemaVersion = kTaskSchemaVersion;
  task_.ID = "task-1";
  task_.TaskType = std::string(kTaskTypeBT);
  task_.InfoHashV1 = torrent_.info_hash_v1;
  task_.InfoHashV2 = torrent_.info_hash_v2;
  task_.Name = recipe.name;
  task_.MultiFile = !recipe.single_file;
  task_.SaveRoot = save_root_;
  task_.ContentRoot = save_root_ + "/" + recipe.name;
  task_.MetainfoRef = metainfo_path;
  task_.Manifest.Version = kDeleteManifestVersion;
  task_.Manifest.DataRoot = save_root_;
  std::vector<std::string> data_paths = {task_.ContentRoot};
  if (recipe.single_file) data_paths.push_back(task_.ContentRoot + ".part");
  task_.Manifest.DataPaths = NullableList<std::string>(data_paths);
  std::vector<File> out;
  int real_files = 0;
  for (lt::file_index_t i : files.file_range()) {
    const int index = static_cast<int>(i);
    File f;
    f.Index = index;
    f.SourcePath = files.file_path(i);
    // A multi-file path starts with the torrent's name, which is cut off with its slash:
    // "content/c/d.bin" becomes "c/d.bin".
    f.RelativePath = recipe.single_file ? recipe.name : f.SourcePath.substr(recipe.name.size() + 1);
    f.Size = files.file_size(i);
    f.Padding = files.pad_file_at(i);
    // Priorities are matched by a count that passes over pads. With files a, pad, b and priorities
    // {"", "skip"}, a takes "normal", the pad is "skip" without using up an entry, and b takes the
    // second entry, "skip".
    const size_t real = static_cast<size_t>(real_files);
    const bool given = !f.Padding && real < priorities.size() && !priorities[real].empty();
    f.Priority = f.Padding ? std::string(kPrioritySkip) : given ? priorities[real] : std::string(kPriorityNormal);
    if (!f.Padding) ++real_files;
    // Pads are not read from disk, but their zeros must be there: file offsets and piece numbers
    // index straight into this string.
    bytes_ += f.Padding ? std::string(static_cast<size_t>(files.file_size(i)), '\0')
                        : readAll(source_.path() + "/" + files.file_path(i));
    out.push_back(std::move(f));
  }
  task_.Files = NullableList<File>(std::move(out));
}

std::string TaskRig::FinalPath(int i) const {
  const File& f = task_.Files[static_cast<size_t>(i)];
  return task_.MultiFile ? task_.ContentRoot + "/" + f.RelativePath : task_.ContentRoot;
}

// The last piece may be short, so its length comes from piece_size. For 95000 bytes in pieces of
// 16384, piece 5 starts at 81920 and has 13080 bytes.
std::string TaskRig::PieceBytes(int piece) const {
  const int64_t pl = torrent_.info->piece_length();
  return bytes_.substr(static_cast<size_t>(piece * pl), static_cast<size_t>(torrent_.info->piece_size(lt::piece_index_t(piece))));
}

std::unique_ptr<TaskStorage> TaskRig::NewStorage(TaskStorageOptions options) {
  if (options.metainfo_dir.empty()) options.metainfo_dir = metainfo_dir_;
  auto storage = TaskStorage::New(&task_, std::move(options));
  if (!storage) {
    ADD_FAILURE() << storage.error().Message();
    return nullptr;
  }
  return std::move(*storage);
}

std::vector<int> TaskRig::PiecesOf(int file) const {
  const lt::file_storage& files = torrent_.info->orig_files();
  const lt::file_index_t i(file);
  const int64_t pl = torrent_.info->piece_length();
  std::vector<int> out;
  // Rounds the start down and the end up. With pieces of 16384, a file of 30000 bytes at offset
  // 40000 gives begin 2 and end 86383 / 16384 = 5, so pieces 2, 3 and 4.
  const int64_t begin = files.file_offset(i) / pl;
  const int64_t end = (files.file_offset(i) + files.file_size(i) + pl - 1) / pl;
  for (int64_t p = begin; p < end; ++p) out.push_back(static_cast<int>(p));
  return out;
}

void TaskRig::Download(PieceStore& store, const std::vector<int>& pieces) const {
  for (int p : pieces) {
    // As the engine does: only wanted pieces it does not have yet.
    if (!store.PieceSelected(p) || store.ReportCompletion(p).complete) continue;
    std::string bytes = PieceBytes(p);
    IoResult w = store.WriteAt(store.Piece(p), bytes, 0);
    ASSERT_TRUE(w.ok()) << "piece " << p << ": " << w.err.Message();
    auto marked = store.MarkComplete(p);
    ASSERT_TRUE(marked) << "piece " << p << ": " << marked.error().Message();
  }
}

void TaskRig::DownloadAll(PieceStore& store) const {
  std::vector<int> all;
  for (int p = 0; p < store.PieceCount(); ++p) all.push_back(p);
  Download(store, all);
}

void TaskRig::CopyContentToSaveRoot() const {
  fs::create_directories(save_root_);
  fs::copy(source_.path(), save_root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string HashedPiece(PieceStore& store, int piece) {
  lt::hasher h;
  IoResult r = store.CopyTo(store.Piece(piece), [&](std::span<const char> bytes) -> Result<int64_t> {
    h.update(bytes.data(), static_cast<int>(bytes.size()));
    return static_cast<int64_t>(bytes.size());
  });
  EXPECT_TRUE(r.ok()) << r.err.Message();
  // These are the 20 raw digest bytes, not hex, so they compare directly with
  // hash_for_piece().to_string().
  return h.final().to_string();
}

std::string ReadPiece(PieceStore& store, int piece) {
  PieceView v = store.Piece(piece);
  // The filler is not zero, so bytes that a read leaves untouched do not pass for a pad or an
  // unwritten hole.
  std::string buf(static_cast<size_t>(v.length), 'x');
  IoResult r = store.ReadAt(v, buf, 0);
  EXPECT_TRUE(r.ok()) << "piece " << piece << ": " << r.err.Message();
  return buf;
}

// The storage works on the rig's task, so rig is declared first: it is built before the storage
// and destroyed after it. If Open fails, store stays null.
OpenedTask::OpenedTask(const TorrentRecipe& recipe, std::vector<std::string> priorities)
    : rig(recipe, std::move(priorities)) {
  storage = rig.NewStorage();
  auto opened = storage->Open(Context::Background(), &rig.info());
  EXPECT_TRUE(opened) << opened.error().Message();
  if (opened) store = *opened;
}

void OpenedTask::ExpectCompletePiecesIntact(const std::string& when) {
  auto have = store->CompletedPieces();
  for (int p = 0; p < store->PieceCount(); ++p) {
    if (!have[static_cast<size_t>(p)]) continue;
    EXPECT_EQ(ReadPiece(*store, p), rig.PieceBytes(p)) << when << ": piece " << p;
    EXPECT_EQ(HashedPiece(*store, p), rig.info().hash_for_piece(lt::piece_index_t(p)).to_string())
        << when << ": piece " << p;
  }
}

std::vector<std::string> OpenedTask::Files() const {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(rig.save_root())) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), rig.save_root()).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qorv::torrent::testing
