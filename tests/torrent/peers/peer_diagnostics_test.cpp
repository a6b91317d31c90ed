/*
 * Follows a peer connection from its arrival, through wire messages, counters and engine figures,
 * to the row it leaves when it closes. OnConnectionAdded returns counters that other threads may
 * update; Observe joins them with the engine's figures and derives a state word.
 * OnConnectionClosed ends the record and stores a row per torrent, which Recent returns newest
 * first. Ages and times come from a fake clock that moves only when a test advances it, so they
 * can be compared exactly. Several tests close a connection just to read its cleaned figures from
 * that row.
 */
#include "torrent/peers/peer_diagnostics.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qorv::torrent {
namespace {

using std::chrono::seconds;

constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef01234567";
PeerConnectionId conn(uint64_t n) { return PeerConnectionId{n}; }

class PeerDiagnosticsTest : public ::testing::Test {
 protected:
  // Address, network and client name are padded with blanks, so rows read later also show that
  // they were trimmed.
  std::shared_ptr<PeerDiagnostics::Counters> add(uint64_t n, std::string info_hash = std::string(kHash)) {
    return diag_.OnConnectionAdded(conn(n), {info_hash, "", fmt::format(" 10.0.0.{}:6881 ", n), "Tr", " tcp ",
                                             "  Transmission 3.00 "});
  }
  // With 10 pieces as the default, a remote piece count of 10 describes a peer that has
  // everything.
  PeerRuntimeDiagnostics observe(uint64_t n, PeerConnectionStats stats = {}, int pieces = 10) {
    return diag_.Observe(conn(n), stats, "", pieces);
  }

  // Members are built in the order of their declaration, so the clock has to stand before diag_,
  // which takes it on construction.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  PeerDiagnostics diag_{clock_};
};

TEST_F(PeerDiagnosticsTest, StateWordPrecedence) {
  // The first state that applies wins, in the order receiving, choked, requesting, uploading,
  // idle. Useful data counts for 10 s inclusive: with 3 requests and a rate of 5, the choked peer
  // is "receiving" at 10 s and "choked" at 11 s.
  struct Case {
    const char* name;
    int useful_ago;  // seconds; -1: never
    bool unchoked;
    int pending;
    double upload_rate;
    const char* want;
  } cases[] = {
      {"new connection", -1, false, 0, 0, "choked"},
      {"useful 10 s ago beats choke", 10, false, 3, 5, "receiving"},
      {"useful 11 s ago, choked", 11, false, 3, 5, "choked"},
      {"unchoked with requests", 11, true, 3, 5, "requesting"},
      {"unchoked, uploading", 11, true, 0, 5, "uploading"},
      {"unchoked, nothing", -1, true, 0, 0, "idle"},
  };
  uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counters = add(++n);
    // A new connection starts out choked, so the other rows need no message.
    if (c.unchoked) diag_.OnMessage(conn(n), kMsgUnchoke);
    counters->AddPendingRequests(c.pending);
    if (c.useful_ago >= 0) {
      counters->MarkUsefulData();
      // Advancing after the mark makes the age exactly useful_ago seconds. Rows with -1 make no
      // mark, and -1 is also what Observe reports for "never".
      clock_->Advance(seconds(c.useful_ago));
    }
    PeerRuntimeDiagnostics v = observe(n, {.upload_rate = c.upload_rate});
    EXPECT_EQ(v.State, c.want);
    EXPECT_EQ(v.LastUsefulAgoSeconds, c.useful_ago);
    EXPECT_EQ(v.PendingRequests, c.pending);
  }
}

TEST_F(PeerDiagnosticsTest, MessagesSetFlagsAndKeepAlivesChangeNothing) {
  add(1);
  diag_.OnMessage(conn(1), -1);  // a keep-alive has no id
  diag_.OnMessage(conn(1), 20);  // the extension message
  PeerRuntimeDiagnostics v = observe(1);
  // These are the values a BitTorrent connection starts with: choking and not interested. Neither
  // message above may touch them.
  EXPECT_TRUE(v.PeerChoking);
  EXPECT_FALSE(v.PeerInterested);
  EXPECT_FALSE(v.RemoteProgressKnown);
  diag_.OnMessage(conn(1), kMsgUnchoke);
  diag_.OnMessage(conn(1), kMsgInterested);
  EXPECT_FALSE(observe(1).PeerChoking);
  EXPECT_TRUE(observe(1).PeerInterested);
  diag_.OnMessage(conn(1), kMsgChoke);
  diag_.OnMessage(conn(1), kMsgNotInterested);
  EXPECT_TRUE(observe(1).PeerChoking);
  EXPECT_FALSE(observe(1).PeerInterested);
  // Any one of these four tells how far the peer is, even "have none", which tells that it has
  // nothing.
  for (int id : {kMsgHave, kMsgBitfield, kMsgHaveAll, kMsgHaveNone}) {
    add(2);
    diag_.OnMessage(conn(2), id);
    EXPECT_TRUE(observe(2).RemoteProgressKnown) << id;
  }
  diag_.OnMessage(conn(99), kMsgUnchoke);  // no record: nothing
}

