/*
 * Checks, with no session running, the functions that turn piece states, libtorrent's peer figures
 * and v2 layer hashes into the rows of a task's details. Inputs are built by hand, save that the
 * last test makes real v2 and v1 torrents in temporary directories to get true file layouts. The
 * paging test hands in a callback and records the indices it is asked for, so it checks the pieces
 * read as well as the rows produced. The tests share no state and can run in any order.
 */
#include "torrent/engine/running_details.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "torrent/support/torrent_maker.h"
#include <libtorrent/address.hpp>

namespace qorv::torrent {
namespace {

// With 250 pieces, offset 200 and limit 100 give the 50 rows 200 to 249 and nothing more to come.
// A negative offset starts at 0 without shortening the page: -5 with limit 10 gives rows 0 to 9.
// Offset 240 with limit 10 ends exactly on the last piece, which pins the boundary of the "more"
// flag.
TEST(PieceDetails, PagesAreClampedToThePieceCount) {
  struct Case {
    int offset, limit;
    int first, rows;
    bool more;
  } cases[] = {
      {0, 100, 0, 100, true},  {200, 100, 200, 50, false}, {250, 100, 0, 0, false},
      {400, 10, 0, 0, false},  {-5, 10, 0, 10, true},      {240, 10, 240, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " limit " << c.limit);
    EngineDetails view;
    view.PieceCount = 250;
    view.PieceOffset = c.offset;
    view.PieceLimit = c.limit;
    // Collects the indices the callback is asked for; were it called for pieces outside the page,
    // this would outgrow the rows.
    std::vector<int> asked;
    AppendPagedPieceDetails(&view, [&](int i) {
      asked.push_back(i);
      return EnginePieceState{};
    });
    ASSERT_EQ(static_cast<int>(view.Pieces.size()), c.rows);
    for (int i = 0; i < c.rows; ++i) EXPECT_EQ(view.Pieces[static_cast<size_t>(i)].Index, c.first + i);
    EXPECT_EQ(static_cast<int>(asked.size()), c.rows) << "only the page is read";
    EXPECT_EQ(view.HasMorePieces, c.more);
  }
  // A null view must be tolerated; the check is simply that the call returns.
  AppendPagedPieceDetails(nullptr, [](int) { return EnginePieceState{}; });
}

// Several rows set more than one mark to pin the precedence: checking beats complete, and both
// complete and missing_hash beat partial. Complete without known is still "unknown", so known has
// to be tested before the marks that depend on it.
TEST(PieceDetails, StatusIsTheFirstMarkThatApplies) {
  struct Case {
    EnginePieceState state;
    std::string_view status;
  } cases[] = {
      {{.checking = true, .known = true, .complete = true}, "checking"},
      {{.known = true, .complete = true, .partial = true}, "complete"},
      {{.known = true, .missing_hash = true, .partial = true}, "missing_hash"},
      {{.known = true, .partial = true}, "partial"},
      {{.known = true}, "pending"},
      {{.complete = true}, "unknown"},
      {{}, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(PieceStatusText(c.state), c.status);
}

// Eight levels fall into three names: 0 is not downloaded, 1 to 4 (4 being libtorrent's default)
// are normal, 5 to 7 are high.
TEST(PieceDetails, PrioritiesNameLibtorrentsLevels) {
  const std::string_view want[] = {"none", "normal", "normal", "normal", "normal", "high", "high", "high"};
  for (int p = 0; p <= 7; ++p) EXPECT_EQ(PiecePriorityText(p), want[p]) << p;
}

TEST(PeerRows, RowsComeFromLibtorrentsFiguresAndTheDiagnosticsView) {
  lt::peer_info pi{};
  pi.ip = lt::tcp::endpoint(boost::asio::ip::make_address("::1"), 6881);
  // The \r\n pair shrinks to one space and the outer blanks go, but \x01 is not white space and
  // passes through. The lone \xff is not valid UTF-8 and grows into the three bytes EF BF BD.
  pi.client = "  evil\r\nclient\x01\xff  ";
  // Both flags are set on purpose: the tracker code has to win over the incoming one.
  pi.source = lt::peer_info::tracker | lt::peer_info::incoming;
  pi.total_download = 1000;
  // Negative figures must come out as 0: here -5 bytes uploaded, and below an upload speed of -1.
  pi.total_upload = -5;
  pi.payload_down_speed = 300;
  pi.payload_up_speed = -1;
  pi.num_pieces = 40;
  PeerRuntimeDiagnostics view;
  view.State = "receiving";
  view.PeerChoking = false;
  view.PeerInterested = true;
  view.PendingRequests = 3;
  view.ConnectedSeconds = 12;
  view.LastUsefulAgoSeconds = 0;

  // The last argument is the torrent's piece count; the peer has 40 of 40, which makes it a
  // seeder.
  PeerDetail row = PeerRowOf(pi, view, 40);
  EXPECT_EQ(row.Address, "[::1]:6881");
  EXPECT_EQ(row.Client, "evil client\x01\xEF\xBF\xBD") << "runs of white space become one space, bad UTF-8 U+FFFD";
  EXPECT_EQ(row.Source, "Tr");
  EXPECT_EQ(row.Network, "tcp");
  EXPECT_EQ(row.Downloaded, 1000);
  EXPECT_EQ(row.Uploaded, 0);
  EXPECT_EQ(row.DownloadSpeed, 300);
  EXPECT_EQ(row.UploadSpeed, 0);
  EXPECT_TRUE(row.Seeder);
  EXPECT_TRUE(row.RemoteProgressKnown);
  EXPECT_EQ(row.State, "receiving");
  EXPECT_TRUE(row.PeerInterested);
  EXPECT_EQ(row.PendingRequests, 3);
  EXPECT_EQ(row.ConnectedSeconds, 12);
  EXPECT_TRUE(row.DisconnectReason.empty());

  // With 0 of 0 pieces a plain equality test would call the peer a seeder, so the count must also
  // be above zero.
  pi.num_pieces = 0;
  PeerDetail unknown = PeerRowOf(pi, {}, 0);
  EXPECT_FALSE(unknown.Seeder) << "a torrent without pieces has no seeders";
  EXPECT_FALSE(unknown.RemoteProgressKnown);
  EXPECT_EQ(unknown.State, "");
  // The default view's -1 survives into the row, distinct from the real 0 seconds set above.
  EXPECT_EQ(unknown.LastUsefulAgoSeconds, -1);
}

// A peer with no source flag at all gets the same code as one from resume data.
TEST(PeerRows, SourceCodes) {
  struct Case {
    lt::peer_source_flags_t flags;
    std::string code;
  } cases[] = {
      {lt::peer_info::tracker, "Tr"}, {lt::peer_info::dht, "Hg"},          {lt::peer_info::pex, "X"},
      {lt::peer_info::incoming, "I"}, {lt::peer_info::resume_data, "M"},  {{}, "M"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerSourceCode(c.flags), c.code);
}

TEST(PeerRows, SortByAddressBytesThenClient) {
  std::vector<PeerDetail> rows(4);
  rows[0].Address = "127.0.0.2:9";
  rows[0].Client = "b";
  rows[1].Address = "127.0.0.10:1";
  rows[2].Address = "127.0.0.2:9";
  rows[2].Client = "a";
  rows[3].Address = "[::1]:1";
  SortPeerRows(rows);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : rows) got.emplace_back(r.Address, r.Client);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"127.0.0.10:1", ""}, {"127.0.0.2:9", "a"}, {"127.0.0.2:9", "b"}, {"[::1]:1", ""}};
  EXPECT_EQ(got, want);
}

// v2 layout: a.bin on pieces 0-4, b.bin (one piece, known by its root) on
// 5, c.bin on 6-8; which pieces lack their layer hash, page by page.
TEST(PiecesMissingHashTest, FromTheFilesPieceLayers) {
  qorv::testing::TempDir dir;
  testing::TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV2;
  recipe.files = {{"a.bin", 5 * 16384}, {"b.bin", 1000}, {"c.bin", 2 * 16384 + 7}};
  recipe.piece_length = 16384;
  auto t = testing::MakeTorrent(recipe, dir.path());
  const lt::file_storage& fs = t.info->files();
  ASSERT_EQ(t.info->num_pieces(), 9);
  // One non-zero byte is enough to make a hash count as known; an all-zero one stands for a hash
  // not yet learnt.
  lt::sha256_hash h;
  h[0] = 1;
  // Per file of libtorrent's list (tail pads included): a.bin fully
  // known, c.bin missing its 2nd hash, the rest empty.
  std::vector<std::vector<lt::sha256_hash>> layers(static_cast<size_t>(fs.num_files()));
  // Pad files take up indices in libtorrent's list, so the layers must be placed by file index and
  // not by position in the recipe.
  std::vector<int> real;
  for (lt::file_index_t f : fs.file_range()) {
    if (!fs.pad_file_at(f)) real.push_back(static_cast<int>(f));
  }
  ASSERT_EQ(real.size(), 3u);
  // The 5 * 16384 bytes of a.bin need five hashes and the 2 * 16384 + 7 bytes of c.bin three. The
  // zero hash in the middle of c.bin is piece 6 + 1 = 7.
  layers[static_cast<size_t>(real[0])] = std::vector<lt::sha256_hash>(5, h);
  layers[static_cast<size_t>(real[2])] = {h, lt::sha256_hash(), h};
  // Results count from the start of the range: for 6..9 piece 7 is entry 1, for 7..8 it is entry
  // 0. An empty range gives an empty result.
  struct Case {
    int begin, end;
    std::vector<uint8_t> want;
  } cases[] = {
      {0, 9, {0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {6, 9, {0, 1, 0}},
      {7, 8, {1}},
      {5, 5, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PiecesMissingHash(fs, layers, c.begin, c.end), c.want) << c.begin << ".." << c.end;
  }
  // Nothing learnt beyond the roots: every piece of a file of several.
  EXPECT_EQ(PiecesMissingHash(fs, {}, 0, 9), (std::vector<uint8_t>{1, 1, 1, 1, 1, 0, 1, 1, 1}));

  // A v1 torrent has no layers to miss.
  recipe.flavor = testing::Flavor::kV1;
  qorv::testing::TempDir v1_dir;
  auto v1 = testing::MakeTorrent(recipe, v1_dir.path());
  // The v1 layout need not have nine pieces, so the expected length is read from the torrent
  // itself.
  EXPECT_EQ(PiecesMissingHash(v1.info->files(), {}, 0, v1.info->num_pieces()),
            std::vector<uint8_t>(static_cast<size_t>(v1.info->num_pieces()), 0));
}

}  // namespace
}  // namespace qorv::torrent
