/*
 * Checks how one large range is cut into 1 MiB segments, fetched from several sources and handed
 * out again as one body. The first test settles which requests qualify and where the cuts fall.
 * The next three drive the body alone, with a gate that decides when each segment arrives, to pin
 * down order, failure and early closing. The last ones go through the tracking transport and the
 * observed body, and also check that permits come back and that received bytes are counted.
 */
#include "torrent/peers/web_seed_parallel.h"

#include <gtest/gtest.h>

#include <set>

#include "torrent/peers/web_seed_transport.h"
#include "web_seed_test_support.h"
#include "downloader/test_sizes.h"

namespace qorv::torrent {
namespace {

using testing::FakeSources;
using testing::FileBytes;

using downloader::testutil::kMiB;

// Sources are named s0, s1 and so on. Their URLs end in a slash because a multi-file pool keeps
// folders only. The file length is stored under the path below the logical base, which is how an
// extent finds its total.
std::shared_ptr<WebSeedSourcePool> poolOf(size_t sources, int64_t file_size) {
  std::vector<std::string> urls;
  for (size_t i = 0; i < sources; ++i) urls.push_back("http://s" + std::to_string(i) + "/pub/");
  auto pool = WebSeedSourcePool::New(urls, 8, true);
  pool->SetLogicalBase("http://gw.test/tok/", true);
  pool->SetFileLength("t/f.bin", file_size);
  return pool;
}

// An empty range leaves the header out, which asks for the whole file.
network::Request requestFor(const std::string& range, const std::string& path = "t/f.bin") {
  auto req = network::NewRequest(Context::Background(), "GET", "http://gw.test/tok/" + path);
  if (!range.empty()) req->Headers.Set("Range", range);
  return *req;
}

// A request is split if it is one closed range of 2 MiB to 64 MiB, both included, that lies inside
// the file, and if there is more than one source. Ends are inclusive: bytes=0-2097151 is exactly 2
// MiB, and in a 4 MiB file an end of 4194304 is one past the last byte.
TEST(WebSeedParallelTest, WhichRequestsArePartitioned) {
  struct Case {
    std::string name;
    size_t sources;
    int64_t file_size;
    std::string range;
    // Inclusive first and last byte, or nullopt where the request must go to a single source.
    std::optional<std::pair<int64_t, int64_t>> want;
  } cases[] = {
      {"two MiB", 2, 10 * kMiB, "bytes=0-2097151", std::make_pair(0L, 2 * kMiB - 1)},
      {"one byte short of two MiB", 2, 10 * kMiB, "bytes=0-2097150", std::nullopt},
      {"exactly 64 MiB", 2, 100 * kMiB, "bytes=0-67108863", std::make_pair(0L, 64 * kMiB - 1)},
      {"64 MiB and a byte", 2, 100 * kMiB, "bytes=0-67108864", std::nullopt},
      {"open range", 2, 10 * kMiB, "bytes=100-", std::nullopt},
      {"suffix range", 2, 10 * kMiB, "bytes=-100", std::nullopt},
      {"two ranges", 2, 10 * kMiB, "bytes=0-2097151,3000000-5097151", std::nullopt},
      {"ends at the length", 2, 4 * kMiB, "bytes=0-4194304", std::nullopt},
      {"no Range: the whole file", 2, 5 * kMiB, "", std::make_pair(0L, 5 * kMiB - 1)},
      {"upper-case unit and spaces", 2, 10 * kMiB, "  BYTES=1-2097152 ", std::make_pair(1L, 2 * kMiB)},
      {"one source", 1, 10 * kMiB, "bytes=0-4194303", std::nullopt},
  };
  for (const auto& c : cases) {
    auto pool = poolOf(c.sources, c.file_size);
    auto req = requestFor(c.range);
    auto e = WebSeedRequestExtent(pool.get(), req, "t/f.bin");
    if (!c.want) {
      EXPECT_FALSE(e) << c.name;
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->start, c.want->first) << c.name;
    EXPECT_EQ(e->end, c.want->second) << c.name;
    EXPECT_EQ(e->total, c.file_size) << c.name;
  }
  auto pool = poolOf(2, 10 * kMiB);
  // No length was recorded for this path, so without a Range header its end is unknown.
  EXPECT_FALSE(WebSeedRequestExtent(pool.get(), requestFor(""), "t/other.bin"));
  EXPECT_EQ(SplitWebSeedParallelExtent(0, 64 * kMiB - 1).size(), 64u);
  // 3.5 MiB starting at byte 10. Cuts are counted from the start of the extent and not from
  // multiples of 1 MiB in the file, so the last segment starts at 10 + 3 MiB and is half a MiB
  // long.
  auto segs = SplitWebSeedParallelExtent(10, 10 + 3 * kMiB + kMiB / 2 - 1);
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[3], (WebSeedParallelSegment{3, 10 + 3 * kMiB, 10 + 3 * kMiB + kMiB / 2 - 1}));
  // The last byte is inclusive, so this is 2 MiB less one byte, just under the minimum.
  EXPECT_TRUE(SplitWebSeedParallelExtent(0, 2 * kMiB - 2).empty());
}

// A fetch whose segments are released by the test, to order their arrival.
struct GatedFetch {
  std::mutex mu;
  std::condition_variable cv;
  std::set<size_t> open;
  std::set<size_t> failing;
  std::atomic<int> calls{0};

