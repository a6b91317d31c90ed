/*
 * Reads one JSON value in a single pass and reports it piece by piece to a JsonEvents listener;
 * the tree parser is one such listener. The scanner loops over steps, each of which consumes some
 * text and names the next, and a stack of open brackets takes the place of recursion, so deep
 * nesting does not use up the call stack. Strings are checked while scanning but handed on raw,
 * and are decoded only when the listener asks. A listener that returns false ends the scan with
 * its own Stopped() error.
 */
#include "remote/json_reader.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/quote.h"

namespace qorv::remote {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// A number is quoted in an error only this far.
constexpr std::size_t kQuotedNumberBytes = 32;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int jsonHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at raw[i]; the caller has checked that they exist.
char32_t hex4(std::string_view raw, std::size_t i) {
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v << 4 | static_cast<char32_t>(jsonHexValue(raw[i + k]));
  return v;
}

// Decodes up to `limit` bytes. The scanner has already checked every escape.
std::string decodeString(std::string_view raw, std::size_t limit) {
  std::string out;
  out.reserve(std::min(raw.size(), limit));
  std::size_t i = 0;
  while (i < raw.size() && out.size() < limit) {
    char c = raw[i];
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++i;
        continue;
      }
      std::size_t start = i;
      bool valid = true;
      // DecodeRune moves i past what it read. A valid sequence is copied byte for byte; an invalid
      // one is replaced by the rune it gave.
      char32_t r = DecodeRune(raw, i, &valid);
      if (valid) {
        out.append(raw.substr(start, i - start));
      } else {
        AppendRune(out, r);
      }
      continue;
    }
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t r = hex4(raw, i);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate counts only with the low one that follows.
          if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
            char32_t lo = hex4(raw, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = kReplacement;
            }
          } else {
            r = kReplacement;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = kReplacement;
        }
        AppendRune(out, r);
        break;
      }
      default: out += e; break;  // " \ /
    }
  }
  // The loop tests the size before each character, so the last one may pass the limit: with limit
  // 4, "abc" and a two-byte letter reach 5 and are cut to 4. The limit counts bytes, not
  // characters.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string charText(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

// Whether a finite literal that from_chars found out of range is too large
// (else it is too small and reads as zero, as Go's reader has it).
bool overflows(std::string_view lit) {
  std::size_t i = lit.starts_with('-') ? 1 : 0;
  // The power of ten when the number is written as 0.d... with a nonzero first digit: 123 gives 3,
  // 0.001 gives -2, 1e400 gives 401. Literals that get here lie far outside the range of a double,
  // so the sign alone tells the two cases apart.
  int64_t magnitude = 0;
  bool seen_digit = false;
  for (; i < lit.size() && isDigit(lit[i]); ++i) {
    if (lit[i] != '0' || seen_digit) {
      seen_digit = true;
      ++magnitude;
    }
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && isDigit(lit[i]); ++i) {
      if (seen_digit) continue;
      if (lit[i] != '0') seen_digit = true; else --magnitude;
    }
  }
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool negative = i < lit.size() && lit[i] == '-';
    if (i < lit.size() && (lit[i] == '-' || lit[i] == '+')) ++i;
    int64_t exp = 0;
    // The cap keeps exp * 10 within int64_t however many digits the exponent has, and is still
    // large enough to decide the sign.
    for (; i < lit.size(); ++i) exp = std::min<int64_t>(exp * 10 + (lit[i] - '0'), int64_t{1} << 40);
    magnitude += negative ? -exp : exp;
  }
  return magnitude > 0;
}

// Holds a view of the text and references to the listener and the limits, so all three must
// outlive it. The step methods share pos_, the next unread byte; errors built by syntax() report
// it, so it must stand on the offending byte when they are made.
class Scanner {
 public:
  Scanner(std::string_view text, JsonEvents& events, const JsonLimits& limits)
      : text_(text), events_(events), limits_(limits) {}

  Result<std::size_t> Run();

 private:
  // What the grammar expects next: a value, an object key, or the comma or closing bracket that
  // follows a finished value.
  enum class Step { kValue, kKey, kAfterValue };

