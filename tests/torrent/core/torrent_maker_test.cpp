// The shared torrent fixtures make what every BitTorrent test assumes of
// them: the right flavour, pad files where BEP 47 wants them, and content on
// disk that libtorrent's own hashes describe.

#include "torrent/support/torrent_maker.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorv::torrent::testing {
namespace {

int padCount(const lt::file_storage& fs) {
  int n = 0;
  for (auto i : fs.file_range()) n += fs.pad_file_at(i) ? 1 : 0;
  return n;
}

TEST(TorrentMakerTest, FlavoursAndPadFiles) {
  struct Case {
    Flavor flavor;
    bool single;
    bool v1_pads;
    bool want_v1, want_v2;
    int want_pads;  // in the metainfo's own file list; tail padding included
  };
  const Case cases[] = {
      {Flavor::kV1, false, false, true, false, 0},
      {Flavor::kV1, false, true, true, false, 2},
      {Flavor::kV1, true, false, true, false, 0},
      {Flavor::kV2, false, false, false, true, 0},
      {Flavor::kV2, true, false, false, true, 0},
      {Flavor::kHybrid, false, false, true, true, 2},
      {Flavor::kHybrid, true, false, true, true, 0},
  };
  for (const auto& c : cases) {
    qorv::testing::TempDir dir;
    TorrentRecipe r;
    r.flavor = c.flavor;
    r.single_file = c.single;
    r.v1_pad_files = c.v1_pads;
    if (c.single) r.files = {{"", 50000}};
    GeneratedTorrent t = MakeTorrent(r, dir.path());
    ASSERT_FALSE(t.metainfo.empty());
    EXPECT_EQ(!t.info_hash_v1.empty(), c.want_v1);
    EXPECT_EQ(!t.info_hash_v2.empty(), c.want_v2);
    if (c.want_v1) {
      EXPECT_EQ(t.info_hash_v1.size(), 40u);
    }
    if (c.want_v2) {
      EXPECT_EQ(t.info_hash_v2.size(), 64u);
    }
    // v2-only lists no pads in its metainfo, though libtorrent adds tail
    // pads to its own view of the files.
    if (c.flavor != Flavor::kV2) {
      EXPECT_EQ(padCount(t.info->orig_files()), c.want_pads);
    }
    EXPECT_EQ(dir.Read(c.single ? "content" : "content/a.bin"),
              ContentBytes(1, c.single ? "content" : "content/a.bin", c.single ? 50000 : 40000));
  }
}

}  // namespace
}  // namespace qorv::torrent::testing
