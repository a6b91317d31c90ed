/*
 * Turns bencode bytes into plain records in two stages: decodeCanonical parses the bytes and
 * refuses non-canonical input, then the read helpers copy or view the known fields out of the
 * tree. DecodeMetainfo reads the outer dictionary and hands back the info dictionary unparsed, as
 * raw bytes in info_raw; DecodeInfo takes such bytes and decodes them as a document of their own.
 * The first error ends the decode and travels up through Status. Field values are checked for
 * their bencode type here, not for sensible sizes, paths or hashes.
 */
#include "torrent/core/metainfo_decode.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/core/detail/lt_view.h"

namespace qorv::torrent {

namespace {

using Node = lt::bdecode_node;

// Each token takes at least two bytes ("le", "0:"), so this never binds
// before the input's own size does.
int tokenLimitFor(size_t bytes) {
  // The added constant gives short inputs room: 1000 bytes allow 500 + 1024 = 1524 tokens.
  constexpr size_t kMinTokens = 1024;
  size_t limit = bytes / 2 + kMinTokens;
  // bdecode takes an int, so the limit is compared as size_t before the cast; a very large input
  // would otherwise wrap to a wrong or negative limit.
  return limit > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(limit);
}

Error typeError(std::string_view field, std::string_view want) {
  return Errorf("bencode 字段 {} 类型错误，应为 {}", Quote(field), want);
}

// Keys strictly ascending in every dictionary of the tree: no repeats, one
// encoding per value. Depth is bounded by the decoder.
Status checkCanonical(const Node& n) {
  if (n.type() == Node::dict_t) {
    std::string_view prev;
    for (int i = 0; i < n.dict_size(); ++i) {
      auto [lt_key, value] = n.dict_at(i);
      const std::string_view key = detail::sv(lt_key);
      // The i > 0 test lets an empty first key through, which a v2 file tree uses for its file
      // entries; compared with the empty initial prev it would count as a repeat. Order is by raw
      // bytes, so "length" after "path" fails as unsorted.
      if (i > 0 && key <= prev) {
        return Fail(key == prev ? Errorf("bencode 字典键重复: {}", Quote(key))
                                : Errorf("bencode 字典键未排序: {}", Quote(key)));
      }
      prev = key;
      if (auto st = checkCanonical(value); !st) return st;
    }
  } else if (n.type() == Node::list_t) {
    for (int i = 0; i < n.list_size(); ++i) {
      if (auto st = checkCanonical(n.list_at(i)); !st) return st;
    }
  }
  return Ok();
}

Result<Node> decodeCanonical(std::string_view bytes) {
  lt::error_code ec;
  int pos = 0;
  Node root = lt::bdecode(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
                          ec, &pos, kMaxBencodeDepth, tokenLimitFor(bytes.size()));
  if (ec) return Fail(Errorf("bencode 解码失败: {} (位置 {})", ec.message(), pos));
  // bdecode stops after the first complete value and reports no error for what follows, so the
  // length it consumed is compared with the input: "i1ei2e" parses as 3 bytes of 6 and is refused.
  if (static_cast<size_t>(root.data_section().size()) != bytes.size()) {
    return Fail(Errorf("bencode 解码失败: 第 {} 字节后有多余数据", root.data_section().size()));
  }
  // Runs before any field is looked up, so dict_find can't meet a repeated key and silently pick
  // one of the two values.
  if (auto st = checkCanonical(root); !st) return Fail(st.error());
  return root;
}

// Field readers: an absent key leaves the value; a key of another type is
// an error.
Status readString(const Node& dict, std::string_view key, std::string& out) {
  Node n = dict.dict_find(detail::ltv(key));
  if (!n) return Ok();
  if (n.type() != Node::string_t) return Fail(typeError(key, "字符串"));
  out = std::string(detail::sv(n.string_value()));
  return Ok();
}

// Like readString but without the copy: out points into the input bytes and is valid only as long
// as they are. Used for the piece hashes, which can be large.
Status readStringView(const Node& dict, std::string_view key, std::string_view& out) {
  Node n = dict.dict_find(detail::ltv(key));
  if (!n) return Ok();
  if (n.type() != Node::string_t) return Fail(typeError(key, "字符串"));
  out = detail::sv(n.string_value());
  return Ok();
}

Status readInt(const Node& dict, std::string_view key, int64_t& out) {
  Node n = dict.dict_find(detail::ltv(key));
  if (!n) return Ok();
  if (n.type() != Node::int_t) return Fail(typeError(key, "整数"));
  out = n.int_value();
  return Ok();
}

// A list that is present replaces what out held. A wrong item part-way leaves out half filled, so
// callers must drop the record on error, as those here do.
Status readStringList(const Node& dict, std::string_view key, std::vector<std::string>& out) {
  Node n = dict.dict_find(detail::ltv(key));
  if (!n) return Ok();
  if (n.type() != Node::list_t) return Fail(typeError(key, "字符串列表"));
  out.clear();
  out.reserve(static_cast<size_t>(std::min(n.list_size(), 1024)));
  for (int i = 0; i < n.list_size(); ++i) {
    Node item = n.list_at(i);
    if (item.type() != Node::string_t) return Fail(typeError(key, "字符串列表"));
    out.emplace_back(detail::sv(item.string_value()));
  }
  return Ok();
}

// A missing length stays 0 and missing lists stay empty. Both spellings of the path are kept, so
// the choice between them is left to the later checks.
Status readFile(const Node& n, DecodedV1File& f) {
  if (n.type() != Node::dict_t) return Fail(typeError("files", "字典列表"));
  if (auto st = readInt(n, "length", f.length); !st) return st;
  if (auto st = readStringList(n, "path", f.path); !st) return st;
  if (auto st = readStringList(n, "path.utf-8", f.path_utf8); !st) return st;
  if (auto st = readString(n, "attr", f.attr); !st) return st;
  return readStringList(n, "symlink path", f.symlink_path);
}

Status readInfo(const Node& n, DecodedInfo& info) {
  // Must come first, since dict_find expects a dictionary; DecodeMetainfo passes on an info value
  // of any type.
  if (n.type() != Node::dict_t) return Fail(typeError("info", "字典"));
  if (auto st = readString(n, "name", info.name); !st) return st;
  if (auto st = readString(n, "name.utf-8", info.name_utf8); !st) return st;
  if (auto st = readInt(n, "piece length", info.piece_length); !st) return st;
  if (auto st = readStringView(n, "pieces", info.pieces); !st) return st;
  if (auto st = readInt(n, "length", info.length); !st) return st;
  int64_t priv = 0;
  if (auto st = readInt(n, "private", priv); !st) return st;
  info.private_flag = priv != 0;
  if (auto st = readInt(n, "meta version", info.meta_version); !st) return st;
  // An empty list leaves info.files empty, just as an absent key does, and ValidateV1Files then
  // takes the torrent as single-file.
  if (Node files = n.dict_find("files")) {
    if (files.type() != Node::list_t) return Fail(typeError("files", "字典列表"));
    // Pre-sized from a bounded guess, not from what the input claims.
    info.files.reserve(static_cast<size_t>(std::min(files.list_size(), 1024)));
    for (int i = 0; i < files.list_size(); ++i) {
      DecodedV1File f;
      if (auto st = readFile(files.list_at(i), f); !st) return st;
      info.files.push_back(std::move(f));
    }
  }
  if (Node tree = n.dict_find("file tree")) {
    if (tree.type() != Node::dict_t) return Fail(typeError("file tree", "字典"));
    // A child node points into its root's token table instead of owning one, so file_tree stays
    // usable only while the root does.
    info.file_tree = tree;
  }
  return Ok();
}

// Tiers keep their order, and empty ones are kept too. URLs are copied as they stand.
Status readAnnounceList(const Node& root, std::vector<std::vector<std::string>>& out) {
  Node n = root.dict_find("announce-list");
  if (!n) return Ok();
  if (n.type() != Node::list_t) return Fail(typeError("announce-list", "列表的列表"));
  for (int i = 0; i < n.list_size(); ++i) {
    Node tier = n.list_at(i);
    if (tier.type() != Node::list_t) return Fail(typeError("announce-list", "列表的列表"));
    std::vector<std::string> urls;
    for (int k = 0; k < tier.list_size(); ++k) {
      Node url = tier.list_at(k);
      if (url.type() != Node::string_t) return Fail(typeError("announce-list", "字符串"));
      urls.emplace_back(detail::sv(url.string_value()));
    }
    out.push_back(std::move(urls));
  }
  return Ok();
}

// "url-list" is one URL or a list of them (BEP 19).
Status readURLList(const Node& root, std::vector<std::string>& out) {
  Node n = root.dict_find("url-list");
  if (!n) return Ok();
  if (n.type() == Node::string_t) {
    out.emplace_back(detail::sv(n.string_value()));
    return Ok();
  }
  // Looks the key up again and also reports the error when the value is neither a string nor a
  // list.
  return readStringList(root, "url-list", out);
}

Status readPieceLayers(const Node& root, std::map<std::string, std::string_view>& out) {
  Node n = root.dict_find("piece layers");
  if (!n) return Ok();
  if (n.type() != Node::dict_t) return Fail(typeError("piece layers", "字典"));
  for (int i = 0; i < n.dict_size(); ++i) {
    auto [key, value] = n.dict_at(i);
    if (value.type() != Node::string_t) return Fail(typeError("piece layers", "字符串"));
    // The key is copied so that layers can be found by a file's pieces root, while the layer stays
    // a view into the input. emplace can't drop an entry, as repeated keys were refused earlier.
    out.emplace(std::string(detail::sv(key)), detail::sv(value.string_value()));
  }
  return Ok();
}

}  // namespace

bool DecodedInfo::HasV1Data() const {
  // Version 0 stands for an absent key as well as an explicit 0. With version 2, any one of the v1
  // fields makes the torrent a hybrid.
  return meta_version == 0 || !files.empty() || length != 0 || !pieces.empty();
}

Result<DecodedMetainfo> DecodeMetainfo(std::string_view bytes) {
  auto root = decodeCanonical(bytes);
  if (!root) return Fail(root.error());
  if (root->type() != Node::dict_t) return Fail(Errorf("bencode 解码失败: metainfo 不是字典"));
  DecodedMetainfo m;
  m.root = std::move(*root);
  const Node& r = m.root;
  if (auto st = readString(r, "announce", m.announce); !st) return Fail(st.error());
  if (auto st = readAnnounceList(r, m.announce_list); !st) return Fail(st.error());
  if (auto st = readString(r, "comment", m.comment); !st) return Fail(st.error());
  if (auto st = readString(r, "created by", m.created_by); !st) return Fail(st.error());
  if (auto st = readURLList(r, m.url_list); !st) return Fail(st.error());
  if (auto st = readPieceLayers(r, m.piece_layers); !st) return Fail(st.error());
  // A missing info key is no error here: info_raw stays empty. The raw slice keeps the exact input
  // bytes, which an info hash has to be computed over.
  if (Node info = r.dict_find("info")) {
    auto raw = info.data_section();
    m.info_raw = std::string_view(raw.data(), static_cast<size_t>(raw.size()));
  }
  return m;
}

Result<DecodedInfo> DecodeInfo(std::string_view raw, lt::bdecode_node& holder) {
  auto root = decodeCanonical(raw);
  if (!root) return Fail(root.error());
  // The tree moves to the caller's holder before readInfo runs, so that file_tree points into a
  // root that outlives this call. On a field error holder has already been replaced.
  holder = std::move(*root);
  DecodedInfo info;
  if (auto st = readInfo(holder, info); !st) return Fail(st.error());
  return info;
}

}  // namespace qorv::torrent
