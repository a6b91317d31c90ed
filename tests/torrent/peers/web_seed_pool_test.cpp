/*
 * Checks the pool that decides which web-seed URLs are used, in which order, and how requests are
 * translated for them. Building a pool filters the URLs and picks a logical base, and a request
 * URL below that base gives the suffix that a source adds to its own address. Sources take turns,
 * but those that served bytes of a failing piece collect strikes and move back in the order. The
 * slots that bound concurrent transfers are tested alone.
 */
#include "torrent/peers/web_seed_pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace qorv::torrent {
namespace {

// Zero means unset and becomes 1. Values outside 1 to 8 are refused here and not clamped.
TEST(WebSeedPoolTest, ConnectionLimits) {
  struct Case {
    int in;
    int want;  // 0: refused
  } cases[] = {{0, 1}, {1, 1}, {8, 8}, {9, 0}, {-1, 0}};
  for (auto c : cases) {
    auto got = NormalizeWebSeedConnectionLimit(c.in);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), "WebSeed 每任务连接数必须在 1 到 8 之间");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A trailing slash marks a folder. Multi-file torrents need one, as a path has to be added to it.
// The logical base is the first folder among the kept URLs, or the first URL if there is no
// folder. Here a limit above eight is cut to eight, unlike in the check of the setting.
TEST(WebSeedPoolTest, WhichURLsQualify) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("http://m" + std::to_string(i) + ".example/d/");
  struct Case {
    std::string name;
    std::vector<std::string> urls;
    int limit;
    bool multi_file;
    std::vector<std::string> want;  // empty: no pool
    std::string logical;
  } cases[] = {
      {"multi-file needs folders", {"http://a.example/f", "http://b.example/g"}, 8, true, {}, ""},
      {"multi-file keeps folders only", {"http://a.example/f", "http://b.example/d/"}, 8, true,
       {"http://b.example/d/"}, "http://b.example/d/"},
      {"single-file keeps files and folders", {"http://a.example/f", "http://b.example/d/"}, 8, false,
       {"http://a.example/f", "http://b.example/d/"}, "http://b.example/d/"},
      {"first three of ten", ten, 3, true, {ten[0], ten[1], ten[2]}, ten[0]},
      {"limit capped at eight", ten, 20, true, std::vector<std::string>(ten.begin(), ten.begin() + 8), ten[0]},
      {"no limit", ten, 0, true, {}, ""},
      {"local addresses may not carry a query",
       {"http://127.0.0.1/f?x=1", "http://10.0.0.1/f?x=1", "http://localhost/f?a", "http://[::1]/f?a",
        "http://127.0.0.1/f", "http://a.example/f?x=1"},
       8, false, {"http://127.0.0.1/f", "http://a.example/f?x=1"}, "http://127.0.0.1/f"},
  };
  for (const auto& c : cases) {
    auto pool = WebSeedSourcePool::New(c.urls, c.limit, c.multi_file);
    if (c.want.empty()) {
      // With no usable URL New returns null, so callers have to test for it.
      EXPECT_EQ(pool, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(pool, nullptr) << c.name;
    EXPECT_EQ(pool->ActiveURLs(), c.want) << c.name;
    EXPECT_EQ(pool->LogicalBase(), c.logical) << c.name;
    // There are as many transfer slots as kept sources, whatever the limit passed in.
    EXPECT_EQ(pool->AvailableTransfers(), static_cast<int>(c.want.size())) << c.name;
  }
}

TEST(WebSeedPoolTest, SourceRequestTargets) {
  auto req = network::NewRequest(Context::Background(), "GET", "http://gw/t/name/a%20b");
  ASSERT_TRUE(req);
  req->Headers.Set("Range", "bytes=0-9");
  // Set so that its removal can be seen: it names the gateway and would be wrong for the source.
  req->Headers.Set("Host", "gw");
  WebSeedSource folder{"http://m.example/pub/", true}, file{"https://m.example/one.iso", false},
      bad{"ftp://m.example/", true};
  // A folder gets the suffix appended with its escapes untouched, so %20 is neither decoded nor
  // escaped twice. A file URL ignores the suffix and is used as it stands.
  auto f = folder.Request(*req, "name/a%20b");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Url.String(), "http://m.example/pub/name/a%20b");
  EXPECT_EQ(f->Headers.Get("Range"), "bytes=0-9");
  EXPECT_FALSE(f->Headers.Has("Host"));
  EXPECT_EQ(f->Ctx, req->Ctx);
  auto g = file.Request(*req, "name/a%20b");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Url.String(), "https://m.example/one.iso");
  auto b = bad.Request(*req, "x");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "WebSeed 地址无效: \"ftp://m.example/x\"");
}

