/*
 * Runs qorv as a child process against a private folder tree and offers a libtorrent session to
 * download from. The QorvCLI constructor lays out the folders, picks the ports and writes the
 * settings file, which must be in place before Start launches the program. Start returns once the
 * RPC port accepts connections; Result, Status and WaitStatus then all go through Call, which adds
 * the token. Folders and settings outlive Stop and Kill, so a later Start picks up the state the
 * previous run left behind.
 */
#include "cli_bt_rig.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "config/app_settings.h"
#include "rpc_client.h"
#include "support/offline_bt_settings.h"
#include "qorv_paths/QORV_BINARY.h"

namespace qorv::app::testing {

using namespace std::chrono_literals;

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL, hence
  // the extra byte: 4 input bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts it off.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string MagnetLink(const torrent::testing::GeneratedTorrent& t, const std::string& name) {
  std::string link = "magnet:?";
  if (!t.info_hash_v1.empty()) link += "xt=urn:btih:" + t.info_hash_v1 + "&";
  if (!t.info_hash_v2.empty()) link += "xt=urn:btmh:1220" + t.info_hash_v2 + "&";
  return link + "dn=" + name;
}

std::vector<std::string> TrackerHashes(const torrent::testing::GeneratedTorrent& t) {
  std::vector<std::string> out;
  if (!t.info_hash_v1.empty()) out.push_back(t.info_hash_v1);
  // 40 hex digits are the first 20 bytes. A hybrid torrent therefore gives two entries, v1 first.
  if (!t.info_hash_v2.empty()) out.push_back(t.info_hash_v2.substr(0, 40));
  return out;
}

std::string ShownInfoHash(const torrent::testing::GeneratedTorrent& t) {
  return t.info_hash_v1.empty() ? t.info_hash_v2 : t.info_hash_v1;
}

std::string Text(const Json& j, const std::string& key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

QorvCLI::QorvCLI(std::string global_tracker) {
  config_ = dir_.path() + "/config";
  runtime_ = dir_.path() + "/run";
  downloads_ = dir_.path() + "/downloads";
  EXPECT_TRUE(MakeDirs(config_ + "/Qorv"));
  // The chmod below makes the mode exactly 0700, whatever the umask left of it here.
  EXPECT_TRUE(MakeDirs(runtime_, 0700));
  ::chmod(runtime_.c_str(), 0700);
  EXPECT_TRUE(MakeDirs(downloads_));
  rpc_port_ = qorv::testing::FreePort();
  bt_port_ = qorv::testing::FreePort(kEngineIP);
  writeSettings(global_tracker);
}

QorvCLI::~QorvCLI() {
  // The child ends before its log is read, so the lines it writes while shutting down are in the
  // dump too.
  if (proc_ && proc_->Running()) Stop();
  if (::testing::Test::HasFailure()) {
    const std::string log = Log();
    // Only the tail is printed: a log of 20000 bytes starts at offset 20000 - 16384 = 3616, a
    // shorter one at 0.
    std::cerr << "--- qorv's output (last 16 KiB) ---\n" << log.substr(log.size() > (16 << 10) ? log.size() - (16 << 10) : 0);
  }
}

void QorvCLI::writeSettings(const std::string& global_tracker) {
  config::AppSettings s = config::DefaultSettings();
  s.DefaultSavePath = downloads_;
  // The tests look for each file directly below downloads_, by its path in the torrent.
  s.EnableFileCategories = false;
  s.Aria2RPCEnabled = true;
  s.Aria2RPCListenIP = "127.0.0.1";
  s.Aria2RPCPort = rpc_port_;
  s.Aria2RPCToken = kRPCToken;
  s.Aria2AutoStart = true;
  config::BTSettings& bt = s.BT;
  qorv::testing::UseOfflineBTSettings(bt, downloads_, kEngineIP, bt_port_, global_tracker);
  // The tests wait for a finished task that is still active as a seeder.
  bt.SeedAfterDownload = true;
  bt.DefaultSeedRatio = 0;
  bt.DefaultSeedTimeSeconds = 0;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Start can run.
  std::ofstream(config_ + "/Qorv/qorv_settings.json") << config::ToJson(s).dump(2);
}

bool QorvCLI::Start() {
  // Each run gets its own file, counted from 1, so a restart keeps the log of the run that was
  // killed.
  const std::string log = dir_.File("run" + std::to_string(++runs_) + ".log");
  // emplace destroys the previous Subprocess before it makes the new one. The folders in the
  // environment all lie below dir_, which keeps the user's own settings out of reach.
  proc_.emplace(std::vector<std::string>{QORV_BINARY, "--cli"}, log,
                std::vector<std::string>{"HOME=" + dir_.path(), "XDG_CONFIG_HOME=" + config_,
                                         "XDG_DATA_HOME=" + dir_.path() + "/data",
                                         "XDG_CACHE_HOME=" + dir_.path() + "/cache", "XDG_RUNTIME_DIR=" + runtime_,
                                         "TMPDIR=" + dir_.path(),
                                         // Process-lifetime objects are not freed at exit by design.
                                         "ASAN_OPTIONS=detect_leaks=0"});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!proc_->Running()) return false;
    // The short wait lets the loop notice within about 100 ms that the program has exited, instead
    // of using up the 20 s.
    if (qorv::testing::WaitForPort("127.0.0.1", rpc_port_, 100ms)) return true;
  }
  return false;
}

