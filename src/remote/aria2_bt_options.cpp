#include "remote/aria2_bt_options.h"

#include <charconv>
#include <cmath>
#include <set>

#include "base/quote.h"
#include "remote/aria2_params.h"

namespace qorv::remote {
namespace {

using torrent::FileSelection;
using torrent::NullableList;

constexpr int64_t kSecondsPerMinute = 60;
// 2^63 as a double: seconds at or above it do not fit an int64_t.
constexpr double kInt64Limit = 9223372036854775808.0;

const Json* findOption(const Json& options, std::string_view name) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(name);
  return it == options.end() ? nullptr : &*it;
}

// A decimal integer with an optional sign, as the clients write positions.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

Result<NullableList<FileSelection>> parseAria2FileSelection(std::string_view text,
                                                            const std::vector<torrent::File>& files) {
  if (files.empty()) return Fail(Error::New("torrent 不包含可选文件"));
  const auto count = static_cast<int64_t>(files.size());
  std::set<int64_t> chosen;
  for (std::string_view raw : split(text, ',')) {
    std::string_view item = TrimSpace(raw);
    if (item.empty()) return Fail(Error::New("select-file 包含空索引"));
    auto pieces = split(item, '-');
    if (pieces.size() > 2) return Fail(Errorf("select-file 范围无效: {}", Quote(item)));
    auto first = parseDecimal(TrimSpace(pieces[0]));
    if (!first) return Fail(Errorf("select-file 索引无效: {}", Quote(item)));
    int64_t last = *first;
    if (pieces.size() == 2) {
      auto second = parseDecimal(TrimSpace(pieces[1]));
      if (!second || *second < *first) return Fail(Errorf("select-file 范围无效: {}", Quote(item)));
      last = *second;
    }
    // Bounds first, so that a huge range is refused before it is walked.
    if (*first < 1 || last > count) return Fail(Errorf("select-file 索引必须在 1 到 {} 之间", count));
    for (int64_t pos = *first; pos <= last; ++pos) {
      if (!chosen.insert(pos).second) return Fail(Errorf("select-file 索引 {} 重复", pos));
    }
  }
  NullableList<FileSelection> out = NullableList<FileSelection>::Empty();
  out.reserve(files.size());
  for (int64_t pos = 1; pos <= count; ++pos) {
    const auto& file = files[static_cast<size_t>(pos - 1)];
    bool selected = chosen.contains(pos);
    if (selected && file.Padding) return Fail(Errorf("select-file 不能选择 padding 文件 {}", pos));
    out.push_back(FileSelection{file.Index, std::string(selected ? torrent::kPriorityNormal
                                                                 : torrent::kPrioritySkip)});
  }
  return out;
}

Result<NullableList<FileSelection>> btSelectionsFromAria2(const Json& options,
                                                          const std::vector<torrent::File>& files) {
  const Json* value = findOption(options, "select-file");
  if (!value || value->is_null()) return NullableList<FileSelection>();
  std::string text = aria2DefaultText(*value);
  if (TrimSpace(text).empty()) return NullableList<FileSelection>();
  return parseAria2FileSelection(text, files);
}

Result<std::optional<torrent::SeedPolicy>> btSeedPolicyFromAria2(const config::AppSettings& settings,
                                                                  const Json& options) {
  const Json* ratio = findOption(options, "seed-ratio");
  const Json* minutes = findOption(options, "seed-time");
  const Json* after = findOption(options, "seed-after-download");
  if (!ratio && !minutes && !after) return std::optional<torrent::SeedPolicy>();
  torrent::SeedPolicy policy;
  policy.Enabled = settings.BT.SeedAfterDownload;
  policy.MaxRatio = settings.BT.DefaultSeedRatio;
  policy.MaxDuration = settings.BT.DefaultSeedTimeSeconds;
  if (ratio) {
    auto v = aria2SeedLimitFloat(*ratio, "seed-ratio");
    if (!v) return Fail(v.error());
    policy.MaxRatio = *v;
    if (*v > 0) policy.Enabled = true;
  }
  if (minutes) {
    auto v = aria2SeedLimitFloat(*minutes, "seed-time");
    if (!v) return Fail(v.error());
    if (*v == -1) {
      policy.MaxDuration = -1;
    } else {
      double seconds = std::ceil(*v * kSecondsPerMinute);
      if (!(seconds < kInt64Limit)) return Fail(Error::New("seed-time 超出可支持范围"));
      policy.MaxDuration = static_cast<int64_t>(seconds);
    }
    if (*v > 0) policy.Enabled = true;
  }
  if (after) {
    auto v = aria2Bool(*after, "seed-after-download");
    if (!v) return Fail(v.error());
    policy.Enabled = *v;
  }
  return std::optional<torrent::SeedPolicy>(policy);
}

Result<bool> btSequentialFromAria2(const Json& options) {
  for (std::string_view name : {"bt-sequential-download", "sequential"}) {
    if (const Json* value = findOption(options, name)) return aria2Bool(*value, name);
  }
  const Json* selector = findOption(options, "stream-piece-selector");
  if (!selector) return false;
  std::string name = ToLowerASCII(TrimSpace(aria2DefaultText(*selector)));
  if (name == "inorder") return true;
  if (name == "default" || name == "random" || name == "geom") return false;
  return Fail(Errorf("stream-piece-selector 值无效: {}", Quote(name)));
}

std::string btSaveRootFromAria2(const config::AppSettings& settings, const Json& options) {
  std::string dir = aria2OptionString(options, "dir");
  if (!dir.empty()) return dir;
  std::string bt(TrimSpace(settings.BT.DefaultSavePath));
  if (!bt.empty()) return bt;
  return std::string(TrimSpace(settings.DefaultSavePath));
}

}  // namespace qorv::remote
