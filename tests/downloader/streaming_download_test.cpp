// The streaming road: plain and compressed bodies, bodies without a length,
// refused answers, cancellation, and a large forced-gzip body from nginx.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>

#include "downloader/downloader.h"
#include "downloader/segmented_test_util.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using testutil::kMiB;
using testing::RawHTTPServer;

// Runs StartStreaming against replies built in memory, and once against nginx, then checks the
// saved file by SHA-256 along with the task's status, sizes and recorded coding. A case's data may
// be compressed first and then split into chunks, so the downloader has to undo both layers to get
// back the original bytes. Two tables drive the answers that must decode and those that must be
// refused, while single tests cover cancelling and a large gzip body. The enumerators are zlib
// window settings that compress passes straight to deflateInit2.
enum class Wrap { kGzip = 31, kZlib = 15, kRaw = -15 };

std::string compress(const std::string& data, Wrap wrap) {
  z_stream zs{};
  // zlib reads the wrapper from this number: 15 writes a zlib header, adding 16 (31) writes a gzip
  // header instead, and a negative value writes bare deflate data.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, static_cast<int>(wrap), 8, Z_DEFAULT_STRATEGY);
  // The output must hold the whole result, because deflate is called just once with Z_FINISH. The
  // bound is asked for after deflateInit2 so that it reflects the chosen wrapper; resize later
  // cuts the spare bytes.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Frames the body as HTTP chunks: a hex size line, the bytes, then CRLF. A body of 250000 bytes
// gives sizes 186a0, 186a0 and c350, and an empty body gives only the closing zero chunk.
std::string chunkedBody(const std::string& body) {
  std::string out;
  constexpr size_t kPiece = 100000;
  for (size_t i = 0; i < body.size(); i += kPiece) {
    std::string part = body.substr(i, kPiece);
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The stale Downloaded count is deliberate: a run that added to it instead of starting from zero
// would miss the exact totals checked below.
TaskPtr newTask(const std::string& url, const std::string& path) {
  TaskPtr task = NewDownloadTask("stream-task", url, path);
  task->Status = TaskStatus::kDownloading;
  task->Downloaded.store(12345);  // left over from an earlier attempt
  return task;
}

struct StreamCase {
  const char* name;
  const char* coding;  // Content-Encoding header; "" for none
  Wrap wrap;
  // wrap is read only when this is true; the uncompressed cases carry kGzip as a filler.
  bool compressed;
  bool chunked;
  const char* stored;  // the task's stored coding
};

class StreamingBodyTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamingBodyTest, DecodesToTheOriginalBytes) {
  const StreamCase& c = GetParam();
  const std::string data = testutil::RandomBytes(3 * kMiB + 17, 21);
  std::string body = c.compressed ? compress(data, c.wrap) : data;
  std::vector<std::string> headers;
  if (*c.coding) headers.push_back(std::string("Content-Encoding: ") + c.coding);
  if (c.chunked) headers.push_back("Transfer-Encoding: chunked");
  std::string reply = RawHTTPServer::Response("200 OK", headers, c.chunked ? chunkedBody(body) : body, !c.chunked);
  // The handler captures reply by reference, so reply has to be declared before the server and
  // outlive it.
  RawHTTPServer server([&](const std::string&) { return RawHTTPServer::Reply{reply, false, false}; });
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL("/s"), dir.File("out.bin"));
  task->ContentEncoding = c.stored;
  int reports = 0;
  DownloaderPtr d = NewDownloader(nullptr);
  d->OnProgress = [&](const TaskPtr&) { ++reports; };
  ASSERT_TRUE(d->StartStreaming(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(task->Status, TaskStatus::kCompleted);
  // Both totals are the decoded length, not the number of bytes sent over the wire.
  EXPECT_EQ(task->TotalSize, static_cast<int64_t>(data.size()));
  EXPECT_EQ(task->Downloaded.load(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(task->Progress, 100);
  EXPECT_GE(reports, 2);
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
  // The exact text is left open because the cases spell their codings differently; an identity
  // header, however, must end as an empty string.
  if (c.compressed) {
    EXPECT_FALSE(task->ContentEncoding.empty());
  } else {
    EXPECT_EQ(task->ContentEncoding, "");
  }
}

// Both deflate cases send the same header over different wrappers, so the header alone cannot tell
// them apart. In stored_gzip_no_header the reply names no coding, and only the task's stored value
// says that the body is gzip.
INSTANTIATE_TEST_SUITE_P(
    Codings, StreamingBodyTest,
    ::testing::Values(StreamCase{"plain", "", Wrap::kGzip, false, false, ""},
                      StreamCase{"identity", "identity", Wrap::kGzip, false, false, ""},
                      StreamCase{"chunked_no_length", "", Wrap::kGzip, false, true, ""},
                      StreamCase{"gzip", "gzip", Wrap::kGzip, true, false, ""},
                      StreamCase{"gzip_capitals_identity", "GZIP, identity", Wrap::kGzip, true, false, ""},
                      StreamCase{"gzip_chunked", "gzip", Wrap::kGzip, true, true, ""},
                      StreamCase{"zlib", "deflate", Wrap::kZlib, true, false, ""},
                      StreamCase{"raw_deflate", "deflate", Wrap::kRaw, true, true, ""},
                      StreamCase{"stored_gzip_no_header", "", Wrap::kGzip, true, false, "gzip"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

struct RefusalCase {
  const char* name;
  std::string reply;
  std::string want_prefix;
};

class StreamingRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Only the start of the message is compared, so the detail after it may vary. The status must stay
// as newTask set it, unlike a cancelled run, which ends paused.
TEST_P(StreamingRefusalTest, FailsWithoutCompleting) {
  const RefusalCase& c = GetParam();
  RawHTTPServer server([&](const std::string&) { return RawHTTPServer::Reply{c.reply, false, false}; });
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL("/s"), dir.File("out.bin"));
  Status st = NewDownloader(nullptr)->StartStreaming(Context::Background(), task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(c.want_prefix)) << st.error().Message();
  EXPECT_EQ(task->Status, TaskStatus::kDownloading);  // left for the caller
}

// A lone br is refused by name, while br listed after gzip fails when decoding is set up. The
// short_body case promises 1000 bytes and sends 10, so the failure comes while reading.
INSTANTIATE_TEST_SUITE_P(
    Answers, StreamingRefusalTest,
    ::testing::Values(
        RefusalCase{"partial_content", RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 0-1/2"}, "ab"),
                    "流式下载要求 200 OK，服务器返回: 206 Partial Content"},
        RefusalCase{"brotli", RawHTTPServer::Response("200 OK", {"Content-Encoding: br"}, "xx"),
                    "服务端返回暂不支持的 Content-Encoding: br"},
        RefusalCase{"gzip_then_br", RawHTTPServer::Response("200 OK", {"Content-Encoding: gzip, br"}, "xx"),
                    "初始化响应解压失败: "},
        RefusalCase{"short_body", RawHTTPServer::Response("200 OK", {"Content-Length: 1000"}, "only a few", false),
                    "读取响应失败: "}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(StreamingDownloadTest, CancelPausesAndTheNextRunStartsOver) {
  const std::string data = testutil::RandomBytes(2 * kMiB, 22);
  // Atomic because the server's handler reads it while the test body changes it between the runs.
  std::atomic<bool> hang{true};
  RawHTTPServer server([&](const std::string&) {
    std::string reply = RawHTTPServer::Response("200 OK", {}, data);
    // Half the reply can never complete the body, so the first run cannot succeed before the
    // cancel takes effect.
    if (hang) return RawHTTPServer::Reply{reply.substr(0, reply.size() / 2), true, false};
    return RawHTTPServer::Reply{reply, false, false};
  });
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL("/s"), dir.File("out.bin"));
  ContextPtr ctx = Context::WithCancel(Context::Background());
  DownloaderPtr d = NewDownloader(nullptr);
  int reports = 0;
  // The first report records the file the run created; the second comes
  // with the body's first bytes.
  d->OnProgress = [&](const TaskPtr&) {
    // Testing for equality cancels once, even though further reports follow.
    if (++reports == 2) ctx->Cancel();
  };
  Status st = d->StartStreaming(ctx, task);
  ASSERT_FALSE(st);
  EXPECT_EQ(task->Status, TaskStatus::kPaused);
  EXPECT_EQ(task->ErrorMessage, "流式下载已暂停，需重新开始下载");
  EXPECT_GE(reports, 3);  // the pause saves progress too

  hang = false;
  // The same task is reused with whatever the paused run left in it; the hash and exact count show
  // that the old bytes were neither kept nor counted twice.
  ASSERT_TRUE(NewDownloader(nullptr)->StartStreaming(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
  EXPECT_EQ(task->Downloaded.load(), static_cast<int64_t>(data.size()));
}

TEST(StreamingDownloadTest, ForcedGzipFromNginx) {
  testing::TempDir root;
  const int64_t size = testutil::Scaled(50 * kMiB);
  // Half random, half repetitive: a body that really compresses.
  std::string data = testutil::RandomBytes(size / 2, 23) + std::string(static_cast<size_t>(size - size / 2), 'q');
  // The file is compressed here, and its .gz name matches the nginx location that merely adds the
  // Content-Encoding header.
  root.Write("body.gz", compress(data, Wrap::kGzip));
  testutil::MultiNginx nginx(root.path(), {});
  ASSERT_TRUE(nginx.ok());
  testing::TempDir dir;
  TaskPtr task = newTask(nginx.URL("/body.gz"), dir.File("body"));
  ASSERT_TRUE(NewDownloader(nullptr)->StartStreaming(Context::Background(), task)) << task->ErrorMessage;
  // The test never sets this field, so the value has to come from the response.
  EXPECT_EQ(task->ContentEncoding, "gzip");
  EXPECT_EQ(task->TotalSize, size);
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
}

}  // namespace
}  // namespace qorv::downloader