TEST_F(PeerDiagnosticsTest, RequestCountNeverGoesNegative) {
  auto counters = add(1);
  for (int i = 0; i < 10; ++i) counters->AddPendingRequests(1);
  // Ten up and twelve down would come to -2. If that were stored and merely shown as 0, the next
  // +1 would give -1 and again show 0, so the 1 expected below proves that the stored count itself
  // stops at zero.
  for (int i = 0; i < 12; ++i) counters->AddPendingRequests(-1);
  EXPECT_EQ(observe(1).PendingRequests, 0);
  counters->AddPendingRequests(1);
  EXPECT_EQ(observe(1).PendingRequests, 1);
  // An engine that counts its own queue wins over the events.
  EXPECT_EQ(observe(1, {.pending_requests = 7}).PendingRequests, 7);
  // A negative engine figure still wins over the events and reads as 0, not as the 1 they have
  // counted.
  EXPECT_EQ(observe(1, {.pending_requests = -3}).PendingRequests, 0);
}

TEST_F(PeerDiagnosticsTest, ObserveCleansTheEngineFigures) {
  add(1);
  clock_->Advance(seconds(42));
  PeerRuntimeDiagnostics v = observe(1, {.uploaded_bytes = -5,
                                         .downloaded_bytes = 1000,
                                         .download_rate = std::nan(""),
                                         .upload_rate = -std::numeric_limits<double>::infinity(),
                                         .remote_piece_count = 10});
  EXPECT_EQ(v.ConnectedSeconds, 42);
  EXPECT_TRUE(v.RemoteProgressKnown);  // a positive piece count tells the progress
  EXPECT_EQ(v.State, "choked");
  diag_.OnConnectionClosed(conn(1));
  // Observe stores the cleaned figures in the record, and the close copies them into this row. The
  // negative total, the NaN and the infinite rate all became 0, while 1000 passed unchanged.
  PeerDetail row = diag_.Recent(kHash).at(0);
  EXPECT_EQ(row.Uploaded, 0);
  EXPECT_EQ(row.Downloaded, 1000);
  EXPECT_EQ(row.DownloadSpeed, 0);
  EXPECT_EQ(row.UploadSpeed, 0);
  EXPECT_TRUE(row.Seeder);
  EXPECT_EQ(row.Address, "10.0.0.1:6881");
  EXPECT_EQ(row.Network, "tcp");
  EXPECT_EQ(row.Client, "Transmission 3.00");

  // Seeders need a known piece count; a peer short of one piece is none.
  struct SeederCase {
    int pieces, remote;
    bool seeder;
  } seeders[] = {{0, 0, false}, {0, 5, false}, {10, 9, false}, {10, 12, true}};
  for (const auto& c : seeders) {
    // A number can be used again after its close. The new row goes to the front, where at(0) finds
    // it.
    add(2);
    observe(2, {.remote_piece_count = c.remote}, c.pieces);
    diag_.OnConnectionClosed(conn(2));
    EXPECT_EQ(diag_.Recent(kHash).at(0).Seeder, c.seeder) << c.pieces << "/" << c.remote;
  }
}

TEST_F(PeerDiagnosticsTest, ClientNamesArePeerTextAndCapped) {
  add(1);
  // This name replaces the one given on arrival, without the blank and the line break at its ends.
  // The two blank names that follow must not replace it.
  diag_.OnExtensionHandshake(conn(1), " aria2/1.36.0\r\n");
  diag_.OnExtensionHandshake(conn(1), "  ");
  diag_.Observe(conn(1), {}, "   ", 1);  // blank keeps the earlier name
  diag_.OnConnectionClosed(conn(1));
  EXPECT_EQ(diag_.Recent(kHash).at(0).Client, "aria2/1.36.0");

  add(2);
  // The 302 characters are cut to 256 plus an ellipsis. The blank name passed with the close does
  // not wipe the stored one.
  diag_.Observe(conn(2), {}, std::string(300, 'q') + "\nx", 1);
  diag_.OnConnectionClosed(conn(2), "", "  ");
  EXPECT_EQ(diag_.Recent(kHash).at(0).Client, std::string(256, 'q') + "…");
}