  WebSeedSegmentFetch fn() {
    return [this](const ContextPtr& ctx, const WebSeedParallelSegment& s, size_t) -> Result<std::vector<char>> {
      ++calls;
      // The callback locks the mutex before notifying, so a cancel cannot slip in between the
      // check and the sleep of the wait below. It is registered before this thread takes the same
      // mutex, which is not recursive.
      auto wake = ctx->OnCancel([this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open.contains(s.index) || ctx->Done(); });
      // Cancellation wins over a release, so a segment that was opened too late still reports the
      // cause.
      if (ctx->Done()) return Fail(ctx->Cause());
      // Tested after the wait, so a failure also arrives when the test lets it.
      if (failing.contains(s.index)) return Fail(Errorf("segment {} broke", s.index));
      std::string b = FileBytes(s.start, s.end);
      return std::vector<char>(b.begin(), b.end());
    };
  }
  void release(size_t i) {
    std::lock_guard l(mu);
    // An index stays open, so a release made before the fetch begins is not lost.
    open.insert(i);
    cv.notify_all();
  }
};

// The 3.5 MiB make four segments, released as 1, 3, 0, 2. The bytes must still come out as in the
// file, and the release function must have run once the body is closed.
TEST(WebSeedParallelTest, SegmentsComeOutInOrderWhateverTheirArrival) {
  GatedFetch gate;
  bool released = false;
  auto segs = SplitWebSeedParallelExtent(0, 3 * kMiB + kMiB / 2 - 1);
  WebSeedParallelBody body(Context::Background(), segs, 2, 0, gate.fn(), [&] { released = true; });
  // Segment 1 arrives first, then 0; the queue hands 2 and 3 out after them.
  gate.release(1);
  gate.release(3);
  gate.release(0);
  gate.release(2);
  auto all = network::ReadAll(body);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, FileBytes(0, 3 * kMiB + kMiB / 2 - 1));
  EXPECT_TRUE(body.Close());
  EXPECT_TRUE(released);
}

TEST(WebSeedParallelTest, AFailedSegmentEndsTheExtentAtThatSegment) {
  GatedFetch gate;
  gate.failing = {2};
  auto segs = SplitWebSeedParallelExtent(0, 4 * kMiB - 1);
  WebSeedParallelBody body(Context::Background(), segs, 2, 0, gate.fn(), nullptr);
  for (size_t i : {0, 1, 2, 3}) gate.release(i);
  std::string got;
  std::vector<char> buf(256 * 1024);
  Error err;
  for (;;) {
    auto r = body.Read(buf);
    // Bytes are kept before the error is looked at, because a read may bring both.
    got.append(buf.data(), r.n);
    if (r.err) {
      err = r.err;
      break;
    }
  }
  // Segment 1 may have been cut off by the failure too; nothing of 2 on.
  EXPECT_LE(got.size(), static_cast<size_t>(2 * kMiB));
  // The cut may fall at any point up to 2 MiB, but what came through must be a prefix of the file.
  // If nothing did, the range 0 to -1 gives an empty string.
  EXPECT_EQ(got, FileBytes(0, static_cast<int64_t>(got.size()) - 1));
  // The reader must see the real failure and not the cancellation it caused in other segments.
  EXPECT_EQ(err.Message(), "segment 2 broke");
  EXPECT_EQ(body.Read(buf).err, err);  // terminal
}

TEST(WebSeedParallelTest, ClosingHalfWayStopsWorkersAndFreesThePermit) {
  auto pool = poolOf(2, 10 * kMiB);
  GatedFetch gate;
  auto permit = pool->AcquireParallel(Context::Background());
  ASSERT_TRUE(permit);
  // The body takes over the permit and gives it back on closing. While it is open the pool has
  // none left, so a second split request would have to wait.
  auto body = std::make_unique<WebSeedParallelBody>(Context::Background(), SplitWebSeedParallelExtent(0, 8 * kMiB - 1),
                                                    2, 0, gate.fn(), std::move(*permit));
  gate.release(0);
  std::vector<char> buf(1024);
  ASSERT_EQ(body->Read(buf).n, 1024u);
  EXPECT_EQ(pool->AvailableParallel(), 0);
  EXPECT_TRUE(body->Close());  // segment 1 is still held at the gate
  EXPECT_EQ(pool->AvailableParallel(), 1);
  // Segments 0 and 1 start at once, and the end of 0 lets one more begin, which makes three of the
  // eight at most.
  EXPECT_LE(gate.calls.load(), 3);
  auto after = body->Read(buf);
  EXPECT_EQ(after.n, 1024u);  // the rest of segment 0 was already here
}

