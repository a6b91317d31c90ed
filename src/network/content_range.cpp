#include "network/content_range.h"

#include <charconv>
#include <vector>

#include "base/quote.h"

namespace qorv::network {

namespace {

bool parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const char* begin = s.data();
  if (*begin == '+') ++begin;  // a sign is part of a signed integer's text
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size() && begin != ptr;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Result<ContentRange> ParseStrictContentRange(std::string_view value) {
  std::string q = Quote(value);
  auto f = fields(TrimSpace(value));
  if (f.size() != 2 || ToLowerASCII(f[0]) != "bytes") return Fail(Errorf("Content-Range 格式无效: {}", q));
  auto slash = f[1].find('/');
  if (slash == std::string_view::npos) return Fail(Errorf("Content-Range 总大小无效: {}", q));
  std::string_view range = f[1].substr(0, slash), total = f[1].substr(slash + 1);
  if (total.empty() || total == "*") return Fail(Errorf("Content-Range 总大小无效: {}", q));
  auto dash = range.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == range.size())
    return Fail(Errorf("Content-Range 区间无效: {}", q));
  ContentRange cr;
  if (!parseInt64(range.substr(0, dash), &cr.start) || cr.start < 0) return Fail(Errorf("Content-Range 起点无效: {}", q));
  if (!parseInt64(range.substr(dash + 1), &cr.end) || cr.end < cr.start) return Fail(Errorf("Content-Range 终点无效: {}", q));
  if (!parseInt64(total, &cr.total) || cr.total <= 0 || cr.total <= cr.end)
    return Fail(Errorf("Content-Range 总大小或边界无效: {}", q));
  return cr;
}

std::string NormalizeContentEncoding(std::string_view value) {
  std::string out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string item = ToLowerASCII(TrimSpace(value.substr(start, comma - start)));
    start = comma + 1;
    if (item.empty() || item == "identity") continue;
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace qorv::network