  Error syntax(std::string_view what) const {
    return Errorf("syntax error at offset {}: {}", pos_, what);
  }
  Error unexpected(std::string_view context) const {
    if (pos_ >= text_.size()) return syntax("unexpected end of JSON input");
    return syntax(fmt::format("invalid character {} {}", charText(text_[pos_]), context));
  }
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  Status countValue();
  Result<Step> value();
  Result<Step> key();
  Result<Step> afterValue();
  // The raw text between the quotes of the string at pos_; pos_ moves past it.
  Result<std::string_view> string();
  Status number(std::size_t start);
  Status literal(std::string_view word);
  Error stopped() const { return events_.Stopped(); }

  std::string_view text_;
  JsonEvents& events_;
  const JsonLimits& limits_;
  std::size_t pos_ = 0;
  // Counts keys as well as values: {"a":1} counts 3, for the object, the key and the number.
  std::size_t values_ = 0;
  std::vector<char> open_;  // '[' or '{' of each container not yet closed
};

Result<std::size_t> Scanner::Run() {
  skipSpace();
  // Blank input gets an error of its own, distinct from the one for a value that breaks off.
  if (pos_ >= text_.size()) return Fail(Error::New("EOF"));
  Step step = Step::kValue;
  for (;;) {
    Result<Step> next = step == Step::kValue ? value() : step == Step::kKey ? key() : afterValue();
    if (!next) return Fail(next.error());
    // The outermost value is complete. This test also keeps afterValue from reading open_.back()
    // on an empty stack. The result is the offset just past the value, 2 for " 1 2"; what follows
    // is not examined.
    if (*next == Step::kAfterValue && open_.empty()) return pos_;
    step = *next;
  }
}

Status Scanner::countValue() {
  if (++values_ > limits_.max_values) return Fail(Errorf("json: more than {} values", limits_.max_values));
  return Ok();
}

Result<Scanner::Step> Scanner::value() {
  skipSpace();
  if (pos_ >= text_.size()) return Fail(unexpected(""));
  if (auto st = countValue(); !st) return Fail(st.error());
  const std::size_t at = pos_;
  const char c = text_[pos_];
  if (c == '{' || c == '[') {
    // Tested before the push, so max_depth containers may be open at once: with a limit of 2,
    // "[[[" fails at offset 2.
    if (static_cast<int>(open_.size()) >= limits_.max_depth) {
      return Fail(Errorf("json: nesting deeper than {} levels at offset {}", limits_.max_depth, at));
    }
    ++pos_;
    if (!(c == '{' ? events_.OnStartObject(at) : events_.OnStartArray(at))) return Fail(stopped());
    open_.push_back(c);
    skipSpace();
    const char close = c == '{' ? '}' : ']';
    // An empty container must be closed here, since neither key() nor value() accepts a closing
    // bracket. For the same reason "[1,]" and {"a":1,} fail after the comma.
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
      open_.pop_back();
      // End events carry the offset past the bracket, start events that of the bracket itself:
      // "[]" reports 0 and 2.
      if (!(c == '{' ? events_.OnEndObject(pos_) : events_.OnEndArray(pos_))) return Fail(stopped());
      return Step::kAfterValue;
    }
    return c == '{' ? Step::kKey : Step::kValue;
  }
  if (c == '"') {
    auto raw = string();
    if (!raw) return Fail(raw.error());
    if (!events_.OnString(JsonString(*raw), at)) return Fail(stopped());
    return Step::kAfterValue;
  }
  if (c == '-' || isDigit(c)) {
    if (auto st = number(at); !st) return Fail(st.error());
    return Step::kAfterValue;
  }
  if (c != 't' && c != 'f' && c != 'n') return Fail(unexpected("looking for beginning of value"));
  if (auto st = literal(c == 't' ? "true" : c == 'f' ? "false" : "null"); !st) return Fail(st.error());
  bool ok = c == 'n' ? events_.OnNull(at) : events_.OnBool(c == 't', at);
  if (!ok) return Fail(stopped());
  return Step::kAfterValue;
}

