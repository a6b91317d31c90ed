// FTP downloads through the engine's client against real servers: the
// probe finds size and resumability, then 16 concurrent ranged GETs read
// the file, directly (passive and active) and through both proxy kinds.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "downloader/probe.h"
#include "network/client_factory.h"
#include "support/ftp_servers.h"
#include "support/local_servers.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

// Not a multiple of kRanges, so the last range has to be longer than the others.
constexpr std::size_t kFTPFileSize = 3 * 1024 * 1024 + 12345;
constexpr int kRanges = 16;
// Servers and proxies each listen on a loopback address of their own, which lets the ResolvedIP
// check tell a direct connection from a proxied one.
constexpr const char* kPyHost = "127.0.0.61";
constexpr const char* kVsHost = "127.0.0.62";

// Returns lower-case hex with two digits per byte. Comparing digests keeps a mismatch report short
// instead of printing megabytes of binary data.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Reads [start, end] through `client` into `out` + `start`.
Status readRange(network::Client& client, const std::string& url, int64_t start, int64_t end, char* out) {
  // The deadline covers this one request, so a stalled transfer ends as an error and the join in
  // the test can return.
  auto req = network::NewRequest(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), "GET", url);
  if (!req) return Fail(req.error());
  // Both ends are inclusive: bytes=0-9 asks for ten bytes, hence the `+ 1` in the length check
  // below.
  req->Headers.Set("Range", fmt::format("bytes={}-{}", start, end));
  auto resp = client.Do(std::move(*req));
  if (!resp) return Fail(resp.error());
  // Only 206 will do; a 200 would mean the whole file instead of the requested part.
  if (resp->StatusCode != 206) return Fail(Errorf("status {}", resp->Status));
  auto body = network::ReadAll(*resp->Body);
  // Closed before either result is examined, so a failed read does not leave the body open. A read
  // error takes precedence over a close error.
  Status closed = resp->Body->Close();
  if (!body) return Fail(body.error());
  if (!closed) return Fail(closed.error());
  // Must come before the copy: it keeps the write inside this range's part of `out`, which other
  // threads are filling at the same time.
  if (static_cast<int64_t>(body->size()) != end - start + 1) return Fail(Errorf("got {} bytes", body->size()));
  std::memcpy(out + start, body->data(), body->size());
  return Ok();
}

// The servers, proxies and file are created once for the suite and shared through static pointers,
// as the suite hooks are static too. Tests should treat them as read-only.
class FTPDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing::TempDir();
    // The fixed seed gives the same bytes on each run, and pseudo-random content makes a swapped
    // or shifted range change the digest.
    std::mt19937_64 rng(42);
    content_ = new std::string(kFTPFileSize, '\0');
    for (auto& c : *content_) c = static_cast<char>(rng());
    root_->Write("big.bin", *content_);
    py_ = new testing::PyFTPServer(kPyHost, root_->path(), "alice", "wonder land");
    vs_ = new testing::VsftpdServer(kVsHost, root_->path());
    tinyproxy_ = new testing::TinyproxyServer({}, {}, "127.0.0.63");
    socks_ = new testing::MicrosocksServer({}, {}, "127.0.0.64");
  }
  static void TearDownTestSuite() {
    // Proxies go first, then the servers, and only then the folder that the servers are serving
    // from.
    delete socks_;
    delete tinyproxy_;
    delete vs_;
    delete py_;
    delete root_;
    delete content_;
  }

  static testing::TempDir* root_;
  static std::string* content_;
  static testing::PyFTPServer* py_;
  static testing::VsftpdServer* vs_;
  static testing::TinyproxyServer* tinyproxy_;
  static testing::MicrosocksServer* socks_;
};

testing::TempDir* FTPDownloadTest::root_ = nullptr;
std::string* FTPDownloadTest::content_ = nullptr;
testing::PyFTPServer* FTPDownloadTest::py_ = nullptr;
testing::VsftpdServer* FTPDownloadTest::vs_ = nullptr;
testing::TinyproxyServer* FTPDownloadTest::tinyproxy_ = nullptr;
testing::MicrosocksServer* FTPDownloadTest::socks_ = nullptr;

