// The registry: libtorrent's key, one live registration per key, and the
// priorities the storage hands libtorrent.

#include "torrent/engine/task_storage_registry.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "torrent/core/error.h"
#include "torrent/storage/task_fixture.h"

namespace qorv::torrent {
namespace {

using testing::Flavor;
using testing::TaskRig;
using testing::TorrentRecipe;

// None of the three sizes is a multiple of 16 KiB, the smallest v2 piece length, so a hybrid
// torrent of this recipe needs pad files to start the next file on a piece boundary.
TorrentRecipe recipe(Flavor flavor) {
  TorrentRecipe r;
  r.flavor = flavor;
  r.files = {{"a.bin", 40000}, {"b.bin", 20000}, {"c.bin", 30000}};
  return r;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros need a void function. A failed Open is therefore
// recorded, but the storage is still returned to the caller.
std::shared_ptr<TaskStorage> openStorage(TaskRig& rig) {
  std::shared_ptr<TaskStorage> storage = rig.NewStorage();
  EXPECT_TRUE(storage->Open(Context::Background(), &rig.info()));
  return storage;
}

TEST(TaskStorageRegistry, KeysByTheShortHashLibtorrentOpensWith) {
  struct Case {
    Flavor flavor;
    bool v2_key;
  };
  for (const Case c : {Case{Flavor::kV1, false}, Case{Flavor::kV2, true}, Case{Flavor::kHybrid, true}}) {
    TaskRig rig(recipe(c.flavor));
    // A v2 info hash is SHA-256, 64 hex digits. Its first 40 digits are 20 bytes, the length of a
    // v1 SHA-1 hash, so both kinds fit one key type. A hybrid torrent has both hashes and is keyed
    // by the v2 one.
    const std::string hex = c.v2_key ? rig.torrent().info_hash_v2.substr(0, 40) : rig.torrent().info_hash_v1;
    std::string hex_key;
    // The unsigned type matters: a byte 0xff held in a signed char would be formatted as -1
    // instead of ff.
    for (unsigned char b : StorageKey(rig.info())) hex_key += fmt::format("{:02x}", b);
    EXPECT_EQ(hex_key, hex);
  }
}

TEST(TaskStorageRegistry, OneLiveRegistrationPerTorrent) {
  TaskRig rig(recipe(Flavor::kHybrid));
  auto registry = TaskStorageRegistry::Create();
  auto first = registry->Register(rig.task(), openStorage(rig), rig.torrent().info);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(registry->Find(StorageKey(rig.info())), *first);

  TaskRig twin(recipe(Flavor::kHybrid));  // the same content, so the same hashes
  auto second = registry->Register(twin.task(), openStorage(twin), twin.torrent().info);
  ASSERT_FALSE(second);
  EXPECT_TRUE(HasErrorCode(second.error(), kErrDuplicateInfoHash));

  // Removing the first registration frees the key for the twin. The size of 0 also shows that the
  // refused second attempt left no entry behind.
  registry->Unregister(*first);
  EXPECT_EQ(registry->Size(), 0u);
  auto third = registry->Register(twin.task(), openStorage(twin), twin.torrent().info);
  EXPECT_TRUE(third);
}

TEST(TaskStorageRegistry, RefusesAStorageThatIsNotOpen) {
  TaskRig rig(recipe(Flavor::kV1));
  auto registry = TaskStorageRegistry::Create();
  std::shared_ptr<TaskStorage> unopened = rig.NewStorage();
  auto reg = registry->Register(rig.task(), unopened, rig.torrent().info);
  ASSERT_FALSE(reg);
  EXPECT_TRUE(HasErrorCode(reg.error(), kErrStorage));
  EXPECT_EQ(registry->Size(), 0u);
}

TEST(TaskStorageRegistry, FilePrioritiesFollowTheSelectionAndPadsNeverDownload) {
  TaskRig rig(recipe(Flavor::kHybrid), {"high", "skip", "normal"});
  auto registry = TaskStorageRegistry::Create();
  auto reg = registry->Register(rig.task(), openStorage(rig), rig.torrent().info);
  ASSERT_TRUE(reg);
  std::vector<lt::download_priority_t> expected;
  // Counts the files that are not padding, because the selection has no entry for a pad file while
  // FilePriorities() does.
  int real = 0;
  for (const File& f : rig.task().Files) {
    if (f.Padding) {
      expected.push_back(lt::dont_download);
      continue;
    }
    // Must stay in the order of the rig's selection: high, skip, normal. It has three entries, one
    // for each file in the recipe.
    const lt::download_priority_t by_file[] = {lt::top_priority, lt::dont_download, lt::default_priority};
    expected.push_back(by_file[real++]);
  }
  EXPECT_EQ((*reg)->FilePriorities(), expected);

  struct Back {
    lt::download_priority_t priority;
    bool padding;
    std::string_view selection;
  };
  // The way back is not one to one: low priority, which no selection produces here, reads as
  // normal, and padding reads as skip even at top priority.
  for (const Back b : {Back{lt::dont_download, false, kPrioritySkip}, Back{lt::low_priority, false, kPriorityNormal},
                       Back{lt::default_priority, false, kPriorityNormal}, Back{lt::top_priority, false, kPriorityHigh},
                       Back{lt::top_priority, true, kPrioritySkip}}) {
    EXPECT_EQ(StorageFilePriority(b.priority, b.padding), b.selection) << static_cast<int>(static_cast<std::uint8_t>(b.priority));
  }
}

}  // namespace
}  // namespace qorv::torrent
