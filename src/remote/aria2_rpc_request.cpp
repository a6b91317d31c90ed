#include "remote/aria2_rpc_request.h"

#include "base/quote.h"

namespace qorv::remote {
namespace {

const char* kindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    default: return "number";
  }
}

// Bytes that are not valid UTF-8 read as U+FFFD instead of failing the
// request, as the clients' own JSON writers may send them.
std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    size_t start = i;
    bool valid = true;
    char32_t r = DecodeRune(s, i, &valid);
    if (valid) {
      out.append(s.substr(start, i - start));
    } else {
      AppendRune(out, r);
    }
  }
  return out;
}

// Every number of a decoded `id` is a double.
Json numbersAsDoubles(const Json& j) {
  if (j.is_number()) return Json(j.get<double>());
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(numbersAsDoubles(e));
    return out;
  }
  if (j.is_object()) {
    Json out = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = numbersAsDoubles(it.value());
    return out;
  }
  return j;
}

Error fieldKindError(const Json& got, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into JsonRpcRequest.{} of type {}", kindName(got), field, want);
}

// The parser's message without its exception tag and without the input it
// last read, which may hold the caller's token.
std::string parseErrorText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string out(what);
  auto last = out.find("; last read:");
  if (last != std::string::npos) {
    // Only the parser's own "; expected ..." may follow the input it read.
    auto expected = out.rfind("; expected ");
    out.erase(last, expected == std::string::npos || expected < last ? std::string::npos : expected - last);
  }
  return out;
}

}  // namespace

Result<JsonRpcRequest> decodeJsonRpcRequest(std::string_view body) {
  std::string text = replaceInvalidUTF8(body);
  if (TrimSpace(text).empty()) return Fail(Error::New("EOF"));

  Json value;
  nlohmann::detail::json_sax_dom_parser<Json> sax(value, true);
  try {
    // Not strict: the first value ends the read; what follows is ignored.
    if (!Json::sax_parse(text, &sax, Json::input_format_t::json, false) || sax.is_errored()) {
      return Fail(Error::New("invalid JSON"));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(parseErrorText(e.what())));
  }

  JsonRpcRequest req;
  if (value.is_null()) return req;
  if (!value.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into JsonRpcRequest", kindName(value)));
  }
  Error first;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string key = ToLowerASCII(it.key());
    const Json& v = it.value();
    if (key == "id") {
      req.id = numbersAsDoubles(v);
    } else if (key == "jsonrpc" || key == "method") {
      std::string& field = key == "jsonrpc" ? req.jsonrpc : req.method;
      if (v.is_string()) {
        field = v.get<std::string>();
      } else if (!v.is_null() && !first) {
        first = fieldKindError(v, key, "string");
      }
    } else if (key == "params") {
      if (v.is_array()) {
        req.params.assign(v.begin(), v.end());
      } else if (v.is_null()) {
        req.params.clear();
      } else if (!first) {
        first = fieldKindError(v, key, "array");
      }
    }
  }
  if (first) return Fail(first);
  return req;
}

}  // namespace qorv::remote