TEST(WebSeedPoolTest, LogicalSuffixes) {
  auto pool = WebSeedSourcePool::New({"http://a.example/f.iso", "http://b.example/d/"}, 8, false);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->LogicalSuffix("http://b.example/d/name/x"), "name/x");
  EXPECT_EQ(pool->LogicalSuffix("http://b.example/other"), std::nullopt);
  // A base that is no folder matches as a whole and gives an empty suffix. Comparing prefixes
  // would also accept f.iso2 below.
  pool->SetLogicalBase("http://a.example/f.iso", false);
  EXPECT_EQ(pool->LogicalSuffix("http://a.example/f.iso"), "");
  EXPECT_EQ(pool->LogicalSuffix("http://a.example/f.iso2"), std::nullopt);
}

TEST(WebSeedPoolTest, StruckSourcesAreTriedLast) {
  auto pool = WebSeedSourcePool::New({"http://a/", "http://b/", "http://c/"}, 8, true);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->NextIndex(), 0u);
  EXPECT_EQ(pool->NextIndex(), 1u);
  EXPECT_EQ(pool->NextIndex(), 2u);
  EXPECT_EQ(pool->NextIndex(), 0u);
  // The order starts at the given index and wraps around: 1, 2, 0.
  EXPECT_EQ(pool->TryOrder(1), (std::vector<size_t>{1, 2, 0}));

  // b served bytes 0..99 first, then a re-sent 0..49: a failing piece over
  // 0..49 is a's fault alone, one over 40..99 both.
  pool->RecordServed(1, "n/f", 0, 99);
  pool->RecordServed(0, "n/f", 0, 49);
  // The same byte numbers in another file, so c must stay free of strikes in what follows.
  pool->RecordServed(2, "n/g", 0, 99);
  EXPECT_EQ(pool->StrikeServed("n/f", 0, 49), (std::vector<size_t>{0}));
  EXPECT_EQ(pool->TryOrder(0), (std::vector<size_t>{1, 2, 0}));
  // Bytes 40 to 49 came last from a and 50 to 99 from b, so each gets a strike: a now has two and
  // b one.
  EXPECT_EQ(pool->StrikeServed("n/f", 40, 99), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(pool->Strikes(0), 2);
  EXPECT_EQ(pool->Strikes(1), 1);
  // Fewer strikes come first, whatever the starting index: c with 0, b with 1, a with 2.
  EXPECT_EQ(pool->TryOrder(0), (std::vector<size_t>{2, 1, 0}));
  // Nobody served this file, so there is nobody to blame.
  EXPECT_TRUE(pool->StrikeServed("n/other", 0, 10).empty());
}

TEST(WebSeedPoolTest, SlotWaitEndsWithItsContext) {
  WebSeedSlots slots(1);
  auto first = slots.Acquire(Context::Background());
  ASSERT_TRUE(first);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    ctx->CancelWithCause(Error::New("stop now"));
  });
  auto second = slots.Acquire(ctx);
  // Joined before the assertions, because one that fails returns from the test, and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "stop now");
  (*first)();
  (*first)();  // a second release gives nothing back
  EXPECT_EQ(slots.Available(), 1);
  // Zero slots means no limit: Acquire succeeds at once, and its release must not raise the count
  // above 0.
  WebSeedSlots none(0);
  auto free = none.Acquire(Context::Background());
  ASSERT_TRUE(free);
  (*free)();
  EXPECT_EQ(none.Available(), 0);
}

}  // namespace
}  // namespace qorv::torrent