TEST_F(PeerDiagnosticsTest, ObserveWithoutRecordIsEmpty) {
  PeerRuntimeDiagnostics v = observe(7);
  EXPECT_EQ(v.State, "");
  EXPECT_EQ(v.LastUsefulAgoSeconds, -1);
  EXPECT_EQ(v.PendingRequests, 0);
  // The empty result says "not choking", unlike a real record, which starts out choked; the empty
  // state word is what tells the two apart.
  EXPECT_FALSE(v.PeerChoking);
}

TEST_F(PeerDiagnosticsTest, DisconnectRingKeepsTheNewestTwentyPerTorrent) {
  // Each connection lives for 1.5 s of fake time, and 21 closes go into a ring of 20, so "reason
  // 1" drops out.
  for (uint64_t n = 1; n <= 21; ++n) {
    add(n);
    clock_->Advance(std::chrono::milliseconds(1500));
    diag_.OnConnectionClosed(conn(n), fmt::format("reason {}", n));
  }
  add(50, "");  // no torrent: leaves no row
  diag_.OnConnectionClosed(conn(50), "x");
  // This row belongs to another ring: it must not push a row out of the first one, and it must
  // survive the Reset below.
  add(51, "ffffffffffffffffffffffffffffffffffffffff");
  diag_.OnConnectionClosed(conn(51), "other torrent");

  std::vector<PeerDetail> rows = diag_.Recent(kHash);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().DisconnectReason, "reason 21");
  EXPECT_EQ(rows.back().DisconnectReason, "reason 2");  // the first was pushed out
  EXPECT_EQ(rows.front().State, "disconnected");
  // 1.5 s is cut to whole seconds, not rounded up.
  EXPECT_EQ(rows.front().ConnectedSeconds, 1);
  EXPECT_EQ(rows.front().LastUsefulAgoSeconds, -1);
  // FakeClock starts at 1,700,000,000 s; 21 x 1.5 s later, whole seconds.
  EXPECT_EQ(rows.front().DisconnectedAt, "2023-11-14T22:13:51Z");
  EXPECT_EQ(diag_.Recent("ffffffffffffffffffffffffffffffffffffffff").size(), 1u);
  EXPECT_TRUE(diag_.Recent("").empty());

  diag_.Reset(kHash);
  EXPECT_TRUE(diag_.Recent(kHash).empty());
  EXPECT_EQ(diag_.Recent("ffffffffffffffffffffffffffffffffffffffff").size(), 1u);
}

TEST_F(PeerDiagnosticsTest, DisconnectReasonsAreOneCappedLine) {
  // A blank reason counts as missing. A line break inside the text becomes one space. 512
  // characters pass unchanged, while 513 are cut to 512 plus an ellipsis.
  struct Case {
    std::string reason;
    std::string want;
  } cases[] = {
      {"", std::string(kDefaultDisconnectReason)},
      {" \n ", std::string(kDefaultDisconnectReason)},
      {"connection reset\r\nby peer ", "connection reset by peer"},
      {std::string(513, 'r'), std::string(512, 'r') + "…"},
      {std::string(512, 'r'), std::string(512, 'r')},
  };
  uint64_t n = 0;
  for (const auto& c : cases) {
    add(++n);
    diag_.OnConnectionClosed(conn(n), c.reason);
    EXPECT_EQ(diag_.Recent(kHash).at(0).DisconnectReason, c.want);
  }
  diag_.OnConnectionClosed(conn(1), "closed twice");  // no record left: nothing
  // Five cases leave five rows; the second close of connection 1 must not add a sixth.
  EXPECT_EQ(diag_.Recent(kHash).size(), n);
}

TEST_F(PeerDiagnosticsTest, CountersRaceWithReaders) {
  auto counters = add(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Each thread adds before it takes away, so the true count stays between 0 and 3 and the floor
    // at zero never has to step in.
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        counters->AddPendingRequests(1);
        counters->MarkUsefulData();
        counters->AddPendingRequests(-1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) EXPECT_GE(observe(1).PendingRequests, 0);
  });
  for (auto& t : threads) t.join();
  // Once all threads have ended, any lost update would leave a remainder here.
  EXPECT_EQ(observe(1).PendingRequests, 0);
  // The fake clock has not moved, so the last useful data is 0 s old and outranks the choke.
  EXPECT_EQ(observe(1).State, "receiving");
}

}  // namespace
}  // namespace qorv::torrent