void QorvCLI::Kill() {
  if (proc_) proc_->Stop(SIGKILL);
}

int QorvCLI::Stop() {
  if (!proc_) return 0;
  // One signal only: the program takes a second one as "end at once".
  if (proc_->Running()) ::kill(proc_->pid(), SIGTERM);
  // A clean shutdown gets 30 s; a process still running after that is killed below, and the status
  // shows it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (proc_->Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return proc_->Stop(SIGKILL, 0ms);  // the exit status once it has ended
}

// Joins the logs of all runs in order, so WaitLog also matches text from an earlier run.
std::string QorvCLI::Log() const {
  std::string out;
  for (int i = 1; i <= runs_; ++i) out += FileBytes(dir_.File("run" + std::to_string(i) + ".log"));
  return out;
}

Json QorvCLI::Call(const std::string& method, Json params) {
  auto reply = PostRPC(rpc_port_, RPCBody(method, kRPCToken, std::move(params)), 120s);
  return reply ? ReplyBody(*reply) : Json();
}

Json QorvCLI::Result(const std::string& method, Json params) {
  const Json body = Call(method, params);
  if (!body.is_object() || !body.contains("result")) {
    // This failure does not end the test; a caller that needs the value must check for null
    // itself.
    ADD_FAILURE() << method << " " << params.dump() << ": " << body.dump();
    return Json();
  }
  return body["result"];
}

Json QorvCLI::Status(const std::string& gid) {
  const Json body = Call("aria2.tellStatus", Json::array({gid}));
  return body.is_object() && body.contains("result") ? body["result"] : body;
}

// `done` is also called with error replies and null, so it has to accept both; `seen` gets real
// status records only.
Json QorvCLI::WaitStatus(const std::string& gid, const std::function<bool(const Json&)>& done,
                         std::chrono::milliseconds limit, const std::function<void(const Json&)>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Json last;
  for (;;) {
    last = Status(gid);
    const bool answered = last.is_object() && !last.contains("error");
    if (answered && seen) seen(last);
    if (done(last)) return last;
    // Checked after `done`, so even a limit of zero gives the state one look.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "tellStatus " << gid << " never reached the wanted state: " << last.dump();
      return last;
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool QorvCLI::WaitLog(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

Seeder::Seeder() : session_(kSeederIP) {}

lt::torrent_handle Seeder::Add(const torrent::testing::GeneratedTorrent& t, const std::string& tracker) {
  lt::torrent_handle h = torrent::testing::AddSeed(session_, t.info, t.save_dir);
  // With a tracker, the announce is forced so that the seeder is listed without waiting for the
  // next interval.
  if (!tracker.empty()) {
    h.add_tracker(lt::announce_entry(tracker));
    h.force_reannounce();
  }
  return h;
}

void Seeder::Throttle(int bytes_per_second) {
  // libtorrent exempts loopback peers from its limits through its local
  // peer class; every address in the global class alone lets the cap hold.
  lt::ip_filter classes;
  // The filter's value is a bit mask of peer classes; this one sets the global class's bit alone
  // for the whole IPv4 range.
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                   1u << static_cast<uint32_t>(lt::session::global_peer_class_id));
  session_.session().set_peer_class_filter(classes);
  lt::settings_pack s;
  s.set_int(lt::settings_pack::upload_rate_limit, bytes_per_second);
  session_.session().apply_settings(std::move(s));
}

int64_t Seeder::Uploaded(const lt::torrent_handle& h) { return h.status().total_payload_upload; }

}  // namespace qorv::app::testing