TEST_F(FTPDownloadTest, ProbeAndSixteenRangesReassembleTheFile) {
  // These are fatal checks, so a server or proxy that did not start ends the test here instead of
  // failing every case below.
  ASSERT_GT(py_->port(), 0);
  ASSERT_GT(vs_->port(), 0) << vs_->LogText();
  ASSERT_TRUE(tinyproxy_->ok());
  ASSERT_TRUE(socks_->ok());
  const std::string want = sha256(*content_);
  enum Server { kPy, kVs };
  struct Case {
    std::string name;
    Server server;
    bool passive;
    config::ProxyType proxy;
    // Pasted directly before the host, so it carries its own "@" and percent-escapes; the cfg_
    // fields hold the same credentials unescaped.
    std::string user_info;  // in the URL
    std::string cfg_user, cfg_password;
  } cases[] = {
      {"pyftpdlib passive, anonymous", kPy, true, config::ProxyType::kNone, "", "", ""},
      {"pyftpdlib active, task user", kPy, false, config::ProxyType::kNone, "", "alice", "wonder land"},
      {"pyftpdlib via HTTP proxy, URL user", kPy, true, config::ProxyType::kHTTP, "alice:wonder%20land@", "", ""},
      {"pyftpdlib via SOCKS5 proxy", kPy, true, config::ProxyType::kSOCKS5, "", "", ""},
      {"vsftpd passive", kVs, true, config::ProxyType::kNone, "", "", ""},
      {"vsftpd active", kVs, false, config::ProxyType::kNone, "", "", ""},
      {"vsftpd via HTTP proxy", kVs, true, config::ProxyType::kHTTP, "", "", ""},
      {"vsftpd via SOCKS5 proxy", kVs, true, config::ProxyType::kSOCKS5, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* host = c.server == kPy ? kPyHost : kVsHost;
    int port = c.server == kPy ? py_->port() : vs_->port();
    std::string url = fmt::format("ftp://{}{}:{}/big.bin", c.user_info, host, port);
    config::DownloadConfig cfg = config::DefaultConfig();
    cfg.FTPPassiveMode = c.passive;
    cfg.FTPUsername = c.cfg_user;
    cfg.FTPPassword = c.cfg_password;
    cfg.ProxyType = c.proxy;
    if (c.proxy == config::ProxyType::kHTTP) {
      cfg.ProxyAddress = tinyproxy_->ip();
      cfg.ProxyPort = tinyproxy_->port();
    } else if (c.proxy == config::ProxyType::kSOCKS5) {
      cfg.ProxyAddress = socks_->ip();
      cfg.ProxyPort = socks_->port();
    }

    auto meta = ProbeOnly(url, &cfg);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_EQ(meta->ContentLength, static_cast<int64_t>(kFTPFileSize));
    EXPECT_TRUE(meta->Resumable);
    EXPECT_EQ(meta->FileName, "big.bin");
    // Through a proxy the client connects to the proxy, so its address is the one reported, not
    // the FTP server's.
    EXPECT_EQ(meta->ResolvedIP, c.proxy == config::ProxyType::kNone ? std::string(host) : cfg.ProxyAddress);

    // One client serves all sixteen workers at once, so the case also covers concurrent use of a
    // single client.
    auto client = network::NewClientWithExcludedIPs(cfg, {});
    // Sized in full before the threads start, so data() stays valid and the workers write to
    // disjoint parts without a lock.
    std::string assembled(kFTPFileSize, '\0');
    std::vector<Status> results(kRanges);
    std::vector<std::thread> workers;
    const int64_t step = static_cast<int64_t>(kFTPFileSize) / kRanges;
    for (int i = 0; i < kRanges; ++i) {
      int64_t start = i * step;
      // The last range takes the remainder. 3158073 / 16 gives a step of 197379, which covers
      // 3158064 bytes, so the final range holds 197388 bytes, nine more than the rest.
      int64_t end = i == kRanges - 1 ? static_cast<int64_t>(kFTPFileSize) - 1 : start + step - 1;
      // The index and bounds are copied because they change or go out of scope with each
      // iteration. Everything else is captured by reference and outlives the join.
      workers.emplace_back([&, i, start, end] { results[i] = readRange(*client, url, start, end, assembled.data()); });
    }
    // Both `results` and `assembled` may be read only after every worker has finished.
    for (auto& w : workers) w.join();
    // The streamed text, including error(), is evaluated only when the expectation fails.
    for (int i = 0; i < kRanges; ++i) EXPECT_TRUE(results[i]) << "range " << i << ": " << results[i].error().Message();
    EXPECT_EQ(sha256(assembled), want);
  }
}

}  // namespace
}  // namespace qorv::downloader
