#include "downloader/checksum.h"

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/logger.h"
#include "base/quote.h"

namespace qorv::downloader {

namespace {

// One read per block; the block is also the cancellation granularity.
constexpr size_t kChecksumBlockSize = 64 * 1024;

const EVP_MD* digestFor(std::string_view algorithm) {
  if (algorithm == "md5") return EVP_md5();
  if (algorithm == "sha256") return EVP_sha256();
  return nullptr;
}

std::string normalize(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

Error openSSLError(std::string_view op) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return Errorf("{}: {}", op, buf);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string toHex(const unsigned char* data, unsigned int len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

// Streams the file through the digest. `ctx` (may be null) is looked at
// before every block.
Result<std::string> hashFile(const ContextPtr& ctx, const std::string& path, const EVP_MD* md) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Wrapf("打开文件失败: {}", Error::FromErrno(errno, "open " + path)));
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> mdctx(EVP_MD_CTX_new());
  if (!mdctx || EVP_DigestInit_ex(mdctx.get(), md, nullptr) != 1)
    return Fail(Wrapf("写入哈希计算失败: {}", openSSLError("EVP_DigestInit_ex")));

  std::vector<unsigned char> buf(kChecksumBlockSize);
  for (;;) {
    if (auto err = CtxErr(ctx)) return Fail(err);
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrapf("读取文件失败: {}", Error::FromErrno(errno, "read " + path)));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(mdctx.get(), buf.data(), static_cast<size_t>(n)) != 1)
      return Fail(Wrapf("写入哈希计算失败: {}", openSSLError("EVP_DigestUpdate")));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(mdctx.get(), digest, &len) != 1)
    return Fail(Wrapf("写入哈希计算失败: {}", openSSLError("EVP_DigestFinal_ex")));
  return toHex(digest, len);
}

}  // namespace

Json ToJson(const ChecksumResult& r) {
  Json j = Json::object();
  j["algorithm"] = r.Algorithm;
  j["expected"] = r.Expected;
  j["actual"] = r.Actual;
  j["match"] = r.Match;
  return j;
}

Result<ChecksumResult> VerifyChecksum(const std::string& path, std::string_view algorithm,
                                      std::string_view expected) {
  if (algorithm.empty() || expected.empty()) return Fail(Error::New("算法或期望哈希值为空"));
  ChecksumResult result;
  result.Algorithm = normalize(algorithm);
  result.Expected = normalize(expected);
  const EVP_MD* md = digestFor(result.Algorithm);
  if (!md) return Fail(Errorf("不支持的算法: {}（支持 md5, sha256）", result.Algorithm));

  auto actual = hashFile(nullptr, path, md);
  if (!actual) return Fail(actual.error());
  result.Actual = std::move(*actual);
  result.Match = result.Expected == result.Actual;
  if (result.Match) {
    Logf("[Checksum] {} 校验通过: {}", result.Algorithm, result.Actual);
  } else {
    Logf("[Checksum] {} 校验失败: 期望={}, 实际={}", result.Algorithm, result.Expected, result.Actual);
  }
  return result;
}

Result<std::string> ComputeChecksum(const ContextPtr& ctx, const std::string& path, std::string_view algorithm) {
  std::string name = normalize(algorithm);
  const EVP_MD* md = digestFor(name);
  if (!md) return Fail(Errorf("不支持的算法: {}", name));
  return hashFile(ctx, path, md);
}

}  // namespace qorv::downloader
