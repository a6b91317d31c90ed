#pragma once
// Small fixtures of the storage tests: a save folder with its open data
// root, file records laid out one after another over pieces, file helpers
// and a count of this process's open descriptors.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "torrent/storage/detail/data_root.h"
#include "torrent/storage/detail/store_file.h"

namespace qorv::torrent::testing {

// One file of a layout: its name below the save root, its length, whether
// it is selected or padding, and the boundary ranges it holds (skipped
// files only; filled with zeros).
struct FileSpec {
  FileSpec(std::string n, int64_t len, bool sel = true, bool pad = false,
           std::vector<std::pair<int64_t, int64_t>> r = {}, int64_t gap = 0)
      : name(std::move(n)), length(len), selected(sel), padding(pad), ranges(std::move(r)), gap_before(gap) {}

  std::string name;
  int64_t length = 0;
  bool selected = true;
  bool padding = false;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // {file offset, length}
  int64_t gap_before = 0;  // bytes of the torrent's space left empty before it
};

class SaveFolder {
 public:
  SaveFolder();

  const std::string& root() const { return dir_.path(); }
  detail::DataRoot& data_root() { return *data_root_; }
  std::string Path(const std::string& rel) const { return dir_.path() + "/" + rel; }

  // Records laid out in order from offset 0 over pieces of `piece_length`.
  std::vector<detail::StoreFile> Layout(const std::vector<FileSpec>& specs, int64_t piece_length);
  detail::StoreFile Record(const std::string& name, int64_t length, bool selected = true);

  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
  std::string Read(const std::string& rel) const;
  bool Exists(const std::string& rel) const;
  mode_t Mode(const std::string& rel) const;
  int64_t Size(const std::string& rel) const;

 private:
  qorv::testing::TempDir dir_;
  std::unique_ptr<detail::DataRoot> data_root_;
};

// Descriptors open in this process now (entries of /proc/self/fd).
int OpenFdCount();

// A message test: whether err's text contains `fragment`.
bool HasText(const Error& err, const std::string& fragment);

// Deterministic bytes for test content.
std::string Pattern(size_t n, uint32_t seed);

}  // namespace qorv::torrent::testing
