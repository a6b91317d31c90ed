// Web seeds end to end with no peers at all: our engine downloads a task
// from two local range servers through its loopback gateway. nginx is the
// honest mirror; a scripted fixture misbehaves (503s, a 200 that ignores
// Range, bodies that break off, redirects, or corrupt bytes), and the task
// still completes with every file's SHA-256 right. In strict SOCKS5 mode
// libtorrent gets the sources itself and reaches them through microsocks.

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libtorrent/settings_pack.hpp>
#include <openssl/sha.h>

#include "engine_rig.h"
#include "support/nginx_server.h"
#include "support/raw_http_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::torrent {
namespace {

using testing::EngineRun;
using testing::TaskRig;
using testing::TorrentRecipe;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

// Returns the 32 raw digest bytes, not hex. The results are only compared with each other, so a
// mismatch prints two short strings instead of megabytes of file content.
std::string sha256(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof(d));
}

// A file that cannot be opened reads as an empty string. The fixture mirror turns that into a 404,
// and in expectFilesMatch it shows up as a digest mismatch.
std::string webSeedFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The leading line break ties the name to the start of a header line, so "Range" is not found
// inside "Content-Range". The 4 skips that break and the ": ", so for "Range" the value starts 5 +
// 4 = 9 characters after the match. The name is case-sensitive, and a missing header gives an
// empty string.
std::string headerOf(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// With 1 MiB pieces, a.bin ends 12345 bytes into its fifth piece, so its end does not fall on a
// piece boundary.
TorrentRecipe recipe() {
  TorrentRecipe r;
  r.flavor = testing::Flavor::kV1;
  // a.bin and b.bin go in parallel segments, c.bin (below 2 MiB) whole.
  r.files = {{"a.bin", 4 * kMiB + 12345}, {"sub/b.bin", 2 * kMiB}, {"c.bin", kMiB + kMiB / 2}};
  r.piece_length = static_cast<int>(kMiB);
  return r;
}

// The scripted mirror: answers GETs from the content folder, with the
// fault `fault(n)` picks for its n-th request.
enum class Fault { kNone, k503, kIgnoreRange, kShortBody, kRedirect, kCorrupt };

class FixtureMirror {
 public:
  FixtureMirror(std::string ip, std::function<Fault(int)> fault)
      : fault_(std::move(fault)), server_([this](const std::string& h) { return answer(h); }, std::move(ip)) {}
  std::string URL() const { return server_.URL("/"); }
  // Separate from the constructor because of a cycle: the recipe needs this mirror's URL before
  // the rig exists, and the content folder is known only once the rig does. It must run before the
  // engine starts, as requests are resolved against root_.
  void SetRoot(std::string root, std::string redirect_base) {
    std::lock_guard lock(mu_);
    root_ = std::move(root);
    redirect_base_ = std::move(redirect_base);
  }
  // Holds the fault picked for each request, including requests that were then answered with 404,
  // so its size is the number of requests, not of successful replies.
  std::vector<Fault> Served() const {
    std::lock_guard lock(mu_);
    return served_;
  }

 private:
  qorv::testing::RawHTTPServer::Reply answer(const std::string& head) {
    using qorv::testing::RawHTTPServer;
    // Skips the four characters of "GET " and stops at the next space: "GET /content/a.bin
    // HTTP/1.1" gives "/content/a.bin".
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    std::string root, redirect;
    Fault f;
    {
      std::lock_guard lock(mu_);
      root = root_;
      redirect = redirect_base_;
      // The count is taken before the push, so the first request is number 0. The function runs
      // with mu_ held and must not call Served() or SetRoot(), which would lock the same mutex
      // again.
      f = fault_(static_cast<int>(served_.size()));
      served_.push_back(f);
    }
    const std::string file = webSeedFileBytes(root + path);
    // Both ends are inclusive and start out as the whole file, so sscanf changes only what the
    // header gives. For a 1000-byte file, no header leaves 0-999, and "bytes=5-" sets only the
    // start and leaves 5-999.
    long long a = 0, b = static_cast<long long>(file.size()) - 1;
    std::sscanf(headerOf(head, "Range").c_str(), "bytes=%lld-%lld", &a, &b);
    // Comes before the switch, so a missing file or a range past the end gets a 404 whatever fault
    // was picked.
    if (file.empty() || b >= static_cast<long long>(file.size())) return {RawHTTPServer::Response("404 Not Found", {}, ""), false, true};
    std::string part = file.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
    const std::string cr = fmt::format("Content-Range: bytes {}-{}/{}", a, b, file.size());
    switch (f) {
      case Fault::k503:
        return {RawHTTPServer::Response("503 Service Unavailable", {}, "busy"), false, true};
      case Fault::kIgnoreRange:
        return {RawHTTPServer::Response("200 OK", {}, file), false, true};
      case Fault::kShortBody: {
        std::string bytes = RawHTTPServer::Response("206 Partial Content", {cr}, part);
        // Cuts from the end, so the headers stay whole and half the body is lost: a 1 MiB part
        // arrives 524288 bytes short of its Content-Range. A one-byte part loses nothing, since 1
        // / 2 is 0.
        return {bytes.substr(0, bytes.size() - part.size() / 2), false, false};
      }
      case Fault::kRedirect:
        // The path's leading slash is dropped because the redirect base, nginx's URL for "/",
        // already ends in one.
        return {RawHTTPServer::Response("302 Found", {"Location: " + redirect + path.substr(1)}, ""), false, true};
      case Fault::kCorrupt:
        // XOR with a nonzero value changes every byte but not the length, so the reply is a
        // well-formed 206 and only hashing the data can reveal the damage.
        for (char& c : part) c = static_cast<char>(c ^ 0x5a);
        [[fallthrough]];
      case Fault::kNone:
        break;
    }
    return {RawHTTPServer::Response("206 Partial Content", {cr}, part), false, true};
  }

  std::function<Fault(int)> fault_;
  mutable std::mutex mu_;
  std::string root_, redirect_base_;  // guarded by mu_
  std::vector<Fault> served_;         // guarded by mu_
  // Declared last so that it is built after, and destroyed before, the mutex and the state its
  // handler reaches through the captured this.
  qorv::testing::RawHTTPServer server_;
};

struct Mirrors {
  qorv::testing::TempDir www;
  qorv::testing::NginxServer nginx;
  FixtureMirror fixture;
  Mirrors(std::function<Fault(int)> fault)
      : nginx(www.path(), qorv::testing::NginxOptions{"127.0.0.21"}), fixture("127.0.0.22", std::move(fault)) {}
  // Serves the rig's content from both mirrors.
  void Serve(const TaskRig& rig) {
    // The link makes nginx offer the files under /content, the same path the fixture finds below
    // save_dir, so a redirect from one mirror to the other keeps its path.
    fs::create_directory_symlink(rig.torrent().save_dir + "/content", www.path() + "/content");
    fixture.SetRoot(rig.torrent().save_dir, nginx.URL("/"));
  }
  // Ranges nginx served of exactly one segment.
  int SegmentsFromNginx() const {
    int n = 0;
    for (const auto& l : nginx.AccessLog()) {
      long long a = 0, b = -1;
      // Both numbers must parse and the length must match exactly. "bytes=1048576-2097151" counts,
      // as 2097151 - 1048576 + 1 is 1 MiB, while c.bin fetched whole is 1.5 MiB and does not.
      if (std::sscanf(l.range.c_str(), "bytes=%lld-%lld", &a, &b) == 2 && b - a + 1 == kMiB) ++n;
    }
    return n;
  }
};

LibtorrentEngineConfig twoSources() {
  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  cfg.MaxWebSeedConnectionsPerTask = 2;
  return cfg;
}

LibtorrentEngineOptions fastRetries(const TaskRig& rig) {
  LibtorrentEngineOptions o = testing::EngineOptionsFor(rig);
  // Shortens libtorrent's own wait before it tries a failed web seed again to one second, so that
  // repeated faults do not use up the time the test waits for completion.
  o.tweak_settings = [](lt::settings_pack& p) { p.set_int(lt::settings_pack::urlseed_wait_retry, 1); };
  return o;
}

// Takes each file's expected bytes from the rig's contiguous content by the torrent's own offsets,
// and relies on FinalPath using the same file index. The tests call it after Stop(), when the
// engine has finished with the files.
void expectFilesMatch(TaskRig& rig) {
  const lt::file_storage& files = rig.info().orig_files();
  for (lt::file_index_t i : files.file_range()) {
    const std::string want = rig.Bytes().substr(static_cast<size_t>(files.file_offset(i)), static_cast<size_t>(files.file_size(i)));
    EXPECT_EQ(sha256(webSeedFileBytes(rig.FinalPath(static_cast<int>(i)))), sha256(want)) << files.file_path(i);
  }
}

TEST(WebSeedEngineTest, DownloadsFromTwoMirrorsThroughFaultsWithoutPeers) {
  // The fixture mirror answers every request with one fault; nginx takes
  // over what it fails (or, for the redirect, what it points at).
  const Fault faults[] = {Fault::k503, Fault::kIgnoreRange, Fault::kShortBody, Fault::kRedirect};
  for (Fault fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    Mirrors m([fault](int) { return fault; });
    ASSERT_TRUE(m.nginx.ok());
    TorrentRecipe r = recipe();
    r.web_seeds = {m.fixture.URL(), m.nginx.URL("/")};
    // A new rig for each fault starts with nothing downloaded, so one round's data cannot complete
    // the next.
    TaskRig rig(r);
    m.Serve(rig);
    {
      EngineRun run(rig, twoSources(), fastRetries(rig));
      ASSERT_TRUE(run.ok());
      ASSERT_TRUE(testing::WaitForTorrent(run.torrent(), testing::Finished)) << testing::Describe(run.torrent());
      EXPECT_EQ(run.torrent().Stats().ActivePeers, 0);
      ASSERT_TRUE(run.Stop());
    }
    expectFilesMatch(rig);
    // Without a request to the fixture the fault would never have been exercised, and nginx alone
    // could have made the round pass.
    EXPECT_FALSE(m.fixture.Served().empty());
    EXPECT_GT(m.SegmentsFromNginx(), 0) << "no parallel 1 MiB segment reached nginx";
  }
}

TEST(WebSeedEngineTest, ACorruptMirrorIsStruckAndTheGoodOneFinishes) {
  Mirrors m([](int) { return Fault::kCorrupt; });
  ASSERT_TRUE(m.nginx.ok());
  TorrentRecipe r = recipe();
  r.web_seeds = {m.fixture.URL(), m.nginx.URL("/")};
  TaskRig rig(r);
  m.Serve(rig);
  {
    EngineRun run(rig, twoSources(), fastRetries(rig));
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(testing::WaitForTorrent(run.torrent(), testing::Finished)) << testing::Describe(run.torrent());
    // The cast is to a reference, so another torrent type would throw std::bad_cast instead of
    // giving null. The pool is read while the run is still alive.
    auto pool = dynamic_cast<LibtorrentTorrent&>(run.torrent()).webSeedPool();
    ASSERT_NE(pool, nullptr);
    // Indexes follow the order of web_seeds: 0 is the corrupt fixture, 1 is nginx. The comparison
    // demands at least one strike for the fixture but does not require nginx to have none.
    EXPECT_GT(pool->Strikes(0), pool->Strikes(1));
    ASSERT_TRUE(run.Stop());
  }
  expectFilesMatch(rig);
}

TEST(WebSeedEngineTest, StrictProxyModeGivesLibtorrentTheSourcesThroughTheProxy) {
  if (!qorv::testing::HaveProgram("microsocks")) GTEST_SKIP() << "microsocks missing";
  Mirrors m([](int) { return Fault::kNone; });
  ASSERT_TRUE(m.nginx.ok());
  TorrentRecipe r = recipe();
  // nginx comes first here, unlike in the other tests: with a limit of one connection only the
  // first source is handed over, and the fixture must stay unused.
  r.web_seeds = {m.nginx.URL("/"), m.fixture.URL()};
  TaskRig rig(r);
  m.Serve(rig);
  const std::string proxy_ip = "127.0.0.23";
  const int proxy_port = qorv::testing::FreePort(proxy_ip);
  qorv::testing::Subprocess proxy({"microsocks", "-i", proxy_ip, "-p", std::to_string(proxy_port), "-b", proxy_ip},
                                  rig.metainfo_dir() + "/microsocks.log");
  // The engine has no other route to the sources, so the proxy must be listening before the run
  // starts.
  ASSERT_TRUE(qorv::testing::WaitForPort(proxy_ip, proxy_port));
  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  // User and password are empty because microsocks is started without credentials.
  cfg.Proxy = SOCKS5ProxyConfig{proxy_ip, proxy_port, "", ""};
  cfg.MaxWebSeedConnectionsPerTask = 1;
  {
    EngineRun run(rig, cfg, fastRetries(rig));
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(testing::WaitForTorrent(run.torrent(), testing::Finished)) << testing::Describe(run.torrent());
    std::vector<std::string> seeds;
    for (const auto& s : testing::HandleOf(run.torrent()).url_seeds()) seeds.push_back(s);
    EXPECT_EQ(seeds, std::vector<std::string>{m.nginx.URL("/")}) << "one source, as the limit allows";
    // The details show the source libtorrent was given.
    EngineDetails d = run.torrent().Details(0, 0);
    EXPECT_EQ(d.WebSeedCount, 1);
    EXPECT_EQ(std::vector<std::string>(d.WebSeedURLs.begin(), d.WebSeedURLs.end()),
              std::vector<std::string>{m.nginx.URL("/")});
    ASSERT_TRUE(run.Stop());
  }
  expectFilesMatch(rig);
  // The proxy is stopped first, so its log is no longer being written when it is read.
  proxy.Stop();
  const std::string lines = webSeedFileBytes(rig.metainfo_dir() + "/microsocks.log");
  EXPECT_NE(lines.find(fmt::format("connected to 127.0.0.21:{}", m.nginx.port())), std::string::npos) << lines;
  // Together with the log line above, this shows that the download came from nginx through the
  // proxy and that the second source was not contacted.
  EXPECT_TRUE(m.fixture.Served().empty());
}

}  // namespace
}  // namespace qorv::torrent
