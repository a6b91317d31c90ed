/*
 * Checks how an info hash becomes a screenshot query and how the reply is filtered, turned into an
 * error or cached. Each test scripts the fake transport, sends a query through a client and then
 * looks at the result and the recorded requests. The number of requests is what tells a cache hit
 * from a new query. Clients made by one test share its transport and clock, and expiry is tested
 * by advancing that clock by hand.
 */
#include "manager/screenshot_client.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr char kHash[] = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
// The same 160 bits as kHash in another notation: 32 characters of 5 bits instead of 40 hex digits
// of 4 bits.
constexpr char kHashBase32[] = "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK";
constexpr char kV2Hash[] = "a5b2f3c9a1d94e8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b";

class MemoryBody final : public network::BodyReader {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  // Returns the last bytes together with ErrEOF, so a reader must use the count before it looks at
  // the error. An 18-byte body read through a 10-byte buffer gives 10 bytes without an error, then
  // 8 with ErrEOF. An empty body gives 0 bytes and ErrEOF on the first read.
  network::ReadResult Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, pos_ == data_.size() ? network::ErrEOF : Error()};
  }
  Status Close() override { return Ok(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Answers every request with the scripted status and body, or fails it;
// records the requests.
class FakeTransport final : public network::RoundTripper {
 public:
  int status = 200;
  std::string body = R"({"screenshots":[]})";
  // Takes precedence over status and body while it is set. Assigning an empty Error makes the
  // transport answer again.
  Error fail;

  Result<network::Response> RoundTrip(const network::Request& req) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so failed queries count as requests too. The cache test
    // relies on this.
    requests_.push_back(req);
    if (fail) return Fail(fail);
    network::Response r;
    r.StatusCode = status;
    // Only 404 and 500 get their own reason text. Other codes end in OK, even 302, which is why
    // that case expects just the number at the start of the message.
    r.Status = std::to_string(status) + (status == 404 ? " Not Found" : status == 500 ? " Internal Server Error" : " OK");
    r.Body = std::make_unique<MemoryBody>(body);
    return r;
  }
  // Returns a copy taken under the lock, so a list fetched earlier does not grow with later
  // queries.
  std::vector<network::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<network::Request> requests_;
};

class ScreenshotClientTest : public ::testing::Test {
 protected:
  // Gives every caller a new client on the shared transport and clock. A test about caching must
  // therefore keep one client instead of calling this for each query.
  ScreenshotClient make(std::string endpoint = "") {
    return ScreenshotClient({transport_, std::move(endpoint), Duration{0}, clock_});
  }
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(ScreenshotClientTest, InputNormalisation) {
  struct Case {
    std::string input, want;  // want empty: refused
    // Tells whether a refusal must be ErrScreenshotInfoHashRequired. It is read only in rows where
    // want is empty.
    bool sentinel = false;
  };
  const Case cases[] = {
      {"  C12FE1C06BBA254A9DC9F519B335AA7C1367A88A \t", kHash},
      {kHashBase32, kHash},
      {kV2Hash, kV2Hash},
      {std::string(kHash).substr(0, 39), "", true},
      {"", "", true},
      {std::string(40, 'z'), "", false},  // the magnet parser's own error
  };
  for (const auto& c : cases) {
    auto got = NormalizeScreenshotInfoHash(c.input);
    if (!c.want.empty()) {
      EXPECT_EQ(got.value_or("<refused>"), c.want) << c.input;
      continue;
    }
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().Is(ErrScreenshotInfoHashRequired), c.sentinel) << c.input << ": " << got.error().Message();
  }
  // Pins the full text for input of the wrong length: the request to the user first, then the
  // reason after the colon.
  auto short_input = NormalizeScreenshotInfoHash("abc");
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().Message(), "请先输入磁力链，或读取 Torrent 元数据后再获取内容封面：InfoHash 格式无效");
}

TEST_F(ScreenshotClientTest, QueryCarriesTheMagnetAndKeepsOnlyServiceImages) {
  // Only two images may survive. The first two entries are equal once the spaces are trimmed and
  // collapse into one, and a subdomain passes with its letter case kept. Plain http, a foreign
  // host, a host that merely ends in the same letters, an address with a user part and an entry
  // without the screenshot key are all dropped.
  transport_->body = R"({"screenshots":[
      {"screenshot":" https://whatslink.info/img/1.jpg "},
      {"screenshot":"https://whatslink.info/img/1.jpg"},
      {"screenshot":"https://CDN.Whatslink.Info/img/2.jpg"},
      {"screenshot":"http://whatslink.info/img/3.jpg"},
      {"screenshot":"https://evil.example/img/4.jpg"},
      {"screenshot":"https://notwhatslink.info/img/5.jpg"},
      {"screenshot":"https://user@whatslink.info/img/6.jpg"},
      {"other":"key"}]})";
  // The endpoint carries outer spaces and an old url parameter. The query sent must keep lang,
  // replace url instead of adding a second one, and contain the hex form although the base32 form
  // was passed in.
  auto client = make(" https://whatslink.info/api/v1/link?lang=zh&url=old ");
  auto got = GetScreenshots(&client, kHashBase32);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Strings{"https://whatslink.info/img/1.jpg", "https://CDN.Whatslink.Info/img/2.jpg"}));
  auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Url.Hostname(), "whatslink.info");
  EXPECT_EQ(requests[0].Url.RawQuery, std::string("lang=zh&url=magnet%3A%3Fxt%3Durn%3Abtih%3A") + kHash);
  EXPECT_EQ(requests[0].Headers.Get("Accept"), "application/json");
  EXPECT_EQ(requests[0].Headers.Get("User-Agent"), "Qorv-GO/1 WhatslinkPreview");
  ASSERT_TRUE(make().Screenshots(nullptr, kV2Hash));
  // A 64-digit hash goes out under btmh with 1220 in front of the digest, not under btih as the
  // 40-digit one does.
  EXPECT_NE(transport_->Requests().back().Url.RawQuery.find("btmh%3A1220"), std::string::npos);
}