Result<Scanner::Step> Scanner::key() {
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    return Fail(unexpected("looking for beginning of object key string"));
  }
  if (auto st = countValue(); !st) return Fail(st.error());
  const std::size_t at = pos_;
  auto raw = string();
  if (!raw) return Fail(raw.error());
  if (!events_.OnKey(JsonString(*raw), at)) return Fail(stopped());
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return Fail(unexpected("after object key"));
  ++pos_;
  return Step::kValue;
}

// Needs an open container, which Run ensures. Closing one returns kAfterValue again, so "]]" is
// unwound one level per call.
Result<Scanner::Step> Scanner::afterValue() {
  skipSpace();
  const bool object = open_.back() == '{';
  if (pos_ < text_.size() && text_[pos_] == ',') {
    ++pos_;
    return object ? Step::kKey : Step::kValue;
  }
  if (pos_ < text_.size() && text_[pos_] == (object ? '}' : ']')) {
    ++pos_;
    open_.pop_back();
    if (!(object ? events_.OnEndObject(pos_) : events_.OnEndArray(pos_))) return Fail(stopped());
    return Step::kAfterValue;
  }
  return Fail(unexpected(object ? "after object key:value pair" : "after array element"));
}

Result<std::string_view> Scanner::string() {
  const std::size_t begin = ++pos_;
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    // The view leaves out both quotes while pos_ steps past the closing one: for "ab" at offset 0,
    // begin is 1, the length 3 - 1 = 2 and pos_ ends at 4.
    if (c == '"') return text_.substr(begin, pos_++ - begin);
    if (c < 0x20) return Fail(syntax("control character in string literal"));
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= text_.size()) break;
    const char e = text_[pos_ + 1];
    if (e == 'u') {
      // An escape cut off by the end of the text counts as unexpected end of input, not as a bad
      // escape. Whether surrogates pair up is left to decodeString.
      if (pos_ + 6 > text_.size()) break;
      for (std::size_t k = 2; k < 6; ++k) {
        if (jsonHexValue(text_[pos_ + k]) < 0) return Fail(syntax("invalid \\u escape in string literal"));
      }
      pos_ += 6;
      continue;
    }
    if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
      return Fail(syntax("invalid escape in string literal"));
    }
    pos_ += 2;
  }
  // Moves the reported offset to the end of the text, where the closing quote was missed.
  pos_ = text_.size();
  return Fail(syntax("unexpected end of JSON input"));
}

Status Scanner::number(std::size_t start) {
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) return Fail(unexpected("in numeric literal"));
  // A leading zero ends the integer part, so in "[012]" the number is 0 and afterValue then
  // refuses the '1'.
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (isDigit(text_[pos_])) {
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
  } else {
    return Fail(unexpected("in numeric literal"));
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size() || !isDigit(text_[pos_])) return Fail(unexpected("after decimal point in numeric literal"));
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !isDigit(text_[pos_])) return Fail(unexpected("in exponent of numeric literal"));
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
  }
  std::string_view lit = text_.substr(start, pos_ - start);
  double v = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(lit)) {
      std::string shown(lit.substr(0, kQuotedNumberBytes));
      if (lit.size() > kQuotedNumberBytes) shown += "...";
      return Fail(Errorf("json: cannot unmarshal number {} into Go value of type float64", shown));
    }
    // Too small for a double: reads as zero but keeps its sign, so -1e-400 gives -0.0.
    v = lit.starts_with('-') ? -0.0 : 0.0;
  }
  if (!events_.OnNumber(lit, v, start)) return Fail(stopped());
  return Ok();
}

Status Scanner::literal(std::string_view word) {
  // pos_ advances along with k, so an error points at the first wrong letter: "trux" fails at
  // offset 3, expecting 'e'.
  for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (pos_ >= text_.size() || text_[pos_] != word[k]) {
      return Fail(unexpected(fmt::format("in literal {} (expecting '{}')", word, word[k])));
    }
  }
  return Ok();
}

// Builds the tree. Containers on the stack are never moved while open: only
// the innermost one grows.
class TreeBuilder final : public JsonEvents {
 public:
  // Keys of an object are looked up linearly up to this many, then through
  // an index, so that a large object costs linear time to build.
  static constexpr std::size_t kLinearKeys = 16;

