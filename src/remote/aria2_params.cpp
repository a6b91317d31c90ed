#include "remote/aria2_params.h"

#include <charconv>
#include <cmath>
#include <map>

#include "base/quote.h"
#include "remote/compact_json.h"

namespace qorv::remote {
namespace {

// strconv-style parsers also take an explicit plus sign.
std::string_view stripPlus(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

bool parseInt64(std::string_view s, int64_t* out) {
  s = stripPlus(s);
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool parseDouble(std::string_view s, double* out) {
  s = stripPlus(s);
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out, std::chars_format::general);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

}  // namespace

std::string aria2DefaultText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return ShortestFloatText(value.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ' ';
        first = false;
        out += aria2DefaultText(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::map<std::string, const Json*> sorted;
      for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = &it.value();
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + aria2DefaultText(*v);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

Result<std::string> aria2StringParam(const std::vector<Json>& params, size_t index,
                                     std::string_view label) {
  if (index >= params.size()) return Fail(Errorf("缺少{}参数", label));
  const Json& v = params[index];
  if (!v.is_string()) return Fail(Errorf("{}参数必须是非空字符串", label));
  std::string_view trimmed = TrimSpace(v.get_ref<const std::string&>());
  if (trimmed.empty()) return Fail(Errorf("{}参数必须是非空字符串", label));
  return std::string(trimmed);
}

Result<std::vector<std::string>> aria2URIListParam(const std::vector<Json>& params) {
  if (params.empty()) return Fail(Error::New("未提供下载链接"));
  const Json& v = params[0];
  if (!v.is_array()) return Fail(Error::New("下载链接参数必须是数组"));
  if (v.empty()) return Fail(Error::New("未提供下载链接"));
  std::vector<std::string> uris;
  for (const auto& e : v) {
    if (!e.is_string()) return Fail(Error::New("下载链接必须是非空字符串"));
    std::string_view trimmed = TrimSpace(e.get_ref<const std::string&>());
    if (trimmed.empty()) return Fail(Error::New("下载链接必须是非空字符串"));
    uris.emplace_back(trimmed);
  }
  return uris;
}

Result<Json> aria2OptionsParam(const std::vector<Json>& params, size_t index) {
  if (index >= params.size() || params[index].is_null()) return Json::object();
  if (!params[index].is_object()) return Fail(Error::New("options 参数必须是对象"));
  return params[index];
}

std::string aria2OptionString(const Json& options, std::string_view name) {
  if (!options.is_object()) return {};
  auto it = options.find(name);
  if (it == options.end() || it->is_null()) return {};
  return std::string(TrimSpace(aria2DefaultText(*it)));
}

Result<bool> aria2Bool(const Json& value, std::string_view name) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_null()) {
    std::string text = ToLowerASCII(TrimSpace(aria2DefaultText(value)));
    if (text == "true" || text == "yes" || text == "1") return true;
    if (text == "false" || text == "no" || text == "0") return false;
  }
  return Fail(Errorf("{} 必须是 true 或 false", name));
}

Result<double> aria2SeedLimitFloat(const Json& value, std::string_view name) {
  double d = 0;
  bool ok = false;
  if (value.is_number()) {
    d = value.get<double>();
    ok = true;
  } else if (value.is_string()) {
    ok = parseDouble(TrimSpace(value.get_ref<const std::string&>()), &d);
  }
  if (!ok || !std::isfinite(d) || (d < 0 && d != -1)) {
    return Fail(Errorf("{} 只能为 -1 或非负有限数值", name));
  }
  return d;
}

Result<int64_t> aria2Integer(const Json& value, std::string_view name) {
  // 2^63: the first double that no longer fits.
  constexpr double kInt64Limit = 9223372036854775808.0;
  if (value.is_number()) {
    double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -kInt64Limit && d < kInt64Limit) {
      return static_cast<int64_t>(d);
    }
  } else if (value.is_string()) {
    int64_t n = 0;
    if (parseInt64(TrimSpace(value.get_ref<const std::string&>()), &n)) return n;
  }
  return Fail(Errorf("{} 必须是整数", name));
}

Result<std::vector<std::string>> aria2HeaderValues(const Json& value) {
  if (value.is_null()) return std::vector<std::string>{};
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (value.is_array()) {
    std::vector<std::string> lines;
    for (const auto& e : value) {
      if (!e.is_string()) return Fail(Error::New("header 数组只能包含字符串"));
      lines.push_back(e.get<std::string>());
    }
    return lines;
  }
  return Fail(Error::New("header 选项必须是字符串或字符串数组"));
}

}  // namespace qorv::remote
