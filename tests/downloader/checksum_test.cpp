/*
 * Checks ComputeChecksum and VerifyChecksum against digests that do not come from the code under
 * test: those coreutils prints for the same generated file, and fixed digests of the text "abc".
 * The remaining tests pin the line between an error and a result. A hash that differs is a
 * successful result with Match false, while an unsupported algorithm, an unreadable file or a
 * finished context is an error whose message or cause is compared. Each test works in its own
 * TempDir.
 */
#include "downloader/checksum.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/quote.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using qorv::testing::Subprocess;
using qorv::testing::TempDir;

// Writes `size` pseudo-random bytes (streamed, so 100 MiB costs no memory).
void writeRandomFile(const std::string& path, int64_t size, uint32_t seed) {
  // Opening the stream creates the file, so size 0 still leaves an empty file although the loop
  // below never runs.
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::string block(1 << 20, '\0');
  for (int64_t left = size; left > 0;) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&block[i], &v, 8);
    }
    // The last block is cut to what is left: 3 MiB + 17 bytes is written as three full blocks and
    // then 17 bytes.
    auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= static_cast<int64_t>(n);
  }
}

// The digest that coreutils' `tool` prints for `path`.
std::string coreutilsDigest(const TempDir& dir, const std::string& tool, const std::string& path) {
  static int calls = 0;
  // The counter gives each call its own log, so a digest can't be read from the output of an
  // earlier call.
  std::string log = dir.File(tool + std::to_string(++calls) + ".out");
  Subprocess proc({tool, path}, log);
  EXPECT_EQ(proc.Wait(), 0);
  std::ifstream in(log);
  // The tool prints the digest, blanks and then the file name; reading one word stops at the first
  // blank and keeps just the digest.
  std::string digest;
  in >> digest;
  return digest;
}

TEST(ChecksumTest, DigestsMatchCoreutilsFromEmptyTo100MiB) {
  TempDir dir;
  // Covers the empty file, a single byte, one byte either side of 64 KiB, a length that is not a
  // round number, and a large file.
  for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{65535}, int64_t{65536}, int64_t{65537},
                       int64_t{3 << 20} + 17, int64_t{100} << 20}) {
    std::string path = dir.File("f" + std::to_string(size));
    writeRandomFile(path, size, static_cast<uint32_t>(size));
    for (std::string algo : {"md5", "sha256"}) {
      auto got = ComputeChecksum(Context::Background(), path, algo);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, coreutilsDigest(dir, algo + "sum", path)) << algo << " " << size;
    }
  }
}

TEST(ChecksumTest, VerifyNormalisesAlgorithmAndExpectedAndReportsMismatchAsResult) {
  TempDir dir;
  dir.Write("abc", "abc");
  LogCapture logs;
  // The padding, the capitals and the trailing newline must all be gone from the result, or
  // Expected could not equal the lower-case Actual.
  auto r = VerifyChecksum(dir.File("abc"), "  SHA256 ",
                          " BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Algorithm, "sha256");
  EXPECT_EQ(r->Expected, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(r->Actual, r->Expected);
  EXPECT_TRUE(r->Match);
  EXPECT_TRUE(logs.Contains("[Checksum] sha256 校验通过: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

  auto bad = VerifyChecksum(dir.File("abc"), "md5", "not-hex");
  // Tests that a result came back, not that the hashes match. The expected value is not checked
  // for being hex, so "not-hex" is an ordinary mismatch.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->Match);
  EXPECT_EQ(bad->Actual, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(logs.Contains("[Checksum] md5 校验失败: 期望=not-hex, 实际=900150983cd24fb0d6963f7d28e17f72"));
  // Comparing the dumped text pins the key names and their order as well as the values.
  EXPECT_EQ(ToJson(*bad).dump(),
            R"({"algorithm":"md5","expected":"not-hex","actual":"900150983cd24fb0d6963f7d28e17f72","match":false})");
}

TEST(ChecksumTest, RejectedInputs) {
  TempDir dir;
  dir.Write("f", "x");
  struct Case {
    std::string algo, expected, message;
  };
  // An algorithm of blanks passes the check for empty input and is rejected only after trimming,
  // which is why its message names no algorithm.
  for (const Case& c : {Case{"", "abc", "算法或期望哈希值为空"}, Case{"md5", "", "算法或期望哈希值为空"},
                        Case{"sha1", "abc", "不支持的算法: sha1（支持 md5, sha256）"},
                        Case{"   ", "abc", "不支持的算法: （支持 md5, sha256）"}}) {
    auto r = VerifyChecksum(dir.File("f"), c.algo, c.expected);
    ASSERT_FALSE(r) << c.algo;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // With no expected hash to check, an empty algorithm is reported here as unsupported, unlike in
  // VerifyChecksum.
  for (std::string algo : {"sha1", "", " "}) {
    auto r = ComputeChecksum(Context::Background(), dir.File("f"), algo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "不支持的算法: " + std::string(TrimSpace(algo)));
  }
}

TEST(ChecksumTest, MissingFileAndFolderKeepTheFileSystemCause) {
  TempDir dir;
  auto missing = ComputeChecksum(Context::Background(), dir.File("nope"), "md5");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("打开文件失败: "));
  EXPECT_EQ(missing.error().SystemCode(), std::error_code(ENOENT, std::system_category()));

  // A folder opens but cannot be read.
  auto folder = VerifyChecksum(dir.path(), "md5", "abc");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Message().starts_with("读取文件失败: ")) << folder.error().Message();
  EXPECT_EQ(folder.error().SystemCode(), std::error_code(EISDIR, std::system_category()));
}

TEST(ChecksumTest, CancelledContextStopsBeforeTheFirstBlock) {
  TempDir dir;
  writeRandomFile(dir.File("f"), 1 << 20, 1);
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto r = ComputeChecksum(ctx, dir.File("f"), "sha256");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));

  auto expired = Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  // Waits until the deadline has passed, so the outcome does not depend on how fast the call below
  // starts.
  expired->Wait();
  auto d = ComputeChecksum(expired, dir.File("f"), "md5");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace qorv::downloader