  bool OnNull(std::size_t) override { return put(Json(nullptr)); }
  bool OnBool(bool v, std::size_t) override { return put(Json(v)); }
  bool OnNumber(std::string_view lit, double v, std::size_t) override {
    bool integral = lit.find_first_of(".eE") == std::string_view::npos;
    // Integers are parsed again from the literal, since a double cannot hold 9007199254740993
    // exactly. Signed is tried first, then unsigned for values up to 18446744073709551615;
    // anything beyond either range stays a double.
    if (integral) {
      int64_t i = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), i);
      if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) return put(Json(i));
      uint64_t u = 0;
      r = std::from_chars(lit.data(), lit.data() + lit.size(), u);
      if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) return put(Json(u));
    }
    return put(Json(v));
  }
  bool OnString(const JsonString& s, std::size_t) override { return put(Json(s.Decode())); }
  bool OnKey(const JsonString& k, std::size_t) override {
    // Kept until the value arrives. A container is attached to its parent as soon as it opens,
    // which uses up the key before nested keys overwrite it.
    key_ = k.Decode();
    return true;
  }
  bool OnStartArray(std::size_t) override { return open(Json::array()); }
  bool OnEndArray(std::size_t) override { return close(); }
  bool OnStartObject(std::size_t) override { return open(Json::object()); }
  bool OnEndObject(std::size_t) override { return close(); }
  Error Stopped() const override { return Error::New("json: reading stopped"); }

  // Moves the tree out, so it is meant to be called once, after a scan that succeeded.
  Json Take() { return std::move(root_); }

 private:
  struct Open {
    Json* value;
    // Maps a key to its position rather than its address: pairs are only appended, so positions
    // hold when the storage grows.
    std::unordered_map<std::string, std::size_t> index;  // object keys past kLinearKeys
  };

  // Places v at the root, at the end of the innermost array or under key_ in the innermost object,
  // and returns where it landed so that open() can keep filling it.
  Json* put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = stack_.back();
    if (top.value->is_array()) {
      auto& arr = top.value->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = top.value->get_ref<Json::object_t&>();
    // A repeated key keeps its first position: {"a":1,"b":2,"a":3} yields a = 3, then b = 2.
    if (auto found = findKey(top, obj); found != obj.end()) {
      found->second = std::move(v);  // a repeated key: the last one wins
      return &found->second;
    }
    obj.emplace_back(std::move(key_), std::move(v));
    if (obj.size() > kLinearKeys) {
      // The 17th key finds the index empty and enters all 17; each later key adds just itself.
      if (top.index.empty()) {
        for (std::size_t i = 0; i < obj.size(); ++i) top.index.emplace(obj.begin()[i].first, i);
      } else {
        top.index.emplace(obj.back().first, obj.size() - 1);
      }
    }
    return &obj.back().second;
  }
  Json::object_t::iterator findKey(Open& top, Json::object_t& obj) {
    if (!top.index.empty()) {
      auto it = top.index.find(key_);
      return it == top.index.end() ? obj.end() : obj.begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (it->first == key_) return it;
    }
    return obj.end();
  }
  bool open(Json container) {
    // put() runs before the push, while the top of the stack is still the parent that receives the
    // container.
    stack_.push_back({put(std::move(container)), {}});
    return true;
  }
  // Popping is enough, as the container was built in its final place.
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Open> stack_;
  std::string key_;
};

}  // namespace

std::string JsonString::Decode() const { return decodeString(raw_, std::string::npos); }

std::string JsonString::DecodePrefix(std::size_t n) const { return decodeString(raw_, n); }

Result<std::size_t> ScanJson(std::string_view text, JsonEvents& events, const JsonLimits& limits) {
  return Scanner(text, events, limits).Run();
}

Result<Json> ParseBoundedJson(std::string_view text, const JsonLimits& limits) {
  TreeBuilder builder;
  auto end = ScanJson(text, builder, limits);
  // The builder never stops the scan, so a failure here is a syntax error, a number out of range
  // or a limit; the partial tree goes away with the builder.
  if (!end) return Fail(end.error());
  return builder.Take();
}

}  // namespace qorv::remote
