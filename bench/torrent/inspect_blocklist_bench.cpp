// What a large IP blocklist costs a magnet inspection: fresh inspector
// clients (one per inspection, as the metadata service makes them) fetch
// one torrent's metadata from a stock libtorrent seeder on 127.0.0.2,
// alternately without a blocklist and with one of 1,000,000 ranges (none
// of them covering the seeder), loaded once beforehand as the manager does.
// Prints the median wall time of each and the difference. The list's
// filter is built once per snapshot, and inspections of the same settings
// share one warm inspector session, so the list is copied into a session
// once rather than once per inspection. (A warm session connects to "x.pe"
// peers on libtorrent's once-a-second connect pass, so both medians carry
// up to a second of that wait.)
//
//   inspect_blocklist_bench [--runs N] [--ranges N]
//
// Not a unit test: run it by hand on a quiet machine.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "support/temp_dir.h"
#include "torrent/engine/libtorrent_inspector_client.h"
#include "torrent/peers/ip_blocklist.h"
#include "torrent/support/torrent_maker.h"

using namespace qorv;
using namespace qorv::torrent;
using SteadyClock = std::chrono::steady_clock;
namespace tt = qorv::torrent::testing;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `n` disjoint /32-sized-to-/24 IPv4 ranges spread over 1.0.0.0-99.255.255.255,
// far from 127/8.
std::string blocklistText(int n) {
  std::mt19937 rng(7);
  std::string out;
  out.reserve(static_cast<size_t>(n) * 32);
  const uint32_t base = 1u << 24, span = 99u << 24;
  const uint32_t step = span / static_cast<uint32_t>(n);
  for (int i = 0; i < n; ++i) {
    const uint32_t first = base + static_cast<uint32_t>(i) * step + rng() % (step / 2);
    const uint32_t last = first + rng() % (step / 4);
    auto ip = [](uint32_t a) { return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); };
    out += fmt::format("r{}:{}-{}\n", i, ip(first), ip(last));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  int ranges = 1'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--ranges") ranges = std::max(1, std::atoi(argv[i + 1]));
  }
  qorv::testing::TempDir dir;
  tt::TorrentRecipe recipe;
  recipe.flavor = tt::Flavor::kHybrid;
  recipe.files = {{"a.bin", 1 << 20}, {"b.bin", 300000}};
  auto t = tt::MakeTorrent(recipe, dir.path());

  lt::settings_pack sp;
  sp.set_str(lt::settings_pack::listen_interfaces, "127.0.0.2:0");
  sp.set_str(lt::settings_pack::outgoing_interfaces, "127.0.0.2");
  for (auto name : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd, lt::settings_pack::enable_upnp,
                    lt::settings_pack::enable_natpmp, lt::settings_pack::enable_outgoing_utp,
                    lt::settings_pack::enable_incoming_utp}) {
    sp.set_bool(name, false);
  }
  sp.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  lt::session seeder(sp);
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(*t.info);
  atp.save_path = t.save_dir;
  atp.flags |= lt::torrent_flags::seed_mode;
  seeder.add_torrent(atp);
  const int port = seeder.listen_port();
  const std::string magnet = fmt::format("magnet:?xt=urn:btih:{}&xt=urn:btmh:1220{}&x.pe=127.0.0.2:{}",
                                         t.info_hash_v1, t.info_hash_v2, port);

  const std::string list_path = dir.path() + "/blocklist.txt";
  std::ofstream(list_path) << blocklistText(ranges);
  auto prepared = PrepareIPBlocklist(list_path);
  if (!prepared) {
    std::fprintf(stderr, "blocklist: %s\n", prepared.error().Message().c_str());
    return 1;
  }
  auto list = std::make_shared<IPBlocklist>();
  list->Replace(*prepared);
  // The download engine builds the snapshot's filter as soon as the list
  // is installed; here the first inspection with it would.
  const auto built_at = SteadyClock::now();
  (void)list->Current()->EngineFilter();
  const double build_s = std::chrono::duration<double>(SteadyClock::now() - built_at).count();

  auto inspect = [&](bool with_list) -> double {
    LibtorrentInspectorConfig cfg;
    cfg.ListenIP = "127.0.0.9";
    cfg.NoDHT = true;
    cfg.DisablePEX = true;
    cfg.DisableUTP = true;
    if (with_list) cfg.IPBlocklist = list;
    const auto start = SteadyClock::now();
    auto client = LibtorrentInspectorClient::New(cfg);
    if (!client) return -1;
    auto bytes = (*client)->FetchMetainfo(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), magnet);
    const double s = std::chrono::duration<double>(SteadyClock::now() - start).count();
    (void)(*client)->Close();
    return bytes ? s : -1;
  };
  std::vector<double> without, with;
  (void)inspect(false);  // warm-up
  for (int i = 0; i < runs; ++i) {
    const double a = inspect(i % 2 == 0 ? false : true);
    const double b = inspect(i % 2 == 0 ? true : false);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "an inspection failed\n");
      return 1;
    }
    (i % 2 == 0 ? without : with).push_back(a);
    (i % 2 == 0 ? with : without).push_back(b);
  }
  const double m0 = median(without), m1 = median(with);
  std::printf("blocklist ranges: %d (merged %zu), filter built once in %.3f s\n", ranges, list->Current()->RuleCount(),
              build_s);
  std::printf("inspection median without blocklist: %.1f ms, with: %.1f ms, difference: %.1f ms (%d runs each)\n",
              m0 * 1000, m1 * 1000, (m1 - m0) * 1000, runs);
  return 0;
}
