#include "config/bt_list_helpers.h"

#include <arpa/inet.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

#include "base/quote.h"

namespace qorv::config {

namespace {

// The UTF-8 C locale for towlower_l. Created once and never changed; the
// process-wide locale is left alone so other code sees no difference.
class LowerCaseLocale {
 public:
  LowerCaseLocale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {}
  ~LowerCaseLocale() {
    if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
  }
  LowerCaseLocale(const LowerCaseLocale&) = delete;
  LowerCaseLocale& operator=(const LowerCaseLocale&) = delete;

  char32_t Lower(char32_t r) const {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
    if (locale_ == static_cast<locale_t>(0)) return r;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), locale_));
  }

 private:
  locale_t locale_;
};

const LowerCaseLocale& lowerCaseLocale() {
  static const LowerCaseLocale kLocale;
  return kLocale;
}

std::string formatIPv6(const std::array<uint8_t, 16>& b) {
  std::array<uint16_t, 8> words{};
  for (size_t i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  // The longest run of two or more zero words becomes "::" (the first one
  // on a tie), as RFC 5952 asks.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

}  // namespace

std::string foldLowerUnicode(std::string_view s) {
  const auto& loc = lowerCaseLocale();
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    bool valid = true;
    char32_t r = DecodeRune(s, i, &valid);
    if (!valid) {
      out.append(s.substr(start, i - start));
      continue;
    }
    AppendRune(out, loc.Lower(r));
  }
  return out;
}

std::optional<std::string> canonicalIPText(std::string_view s) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) {
    return fmt::format("{}.{}.{}.{}", buf[0], buf[1], buf[2], buf[3]);
  }
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), buf.data()) != 1) {
    return std::nullopt;
  }
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), buf.begin())) {
    return fmt::format("{}.{}.{}.{}", buf[12], buf[13], buf[14], buf[15]);
  }
  return formatIPv6(buf);
}

std::vector<std::string> normalizeStringList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    std::string trimmed(TrimSpace(item));
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::string> normalizeFoldedStringList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    std::string trimmed(TrimSpace(item));
    if (trimmed.empty() || !seen.insert(foldLowerUnicode(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::string> normalizeBTIPAddressList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    std::string value(TrimSpace(item));
    if (value.empty()) continue;
    if (auto canonical = canonicalIPText(value)) value = std::move(*canonical);
    if (!seen.insert(foldLowerUnicode(value)).second) continue;
    out.push_back(std::move(value));
  }
  return out;
}

bool stringListContains(const std::vector<std::string>& items, std::string_view value) {
  for (const auto& item : items) {
    if (item == value) return true;
  }
  return false;
}

void appendStringIfMissing(std::vector<std::string>& items, std::string_view value) {
  if (!stringListContains(items, value)) items.emplace_back(value);
}

}  // namespace qorv::config
