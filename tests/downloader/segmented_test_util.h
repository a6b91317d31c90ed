#pragma once
// Shared pieces of the download-run tests: random test files and their
// SHA-256, the test size scale (smaller under sanitizers), a ranged file
// answerer for RawHTTPServer with fault hooks, and an nginx that listens on
// several loopback addresses with one port, a rate limit per address,
// optional TLS and a forced-gzip location.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "downloader/download_task.h"
#include "downloader/test_sizes.h"
#include "support/raw_http_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::downloader::testutil {

using ::qorv::testing::RawHTTPServer;

// The acceptance sizes run in the plain build; sanitizer builds (ten times
// slower and on a loaded machine) run a tenth. QORV_TEST_SIZE_SCALE
// overrides it (a divisor, 1 = full size).
inline int64_t SizeDivisor() {
  if (const char* env = std::getenv("QORV_TEST_SIZE_SCALE")) {
    long v = std::strtol(env, nullptr, 10);
    if (v >= 1) return v;
  }
#if defined(QORV_ASAN) || defined(QORV_TSAN)
  return 10;
#else
  return 1;
#endif
}
inline int64_t Scaled(int64_t bytes) { return bytes / SizeDivisor(); }

inline std::string RandomBytes(int64_t n, uint64_t seed) {
  std::string out(static_cast<size_t>(n), '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&out[i], &x, 8);
  }
  for (; i < out.size(); ++i) out[i] = static_cast<char>(x >> (8 * (i % 8)));
  return out;
}

