// Shell-style file-name patterns of the "wildcard" operator. The pattern is
// checked whole before matching, so a malformed one never matches, whatever
// the value.

#include <string_view>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "manager/file_category_match.h"

namespace qorv::manager {

namespace {

struct GlobToken {
  enum class Kind { kLiteral, kAnyOne, kStar, kClass } kind = Kind::kLiteral;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

std::vector<char32_t> toRunes(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) out.push_back(DecodeRune(s, i));
  return out;
}

// One member of a bracket class: a character, or a backslash and the
// character it quotes. "-" and "]" cannot start a member, and a class must
// be closed after it.
bool classMember(const std::vector<char32_t>& p, size_t& i, char32_t* out) {
  if (i >= p.size() || p[i] == U'-' || p[i] == U']') return false;
  if (p[i] == U'\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  *out = p[i++];
  return i < p.size();
}

bool compileGlob(std::string_view pattern, std::vector<GlobToken>* tokens) {
  const std::vector<char32_t> p = toRunes(pattern);
  size_t i = 0;
  while (i < p.size()) {
    GlobToken t;
    switch (p[i]) {
      case U'*':
        t.kind = GlobToken::Kind::kStar;
        ++i;
        break;
      case U'?':
        t.kind = GlobToken::Kind::kAnyOne;
        ++i;
        break;
      case U'\\':
        ++i;
        if (i >= p.size()) return false;
        t.rune = p[i++];
        break;
      case U'[': {
        t.kind = GlobToken::Kind::kClass;
        ++i;
        if (i < p.size() && p[i] == U'^') {
          t.negated = true;
          ++i;
        }
        while (true) {
          if (i < p.size() && p[i] == U']' && !t.ranges.empty()) {
            ++i;
            break;
          }
          char32_t lo = 0;
          if (!classMember(p, i, &lo)) return false;
          char32_t hi = lo;
          if (p[i] == U'-') {
            ++i;
            if (!classMember(p, i, &hi)) return false;
          }
          t.ranges.emplace_back(lo, hi);
        }
        break;
      }
      default:
        t.rune = p[i++];
        break;
    }
    tokens->push_back(std::move(t));
  }
  return true;
}

bool tokenMatches(const GlobToken& t, char32_t r) {
  switch (t.kind) {
    case GlobToken::Kind::kLiteral:
      return t.rune == r;
    case GlobToken::Kind::kAnyOne:
      return r != U'/';
    case GlobToken::Kind::kClass: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if (lo <= r && r <= hi) in = true;
      }
      return in != t.negated;
    }
    case GlobToken::Kind::kStar:
      break;
  }
  return false;
}

}  // namespace

bool wildcardCategoryMatch(std::string_view value, std::string_view pattern) {
  std::vector<GlobToken> tokens;
  if (!compileGlob(pattern, &tokens)) return false;
  const std::vector<char32_t> v = toRunes(value);
  const size_t n = v.size();
  // can[t][k]: tokens from t on match the value from rune k on. Filled
  // backwards, so stars cost no backtracking.
  std::vector<std::vector<char>> can(tokens.size() + 1, std::vector<char>(n + 1, 0));
  can[tokens.size()][n] = 1;
  for (size_t t = tokens.size(); t-- > 0;) {
    for (size_t k = n + 1; k-- > 0;) {
      if (tokens[t].kind == GlobToken::Kind::kStar) {
        // Matches nothing here, or this rune (never a "/") and more.
        can[t][k] = can[t + 1][k] || (k < n && v[k] != U'/' && can[t][k + 1]);
      } else {
        can[t][k] = k < n && tokenMatches(tokens[t], v[k]) && can[t + 1][k + 1];
      }
    }
  }
  return can[0][0] != 0;
}

}  // namespace qorv::manager
