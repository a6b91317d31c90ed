#pragma once
// Test torrents made from generated content with libtorrent's own
// create_torrent and set_piece_hashes: v1-only, v2-only and hybrid, single-
// and multi-file, with or without v1 pad files. The content is written to a
// folder the test owns, so a seeder can serve it; the hashes come from
// libtorrent, independent of the code under test. Not thread-safe per
// object; separate calls may run at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_info.hpp>

namespace qorv::torrent::testing {

enum class Flavor { kV1, kV2, kHybrid };

// One file of the content, its path "/"-joined below the torrent's folder.
struct ContentFile {
  std::string path;
  int64_t size = 0;
};

// The bytes of the default recipe's content (its two files).
inline constexpr int64_t kDefaultContentBytes = 40000 + 20000;

struct TorrentRecipe {
  Flavor flavor = Flavor::kHybrid;
  std::string name = "content";
  // One file named `name` directly in the save folder (files must hold one
  // entry; its path is ignored) instead of a folder.
  bool single_file = false;
  std::vector<ContentFile> files = {{"a.bin", 40000}, {"sub/b.bin", 20000}};  // kDefaultContentBytes
  int piece_length = 16384;
  // v1 only: align files on piece boundaries with BEP 47 pad files, as
  // hybrids always are.
  bool v1_pad_files = false;
  std::vector<std::vector<std::string>> tracker_tiers;
  std::vector<std::string> web_seeds;
  bool private_torrent = false;
  std::string comment;
  std::string creator;
  uint32_t seed = 1;  // varies the content bytes
};

struct GeneratedTorrent {
  std::string metainfo;  // the bencoded .torrent
  std::shared_ptr<const lt::torrent_info> info;
  std::string info_hash_v1;  // 40 lower-case hex digits, "" for v2-only
  std::string info_hash_v2;  // 64 lower-case hex digits, "" for v1-only
  std::string save_dir;      // the folder holding the content
};

// Deterministic content of one file.
std::string ContentBytes(uint32_t seed, std::string_view path, int64_t size);

// Writes the recipe's content below `save_dir` and makes its torrent.
// Fails the calling test (ADD_FAILURE) and returns an empty metainfo when
// libtorrent refuses.
GeneratedTorrent MakeTorrent(const TorrentRecipe& recipe, const std::string& save_dir);

// Bencode helpers for hand-editing metainfo in tests.
std::string Bencode(const lt::entry& e);
lt::entry DecodeEntry(std::string_view bytes);

}  // namespace qorv::torrent::testing
