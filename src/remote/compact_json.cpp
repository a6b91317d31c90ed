#include "remote/compact_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/quote.h"

namespace qorv::remote {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

std::string toChars(double value, std::chars_format format) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, format);
  return std::string(buf, res.ptr);
}

// The decimal exponent of the shortest form: the position of the first
// significant digit relative to the decimal point.
int decimalExponent(double value) {
  std::string sci = toChars(value, std::chars_format::scientific);
  auto e = sci.find('e');
  return std::atoi(sci.c_str() + e + 1);
}

// The shortest round-trip digits written without an exponent, padded with
// zeros (Go's 'f' with precision -1; to_chars' fixed form would print the
// exact binary value of large numbers instead).
std::string shortestFixed(double value) {
  std::string sci = toChars(value, std::chars_format::scientific);
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  auto e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp >= 0) {
    auto int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

void appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      out += std::isfinite(d) ? CompactJsonFloat(d) : "null";
      return;
    }
    case Json::value_t::string:
      AppendCompactJsonString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendCompactJsonString(out, it.key());
        out += ':';
        appendValue(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendCompactJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t start = i;
    bool valid = true;
    char32_t r = DecodeRune(text, i, &valid);
    if (!valid) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(r));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
}

std::string CompactJsonFloat(double value) {
  double abs = std::fabs(value);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string s = toChars(value, std::chars_format::scientific);
    // Go writes e-07 as e-7 (only for negative two-digit exponents).
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
    return s;
  }
  return shortestFixed(value);
}

std::string ShortestFloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  int exp = decimalExponent(value);
  if (exp < -4 || exp >= 6) return toChars(value, std::chars_format::scientific);
  return shortestFixed(value);
}

std::string CompactJsonEncode(const Json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace qorv::remote