// Writes `n` pseudo-random bytes to `path` in blocks (large files are never
// held in memory whole).
inline void WriteRandomFile(const std::string& path, int64_t n, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  constexpr int64_t kBlock = 4 * kMiB;
  for (int64_t done = 0, b = 0; done < n; done += kBlock, ++b) {
    std::string block = RandomBytes(std::min(kBlock, n - done), seed + static_cast<uint64_t>(b));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

inline std::string Sha256File(const std::string& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The invariants every finished run must keep: the confirmed bytes are the
// file's size and no chunk counts more than its length.
inline void ExpectConsistentChunks(const TaskPtr& task) {
  int64_t sum = 0;
  for (const auto& c : task->Chunks) {
    ASSERT_TRUE(c);
    EXPECT_LE(c->DownloadedBytes(), c->End() - c->Start + 1) << "chunk " << c->ID;
    EXPECT_GE(c->DownloadedBytes(), 0) << "chunk " << c->ID;
    sum += c->DownloadedBytes();
  }
  EXPECT_EQ(sum, task->Downloaded.load());
}

// Parsed request head of RawHTTPServer.
struct HTTPRequestHead {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  int64_t range_start = -1, range_end = -1;
};

inline HTTPRequestHead ParseHead(const std::string& head) {
  HTTPRequestHead r;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  std::istringstream first(line);
  first >> r.method >> r.target;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
  }
  if (auto it = r.headers.find("range"); it != r.headers.end()) {
    long long a = -1, b = -1;
    if (std::sscanf(it->second.c_str(), "bytes=%lld-%lld", &a, &b) == 2) {
      r.range_start = a;
      r.range_end = b;
    }
  }
  return r;
}

// Serves `data` with byte ranges through RawHTTPServer; `fault` may replace
// the answer of any request (nullopt: the normal answer).
class RangeFileServer {
 public:
  using Fault = std::function<std::optional<RawHTTPServer::Reply>(const HTTPRequestHead&, int serial)>;

  explicit RangeFileServer(std::string data, std::string etag = "\"v1\"", Fault fault = nullptr,
                           std::string ip = "127.0.0.1")
      : data_(std::move(data)), etag_(std::move(etag)), fault_(std::move(fault)),
        server_([this](const std::string& head) { return answer(head); }, std::move(ip)) {}

  std::string URL() const { return server_.URL("/file.bin"); }
  int Requests() const { return requests_.load(); }
  // The request heads received so far, in order, and the connections taken.
  std::vector<HTTPRequestHead> Heads() const {
    std::vector<HTTPRequestHead> out;
    for (const auto& raw : server_.Requests()) out.push_back(ParseHead(raw));
    return out;
  }
  int Connections() const { return server_.Connections(); }
  const std::string& Data() const { return data_; }
  void SetETag(std::string etag) {
    std::lock_guard lock(mu_);
    etag_ = std::move(etag);
  }
  // The ranged answer for a request (fault hooks build on it).
  RawHTTPServer::Reply Normal(const HTTPRequestHead& req) const {
    std::string etag;
    {
      std::lock_guard lock(mu_);
      etag = etag_;
    }
    const int64_t size = static_cast<int64_t>(data_.size());
    if (req.range_start < 0) {
      return {RawHTTPServer::Response("200 OK", {"ETag: " + etag, "Accept-Ranges: bytes"}, data_), false, true};
    }
    const int64_t end = std::min(req.range_end, size - 1);
    std::string body = data_.substr(static_cast<size_t>(req.range_start), static_cast<size_t>(end - req.range_start + 1));
    return {RawHTTPServer::Response("206 Partial Content",
                                    {"ETag: " + etag, "Content-Range: bytes " + std::to_string(req.range_start) + "-" +
                                                          std::to_string(end) + "/" + std::to_string(size)},
                                    body),
            false, true};
  }

 private:
  RawHTTPServer::Reply answer(const std::string& head) {
    HTTPRequestHead req = ParseHead(head);
    int serial = requests_.fetch_add(1);
    if (fault_) {
      if (auto r = fault_(req, serial)) return *r;
    }
    return Normal(req);
  }

  const std::string data_;
  mutable std::mutex mu_;
  std::string etag_;  // guarded by mu_
  Fault fault_;
  std::atomic<int> requests_{0};
  RawHTTPServer server_;  // last: stopped first
};

// nginx on one port over several loopback addresses, each with its own
// limit_rate, optionally over TLS, serving `root`. The access log records
// the local address, the status, the body bytes sent and the Range.
class MultiNginx {
 public:
  struct Listen {
    std::string ip;
    std::string limit_rate;  // "" for none
  };
  struct Options {
    std::vector<Listen> listens{{"127.0.0.1", ""}};
    bool tls = false;
    std::string listen_params;  // extra parameters of every listen ("sndbuf=64k")
  };
  struct LogLine {
    std::string server_addr;
    int status = 0;
    int64_t bytes_sent = 0;
    std::string range;
    std::string uri;
  };

  MultiNginx(std::string root, Options options) : options_(std::move(options)) {
    if (!::qorv::testing::HaveProgram("nginx") && !::qorv::testing::HaveProgram("/usr/sbin/nginx")) {
      ADD_FAILURE() << "nginx is not installed";
      return;
    }
    const std::string& p = prefix_.path();
    if (options_.tls) {
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + p +
                        "/key.pem -out " + p + "/cert.pem >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl could not make a certificate";
    }
    port_ = ::qorv::testing::FreePort(options_.listens.front().ip);
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << p << "/nginx.pid;\nerror_log " << p << "/error.log warn;\n"
         << "events { worker_connections 4096; }\nhttp {\n"
         << "  log_format seg '$server_addr $status $body_bytes_sent \"$http_range\" $request_uri';\n"
         << "  access_log " << p << "/access.log seg;\n"
         << "  client_body_temp_path " << p << "/client_temp;\n  proxy_temp_path " << p << "/proxy_temp;\n"
         << "  fastcgi_temp_path " << p << "/fastcgi_temp;\n  uwsgi_temp_path " << p << "/uwsgi_temp;\n"
         << "  scgi_temp_path " << p << "/scgi_temp;\n  default_type application/octet-stream;\n"
         << "  sendfile on;\n  keepalive_requests 100000;\n  keepalive_timeout 75s;\n"
         << "  server {\n";
    for (const auto& l : options_.listens) {
      conf << "    listen " << l.ip << ":" << port_ << (options_.tls ? " ssl" : "") << " "
           << options_.listen_params << ";\n";
    }
    if (options_.tls) {
      conf << "    ssl_certificate " << p << "/cert.pem;\n    ssl_certificate_key " << p << "/key.pem;\n";
    }
    conf << "    root " << root << ";\n";
    for (const auto& l : options_.listens) {
      if (!l.limit_rate.empty()) {
        conf << "    if ($server_addr = " << l.ip << ") { set $limit_rate " << l.limit_rate << "; }\n";
      }
    }
    // A body the server compresses whatever the request asked for.
    conf << "    location ~ \\.gz$ { add_header Content-Encoding gzip; }\n";
    conf << "  }\n}\n";
    prefix_.Write("nginx.conf", conf.str());
    std::string bin = ::qorv::testing::HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
    proc_ = ::qorv::testing::Subprocess({bin, "-p", p, "-c", prefix_.File("nginx.conf")}, prefix_.File("stderr.log"));
    for (const auto& l : options_.listens) {
      if (!::qorv::testing::WaitForPort(l.ip, port_)) {
        ADD_FAILURE() << "nginx did not start: " << prefix_.Read("stderr.log") << prefix_.Read("error.log");
        return;
      }
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string URL(const std::string& path, const std::string& host = "") const {
    return std::string(options_.tls ? "https" : "http") + "://" + (host.empty() ? options_.listens.front().ip : host) +
           ":" + std::to_string(port_) + path;
  }
  std::vector<LogLine> AccessLog() const {
    std::vector<LogLine> out;
    std::ifstream in(prefix_.File("access.log"));
    std::string line;
    while (std::getline(in, line)) {
      LogLine l;
      std::istringstream s(line);
      s >> l.server_addr >> l.status >> l.bytes_sent;
      std::string rest;
      std::getline(s, rest);
      auto q1 = rest.find('"'), q2 = rest.find('"', q1 + 1);
      if (q1 != std::string::npos && q2 != std::string::npos) {
        l.range = rest.substr(q1 + 1, q2 - q1 - 1);
        if (l.range == "-") l.range.clear();
        l.uri = rest.substr(q2 + 2);
      }
      out.push_back(l);
    }
    return out;
  }
  int64_t BytesSent() const {
    int64_t n = 0;
    for (const auto& l : AccessLog()) n += l.bytes_sent;
    return n;
  }

 private:
  Options options_;
  ::qorv::testing::TempDir prefix_;
  ::qorv::testing::Subprocess proc_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace qorv::downloader::testutil
