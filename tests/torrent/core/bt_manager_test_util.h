#pragma once

#include <filesystem>
#include <fstream>
// Small helpers shared by the task manager's tests.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torrent/core/error.h"
#include "torrent/core/task.h"
#include "torrent/support/bt_manager_harness.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::torrent::testing {

// Checks the outermost coded record of err; an empty field is not checked.
inline void ExpectCoded(const Error& err, std::string_view code, std::string_view operation = {},
                        std::string_view message = {}, std::string_view task_id = {}) {
  ASSERT_TRUE(err.valid()) << "expected " << code;
  const CodedError* c = CodedErrorOf(err);
  ASSERT_NE(c, nullptr) << err.Message();
  EXPECT_EQ(c->code, code) << err.Message();
  if (!operation.empty()) {
    EXPECT_EQ(c->operation, operation) << err.Message();
  }
  if (!message.empty()) {
    EXPECT_EQ(c->Message(), message) << err.Message();
  }
  if (!task_id.empty()) {
    EXPECT_EQ(c->task_id, task_id) << err.Message();
  }
}

template <class T>
void ExpectCoded(const Result<T>& r, std::string_view code, std::string_view operation = {},
                 std::string_view message = {}, std::string_view task_id = {}) {
  ASSERT_FALSE(r.has_value()) << "expected " << code;
  ExpectCoded(r.error(), code, operation, message, task_id);
}

// The names in a folder, sorted ("." and ".." left out).
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A generated torrent of its own name and content seed.
inline TorrentRecipe Recipe(std::string name, uint32_t seed, Flavor flavor = Flavor::kHybrid) {
  TorrentRecipe r;
  r.flavor = flavor;
  r.name = std::move(name);
  r.seed = seed;
  return r;
}

// Rewrites a stored record between two managers over the same store.
inline void RewriteStored(ManagerHarness& h, const std::string& id, const std::function<void(Task&)>& change) {
  auto t = h.store->Get(id);
  ASSERT_TRUE(t);
  change(*t);
  ASSERT_TRUE(h.store->SaveBTTask(*t));
}

// Lays the task's selected data files on disk at their full sizes (zeros),
// where the storage keeps them: what a record that says complete promises.
inline void WriteSelectedData(const Task& t) {
  const std::string content = t.ContentRoot.substr(t.ContentRoot.find_last_of('/') + 1);
  for (const File& f : t.Files) {
    if (!f.Selected() || f.Padding) continue;
    const std::filesystem::path path =
        std::filesystem::path(t.SaveRoot) / (t.MultiFile ? content + "/" + f.RelativePath : content);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path, static_cast<uintmax_t>(f.Size));
  }
}

}  // namespace qorv::torrent::testing
