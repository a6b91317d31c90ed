/*
 * Makes torrents for tests out of a recipe. MakeTorrent writes reproducible pseudo-random content
 * to disk, has libtorrent hash those files into metainfo, and parses the result back to obtain the
 * info hashes. Errors become gtest failures rather than exceptions, so callers may receive a
 * partly filled result. The bencode helpers at the end convert between bytes and libtorrent
 * entries.
 */
#include "torrent/support/torrent_maker.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "base/file_util.h"

namespace qorv::torrent::testing {

namespace {

// Creates the parent folders first, because a file in a recipe may lie in nested folders. An
// existing file is replaced, and an empty string leaves an empty file.
void writeContent(const std::string& path, const std::string& bytes) {
  if (auto st = MakeDirs(DirName(path), 0755); !st) {
    ADD_FAILURE() << st.error().Message();
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// v1_pad_files matters for kV1 alone, where canonical_files adds the padding. Empty flags are
// libtorrent's default, which produces a hybrid torrent.
lt::create_flags_t flagsFor(const TorrentRecipe& r) {
  switch (r.flavor) {
    case Flavor::kV1:
      return r.v1_pad_files ? lt::create_torrent::v1_only | lt::create_torrent::canonical_files
                            : lt::create_torrent::v1_only;
    case Flavor::kV2: return lt::create_torrent::v2_only;
    case Flavor::kHybrid: return {};
  }
  return {};
}

template <class Digest>
std::string hexOf(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    // The cast comes before the shift because digest bytes may be signed: 0xaf must give "af".
    out += kDigits[(static_cast<unsigned char>(b) >> 4) & 0xf];
    out += kDigits[static_cast<unsigned char>(b) & 0xf];
  }
  return out;
}

}  // namespace

// The same seed, path and size give the same bytes, so a test can recompute what a file should
// hold. A shorter size gives a prefix of a longer one. std::hash differs between standard
// libraries, so expected bytes should be computed, not stored.
std::string ContentBytes(uint32_t seed, std::string_view path, int64_t size) {
  std::seed_seq seq{seed, static_cast<uint32_t>(std::hash<std::string_view>{}(path))};
  std::mt19937 gen(seq);
  std::string out(static_cast<size_t>(size), '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

GeneratedTorrent MakeTorrent(const TorrentRecipe& recipe, const std::string& save_dir) {
  GeneratedTorrent out;
  out.save_dir = save_dir;
  lt::file_storage fs;
  if (recipe.single_file) {
    // A single-file torrent takes just the size of the first entry; its path is ignored and the
    // file is named after the recipe. With no entries the file is empty.
    const int64_t size = recipe.files.empty() ? 0 : recipe.files.front().size;
    writeContent(save_dir + "/" + recipe.name, ContentBytes(recipe.seed, recipe.name, size));
    fs.add_file(recipe.name, size);
  } else {
    for (const auto& f : recipe.files) {
      // The same relative path seeds the content, places the file on disk and names it in the
      // torrent. The last two must agree, or hashing will not find the file.
      const std::string rel = recipe.name + "/" + f.path;
      writeContent(save_dir + "/" + rel, ContentBytes(recipe.seed, rel, f.size));
      fs.add_file(rel, f.size);
    }
  }
  try {
    lt::create_torrent ct(fs, recipe.piece_length, flagsFor(recipe));
    for (size_t tier = 0; tier < recipe.tracker_tiers.size(); ++tier) {
      for (const auto& url : recipe.tracker_tiers[tier]) ct.add_tracker(url, static_cast<int>(tier));
    }
    for (const auto& url : recipe.web_seeds) ct.add_url_seed(url);
    ct.set_priv(recipe.private_torrent);
    if (!recipe.comment.empty()) ct.set_comment(recipe.comment.c_str());
    if (!recipe.creator.empty()) ct.set_creator(recipe.creator.c_str());
    // Reads the files back from save_dir, so they must be written by now, and it must run before
    // the metainfo is generated. It throws if a file cannot be read.
    lt::set_piece_hashes(ct, save_dir);
    std::vector<char> buf = ct.generate_buf();
    out.metainfo.assign(buf.begin(), buf.end());
    // Parsing the generated bytes gives the hashes a client would compute from the same metainfo.
    // A version the flavor lacks leaves its hash string unset.
    auto ti = std::make_shared<lt::torrent_info>(lt::span<char const>(buf.data(), static_cast<std::ptrdiff_t>(buf.size())),
                                                 lt::from_span);
    const lt::info_hash_t hashes = ti->info_hashes();
    if (hashes.has_v1()) out.info_hash_v1 = hexOf(hashes.v1);
    if (hashes.has_v2()) out.info_hash_v2 = hexOf(hashes.v2);
    out.info = std::move(ti);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "create_torrent: " << e.what();
    // Metainfo is filled before it is parsed, so a parse error would otherwise leave bytes that
    // look usable. Content files already written stay on disk.
    out.metainfo.clear();
  }
  return out;
}

std::string Bencode(const lt::entry& e) {
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

// The decoded node points into the given bytes, while the returned entry owns copies and may
// outlive them. Malformed input fails the test and gives an empty entry.
lt::entry DecodeEntry(std::string_view bytes) {
  lt::error_code ec;
  lt::bdecode_node node = lt::bdecode(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec);
  if (ec) {
    ADD_FAILURE() << "bdecode: " << ec.message();
    return {};
  }
  return lt::entry(node);
}

}  // namespace qorv::torrent::testing
