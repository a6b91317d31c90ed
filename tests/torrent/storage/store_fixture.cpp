/*
 * Gives storage tests a temporary save folder, StoreFile records that point into it, and small
 * probes of the disk, of descriptors and of errors. Opening the data root comes first, as each
 * record carries it. Layout builds on Record: it walks the specs in order with a running torrent
 * offset and replaces the one-piece range Record assumes. Building records creates no files; tests
 * put content on disk with Write and inspect it with the other helpers.
 */
#include "store_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>


namespace qorv::torrent::testing {

SaveFolder::SaveFolder() {
  auto root = detail::DataRoot::Open(dir_.path());
  // Throwing stops the test at once; records built without a root would hold a null pointer.
  if (!root) throw std::runtime_error(root.error().Message());
  data_root_ = std::move(*root);
}

detail::StoreFile SaveFolder::Record(const std::string& name, int64_t length, bool selected) {
  detail::StoreFile f;
  f.data_root = root();
  f.root = data_root_.get();
  f.final_path = Path(name);
  f.final_name = name;
  f.length = length;
  f.selected = selected;
  f.begin_piece = 0;
  // The end is exclusive, so an empty file covers no piece.
  f.end_piece = length > 0 ? 1 : 0;
  return f;
}

std::vector<detail::StoreFile> SaveFolder::Layout(const std::vector<FileSpec>& specs, int64_t piece_length) {
  std::vector<detail::StoreFile> out;
  int64_t offset = 0;
  for (size_t i = 0; i < specs.size(); ++i) {
    const FileSpec& s = specs[i];
    offset += s.gap_before;
    // Padding is never selected, whatever the spec says.
    detail::StoreFile f = Record(s.name, s.length, s.selected && !s.padding);
    f.index = static_cast<int>(i);
    f.padding = s.padding;
    f.offset = offset;
    f.begin_piece = static_cast<int>(offset / piece_length);
    // Rounds up to an exclusive end. With pieces of 16384, 10000 bytes at offset 10000 end at
    // 20000 and cover pieces [0, 2).
    f.end_piece = static_cast<int>((offset + s.length + piece_length - 1) / piece_length);
    for (auto [off, len] : s.ranges) f.boundaries.push_back(std::make_unique<detail::BoundaryRange>(off, len));
    offset += s.length;
    // Moved because the boundary ranges are held by unique_ptr, so a record cannot be copied.
    out.push_back(std::move(f));
  }
  return out;
}

void SaveFolder::Write(const std::string& rel, const std::string& content, mode_t mode) const {
  std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
  std::ofstream out(Path(rel), std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the content before the mode is set; chmod then applies the exact mode,
  // regardless of the umask.
  out.close();
  ::chmod(Path(rel).c_str(), mode);
}

std::string SaveFolder::Read(const std::string& rel) const {
  std::ifstream in(Path(rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool SaveFolder::Exists(const std::string& rel) const {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(Path(rel).c_str(), &st) == 0;
}

mode_t SaveFolder::Mode(const std::string& rel) const {
  struct stat st {};
  ::lstat(Path(rel).c_str(), &st);
  // Drops the file type and keeps the permission and special bits; a missing path gives 0.
  return st.st_mode & 07777;
}

int64_t SaveFolder::Size(const std::string& rel) const {
  struct stat st {};
  // -1 tells a missing file from an empty one.
  if (::lstat(Path(rel).c_str(), &st) != 0) return -1;
  return st.st_size;
}

int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the listing's own descriptor
}

bool HasText(const Error& err, const std::string& fragment) {
  // An empty error never matches, not even an empty fragment.
  return err && err.Message().find(fragment) != std::string::npos;
}

std::string Pattern(size_t n, uint32_t seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes on each run, and
  // a shorter pattern is a prefix of a longer one.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

}  // namespace qorv::torrent::testing