TEST_F(ScreenshotClientTest, StatusesAndErrors) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // The empty reply is 18 bytes long, so the first row is padded to exactly the limit and passes,
  // while the second is one byte over and fails. Trailing spaces are valid JSON, which leaves the
  // length as the only difference. The 500 row shows that a body that cannot be parsed is reported
  // as such, ahead of the status.
  const Case cases[] = {
      {200, std::string(R"({"screenshots":[]})") + std::string(kMaxScreenshotReplyBytes - 18, ' '), ""},
      {200, std::string(R"({"screenshots":[]})") + std::string(kMaxScreenshotReplyBytes - 17, ' '),
       "Whatslink 响应超过 1 MiB 限制"},
      {404, R"({"error":" not indexed "})", "Whatslink API 请求失败: not indexed"},
      {404, R"({})", "Whatslink API 请求失败: 404 Not Found"},
      {500, "<html>oops</html>", "解析 Whatslink 响应失败: "},
      {302, R"({})", "Whatslink API 请求失败: 302"},
      {200, R"({"error":"rate limited","screenshots":[]})", "Whatslink API 查询失败: rate limited"},
      {200, R"([1,2])", "解析 Whatslink 响应失败: "},
  };
  for (const auto& c : cases) {
    transport_->status = c.status;
    transport_->body = c.body;
    // A new client per row is needed because all rows use one hash: the success of the first row
    // would otherwise be answered from the cache in the later ones.
    auto got = make().Screenshots(nullptr, kHash);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.status << ": " << got.error().Message();
    } else {
      // Cuts the body in the failure output, as one of these bodies is larger than the reply
      // limit.
      ASSERT_FALSE(got) << c.status << " " << c.body.substr(0, 40);
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
  transport_->fail = Error::New("connection refused");
  auto down = make("https://preview.example/api/v1/link").Screenshots(nullptr, kHash);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "访问 preview.example 失败: connection refused");
  // The transport is still set to fail here, so getting the hash message instead of the connection
  // error shows that the hash is checked first.
  EXPECT_EQ(make().Screenshots(nullptr, "xyz").error().Message(), "Whatslink 查询缺少有效 InfoHash");
}

TEST_F(ScreenshotClientTest, CacheLivesForItsLifetimeAndFailuresAreNotCached) {
  auto client = make();
  transport_->fail = Error::New("timeout");
  EXPECT_FALSE(client.Screenshots(nullptr, kHash));
  transport_->fail = Error();
  ASSERT_TRUE(client.Screenshots(nullptr, std::string(" ") + kHash));
  ASSERT_TRUE(client.Screenshots(nullptr, "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A"));
  // The two requests are the failed query and the first successful one. The upper-case spelling
  // was answered from the cache.
  EXPECT_EQ(transport_->Requests().size(), 2u) << "an empty answer is cached under the lower-case hash";
  clock_->Advance(10min - 1s);
  ASSERT_TRUE(client.Screenshots(nullptr, kHash));
  EXPECT_EQ(transport_->Requests().size(), 2u);
  // Reaches exactly ten minutes since the answer was stored. The entry already counts as expired
  // at that moment, not just after it.
  clock_->Advance(1s);
  ASSERT_TRUE(client.Screenshots(nullptr, kHash));
  EXPECT_EQ(transport_->Requests().size(), 3u) << "expired";
}

TEST_F(ScreenshotClientTest, FullCacheEvictsTheEntryThatExpiresFirst) {
  auto client = make();
  // Adds one so that index 0 does not give an all-zero hash; it becomes 39 zeros and a 1.
  auto hashOf = [](size_t i) {
    std::string h = fmt::format("{:040x}", i + 1);
    return h;
  };
  for (size_t i = 0; i < kMaxScreenshotCacheEntries; ++i) {
    ASSERT_TRUE(client.Screenshots(nullptr, hashOf(i)));
    // Gives each entry its own expiry time, so which one expires first is never a tie. The whole
    // fill has to stay shorter than the cache lifetime, or entries would vanish by age instead of
    // by eviction.
    clock_->Advance(1ms);
  }
  ASSERT_TRUE(client.Screenshots(nullptr, hashOf(kMaxScreenshotCacheEntries)));
  size_t queries = transport_->Requests().size();
  // Index 1 is the next in line to expire, so finding it still cached shows that only one entry
  // made room.
  ASSERT_TRUE(client.Screenshots(nullptr, hashOf(1)));
  ASSERT_TRUE(client.Screenshots(nullptr, hashOf(kMaxScreenshotCacheEntries)));
  EXPECT_EQ(transport_->Requests().size(), queries) << "the others stay cached";
  // Has to come last: this query misses and stores its answer in a full cache, which pushes out
  // another entry.
  ASSERT_TRUE(client.Screenshots(nullptr, hashOf(0)));
  EXPECT_EQ(transport_->Requests().size(), queries + 1) << "the oldest was evicted";
}

}  // namespace
}  // namespace qorv::manager