// Bytes 1 MiB to 5 MiB - 1 make four segments. A 200 is no answer to a range, so those that went
// to s1 are asked of s0 again, and the caller sees one 206 for the whole range.
TEST(WebSeedParallelTest, TransportSplitsLargeRangesOverTheSources) {
  auto sources = std::make_shared<FakeSources>();
  auto pool = poolOf(2, 10 * kMiB);
  WebSeedTrackingTransport t({sources, nullptr, pool, nullptr});
  // s1 ignores Range: its segments go to s0 instead.
  sources->handlers["s1"] = [&](const network::Request&) { return sources->Reply(200, FileBytes(0, 99)); };
  auto r = t.RoundTrip(requestFor("bytes=1048576-5242879"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 206);
  // The header describes the caller's range, not a segment's, and the total is the recorded length
  // of 10 MiB.
  EXPECT_EQ(r->Headers.Get("Content-Range"), "bytes 1048576-5242879/10485760");
  EXPECT_EQ(r->ContentLength, 4 * kMiB);
  auto body = network::ReadAll(*r->Body);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, FileBytes(kMiB, 5 * kMiB - 1));
  (void)r->Body->Close();
  // A set, since segments are fetched side by side and the order of their requests is not fixed.
  std::set<std::string> ranges;
  int s1 = 0;
  for (auto& s : sources->Requests()) {
    if (s.host == "s0") ranges.insert(s.range);
    s1 += s.host == "s1";
  }
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=1048576-2097151", "bytes=2097152-3145727", "bytes=3145728-4194303",
                                           "bytes=4194304-5242879"}));
  EXPECT_GE(s1, 1);
  // Exactly the bytes of the range: the 100 that s1 sent with its 200 are not counted.
  EXPECT_EQ(pool->Received(), 4 * kMiB);
  EXPECT_EQ(pool->AvailableParallel(), 1);
  EXPECT_EQ(pool->AvailableTransfers(), 2);
}

// The response is given out before its segments are known to succeed, so the failure shows when
// the body is read. The message names the inclusive range of the segment and the number of sources
// tried.
TEST(WebSeedParallelTest, ASegmentFailingEverywhereNamesItsRange) {
  auto sources = std::make_shared<FakeSources>();
  auto pool = poolOf(2, 10 * kMiB);
  WebSeedTrackingTransport t({sources, nullptr, pool, nullptr});
  for (auto h : {"s0", "s1"}) {
    sources->handlers[h] = [&](const network::Request& req) {
      if (req.Headers.Get("Range") == "bytes=2097152-3145727") return sources->Reply(503, "");
      return sources->Serve(req, 10 * kMiB);
    };
  }
  auto r = t.RoundTrip(requestFor("bytes=0-4194303"));
  ASSERT_TRUE(r);
  auto body = network::ReadAll(*r->Body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Message().starts_with("WebSeed 子区间 [2097152,3145727] 的 2 个活动地址均失败: "))
      << body.error().Message();
  (void)r->Body->Close();
}

// One read returns no more than the limiter lets through at once. Without a limit the 1 MiB buffer
// is filled. At 4 MiB/s it is a tenth of the rate, 419430 bytes, while at 1 MiB/s a tenth would be
// 104857 and the read gets 128 KiB instead.
TEST(WebSeedParallelTest, ObservedReadsTakeOneBurstOfALimitedRate) {
  auto pool = poolOf(2, 10 * kMiB);
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 1 << 20}, {1 << 20, 128 * 1024}, {4 << 20, 4 * 1024 * 1024 / 10}};
  for (auto c : cases) {
    auto limiter = network::NewSpeedLimiter(c.limit);
    auto closes = std::make_shared<std::atomic<int>>(0);
    // The body holds 2 MiB, twice the buffer, so the size of the read is never set by the data
    // running out.
    WebSeedObservedBody body(Context::Background(),
                             std::make_unique<testing::StringBody>(std::string(2 << 20, 'x'), closes), limiter, pool);
    std::vector<char> buf(1 << 20);
    auto r = body.Read(buf);
    EXPECT_EQ(r.n, c.want) << c.limit;
  }
  // The three bodies report to the same pool, so its count is the sum of the three reads.
  EXPECT_EQ(pool->Received(), (1 << 20) + 128 * 1024 + 4 * 1024 * 1024 / 10);
}

}  // namespace
}  // namespace qorv::torrent
