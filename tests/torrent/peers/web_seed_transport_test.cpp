/*
 * Sends requests for logical URLs through the tracking transport and checks which sources in
 * memory they reach. A request below the logical base goes to the pool's next source and moves on
 * to another if the answer is a refusal, while one outside the base is passed on unchanged. The
 * ranges here are a hundred bytes or less, far below the size at which a request is split, so one
 * source serves each. After the bodies are closed the tests look at the drain and the pool to see
 * that nothing is still held.
 */
#include "torrent/peers/web_seed_transport.h"

#include <gtest/gtest.h>

#include "torrent/peers/web_seed_parallel.h"
#include "web_seed_test_support.h"
#include "downloader/test_sizes.h"

namespace qorv::torrent {
namespace {

using testing::FakeSources;
using testing::FileBytes;

using downloader::testutil::kMiB;

// Wires fake sources, pool and drain to one transport and keeps them reachable, so a test can
// script a host and inspect the counts afterwards.
struct Rig {
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
  std::shared_ptr<WebSeedSourcePool> pool;
  std::shared_ptr<WebSeedRequestDrain> drain;
  std::unique_ptr<WebSeedTrackingTransport> transport;

  // The order of the hosts gives their index in the pool, so a is 0 and is asked first. The file
  // size goes to the pool and to the fake sources alike, or the length they report would not match
  // the recorded one.
  explicit Rig(std::vector<std::string> hosts, int64_t file_size = 10 * kMiB) {
    std::vector<std::string> urls;
    for (auto& h : hosts) urls.push_back("http://" + h + "/pub/");
    pool = WebSeedSourcePool::New(urls, 8, true);
    pool->SetLogicalBase("http://gw.test/tok/", true);
    setFile("t/f.bin", file_size);
    sources->file_size = file_size;
    drain = std::make_shared<WebSeedRequestDrain>(static_cast<int>(pool->Size()));
    transport = std::make_unique<WebSeedTrackingTransport>(WebSeedTransportParts{sources, drain, pool, nullptr});
  }
  void setFile(const std::string& key, int64_t size) { pool->SetFileLength(key, size); }

  Result<network::Response> get(const std::string& path, const std::string& range = "",
                                ContextPtr ctx = Context::Background()) {
    // Requests name the gateway, as a downloader would, and the transport puts a source's address
    // in its place: /tok/t/f.bin becomes /pub/t/f.bin.
    auto req = network::NewRequest(ctx, "GET", "http://gw.test/tok/" + path);
    if (!range.empty()) req->Headers.Set("Range", range);
    return transport->RoundTrip(*req);
  }
};

// Closes the body as well as reading it, since a body left open could keep its transfer slot. A
// failed read is reported and gives an empty string, so the caller's comparison fails too.
std::string readAll(network::Response& r) {
  auto got = network::ReadAll(*r.Body);
  EXPECT_TRUE(got) << (got ? "" : got.error().Message());
  (void)r.Body->Close();
  return got ? *got : "";
}

// Four requests over three sources go to a, b, c and a again, which makes b the next in turn when
// its handler is changed to refuse.
TEST(WebSeedTransportTest, OrdinaryRequestsRotateAndFailOver) {
  Rig rig({"a", "b", "c"});
  for (int i = 0; i < 4; ++i) {
    auto r = rig.get("t/f.bin", "bytes=0-99");
    ASSERT_TRUE(r);
    EXPECT_EQ(readAll(*r), FileBytes(0, 99));
  }
  EXPECT_EQ(rig.sources->Hosts(), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(rig.sources->Requests()[0].path, "/pub/t/f.bin");
  EXPECT_GE(rig.pool->Received(), 400);

  // b answers 503: the request goes on to c, and b's body is closed.
  rig.sources->handlers["b"] = [&](const network::Request&) { return rig.sources->Reply(503, "busy"); };
  // Compared again before the good body is read, because closing that one would add to the count
  // as well.
  const int closes_before = rig.sources->closes->load();
  auto r = rig.get("t/f.bin", "bytes=10-19");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 206);
  EXPECT_EQ(rig.sources->closes->load(), closes_before + 1);
  EXPECT_EQ(readAll(*r), FileBytes(10, 19));
  EXPECT_EQ(rig.drain->Active(), 0);
  EXPECT_EQ(rig.pool->AvailableTransfers(), 3);
}

TEST(WebSeedTransportTest, EverySourceRefusingGivesTheLastAnswer) {
  Rig rig({"a", "b"});
  for (auto h : {"a", "b"}) {
    // The host is captured by value, as the handler runs after the loop variable is gone. It is
    // compared as a string, since == on two char pointers would compare addresses.
    rig.sources->handlers[h] = [&, h](const network::Request&) { return rig.sources->Reply(h == std::string("a") ? 503 : 404, h); };
  }
  // a is asked first and b last, so the caller gets b's 404 with its body, as a response and not
  // as an error.
  auto r = rig.get("t/f.bin", "bytes=0-9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 404);
  EXPECT_EQ(readAll(*r), "b");
  EXPECT_EQ(rig.pool->AvailableTransfers(), 2);
}

TEST(WebSeedTransportTest, RequestsOutsideTheLogicalURLPassUnchanged) {
  Rig rig({"a", "b"});
  auto req = network::NewRequest(Context::Background(), "GET", "http://elsewhere.test/x");
  auto r = rig.transport->RoundTrip(*req);
  ASSERT_TRUE(r);
  (void)readAll(*r);
  ASSERT_EQ(rig.sources->Requests().size(), 1u);
  EXPECT_EQ(rig.sources->Requests()[0].host, "elsewhere.test");
}

// Without the strike the next three requests would take turns as b, a, b. With it b is tried first
// each time and a is not asked, since b does not fail.
TEST(WebSeedTransportTest, HashStrikesPushASourceBehindTheOthers) {
  Rig rig({"a", "b"});
  auto r = rig.get("t/f.bin", "bytes=0-99");  // a serves it
  ASSERT_TRUE(r);
  (void)readAll(*r);
  // The pool has noted that source 0 delivered these bytes, so a hash failure over them is charged
  // to a.
  EXPECT_EQ(rig.pool->StrikeServed("t/f.bin", 0, 99), (std::vector<size_t>{0}));
  for (int i = 0; i < 3; ++i) {
    auto again = rig.get("t/f.bin", "bytes=0-99");
    ASSERT_TRUE(again);
    (void)readAll(*again);
  }
  auto hosts = rig.sources->Hosts();
  // The first host is skipped: it is a, from the request made before the strike.
  EXPECT_EQ(std::vector<std::string>(hosts.begin() + 1, hosts.end()), (std::vector<std::string>{"b", "b", "b"}));
}

}  // namespace
}  // namespace qorv::torrent
