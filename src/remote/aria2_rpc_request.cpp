#include "remote/aria2_rpc_request.h"

#include "base/quote.h"
#include "remote/json_reader.h"

namespace qorv::remote {
namespace {

constexpr std::string_view kTokenPrefix = "token:";
// Longer keys are none of the four envelope keys.
constexpr std::size_t kEnvelopeKeyLimit = 64;
// A JSON escape takes at most six bytes per decoded byte.
constexpr std::size_t kMaxEscapeBytes = 6;

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    case Kind::kString: return "string";
    case Kind::kBool: return "bool";
    default: return "number";
  }
}

Error fieldKindError(Kind got, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into JsonRpcRequest.{} of type {}", kindName(got), field, want);
}

Error fieldSizeError(std::string_view field) {
  return Errorf("json: JsonRpcRequest.{} longer than {} bytes", field, kJsonRpcFieldLimit);
}

// Keeps the small envelope fields and where `params` lies. Reads every
// event to the end, so that a malformed text is reported as such before a
// field of the wrong kind (the first such fault is kept).
class EnvelopeReader final : public JsonEvents {
 public:
  EnvelopeReader(std::string_view body, std::size_t token_limit) : body_(body), token_limit_(token_limit) {}

  bool OnNull(std::size_t) override { return scalar(Kind::kNull, nullptr, {}, 0); }
  bool OnBool(bool, std::size_t) override { return scalar(Kind::kBool, nullptr, {}, 0); }
  bool OnNumber(std::string_view lit, double v, std::size_t) override { return scalar(Kind::kNumber, nullptr, lit, v); }
  bool OnString(const JsonString& s, std::size_t) override { return scalar(Kind::kString, &s, {}, 0); }
  bool OnKey(const JsonString& key, std::size_t) override {
    if (depth_ != 1) return true;
    field_ = Field::kOther;
    if (key.Raw().size() > kEnvelopeKeyLimit) return true;
    std::string name = ToLowerASCII(key.Decode());
    if (name == "id") field_ = Field::kId;
    if (name == "jsonrpc") field_ = Field::kJsonRpc;
    if (name == "method") field_ = Field::kMethod;
    if (name == "params") field_ = Field::kParams;
    return true;
  }
  bool OnStartArray(std::size_t offset) override {
    if (depth_ == 0) {
      fault(Errorf("json: cannot unmarshal array into JsonRpcRequest"));
    } else if (depth_ == 1 && field_ == Field::kParams) {
      in_params_ = true;
      params_begin_ = offset;
      params_elements_ = 0;
      env_.token.reset();
    } else {
      element(Kind::kArray);
    }
    ++depth_;
    return true;
  }
  bool OnEndArray(std::size_t end) override {
    --depth_;
    if (depth_ == 1 && in_params_) {
      in_params_ = false;
      env_.params_text = params_elements_ == 0 ? std::string_view() : body_.substr(params_begin_, end - params_begin_);
    }
    return true;
  }
  bool OnStartObject(std::size_t) override {
    element(Kind::kObject);
    ++depth_;
    return true;
  }
  bool OnEndObject(std::size_t) override {
    --depth_;
    return true;
  }
  Error Stopped() const override { return Error::New("json: reading stopped"); }

  Result<JsonRpcEnvelope> Finish() {
    if (first_) return Fail(first_);
    return std::move(env_);
  }

 private:
  enum class Field { kOther, kId, kJsonRpc, kMethod, kParams };

  void fault(Error e) {
    if (!first_) first_ = std::move(e);
  }

  bool scalar(Kind kind, const JsonString* s, std::string_view lit, double number) {
    if (depth_ == 0) {
      if (kind != Kind::kNull) fault(Errorf("json: cannot unmarshal {} into JsonRpcRequest", kindName(kind)));
      return true;
    }
    if (depth_ == 2 && in_params_ && params_elements_ == 0 && kind == Kind::kString) token(*s);
    if (depth_ == 1) member(kind, s, lit, number);
    element(kind);
    return true;
  }

  // A value that starts at the parameters' level counts as one of them.
  void element(Kind kind) {
    if (depth_ == 2 && in_params_) ++params_elements_;
    if (depth_ == 1 && (kind == Kind::kArray || kind == Kind::kObject)) {
      member(kind, nullptr, {}, 0);
    }
  }

  void member(Kind kind, const JsonString* s, std::string_view lit, double number) {
    switch (field_) {
      case Field::kId:
        if (kind == Kind::kNull) {
          env_.id = nullptr;
        } else if (kind == Kind::kNumber) {
          if (lit.size() > kJsonRpcFieldLimit) return fault(fieldSizeError("id"));
          env_.id = number;
        } else if (kind == Kind::kString) {
          if (s->Raw().size() > kJsonRpcFieldLimit) return fault(fieldSizeError("id"));
          env_.id = s->Decode();
        } else {
          fault(fieldKindError(kind, "id", "string, number or null"));
        }
        return;
      case Field::kJsonRpc:
      case Field::kMethod: {
        const char* name = field_ == Field::kJsonRpc ? "jsonrpc" : "method";
        std::string& out = field_ == Field::kJsonRpc ? env_.jsonrpc : env_.method;
        if (kind == Kind::kString) {
          if (s->Raw().size() > kJsonRpcFieldLimit) return fault(fieldSizeError(name));
          out = s->Decode();
        } else if (kind != Kind::kNull) {
          fault(fieldKindError(kind, name, "string"));
        }
        return;
      }
      case Field::kParams:
        if (kind == Kind::kNull) {
          env_.params_text = {};
          env_.token.reset();
        } else if (kind != Kind::kArray) {
          fault(fieldKindError(kind, "params", "array"));
        }
        return;
      case Field::kOther:
        return;
    }
  }

  void token(const JsonString& s) {
    if (s.DecodePrefix(kTokenPrefix.size()) != kTokenPrefix) return;
    JsonRpcToken t;
    // The decoded text is at least a sixth of the written one.
    if (s.Raw().size() / kMaxEscapeBytes > kTokenPrefix.size() + token_limit_) {
      t.too_long = true;
    } else {
      t.value = s.Decode().substr(kTokenPrefix.size());
      if (t.value.size() > token_limit_) {
        t.value.clear();
        t.too_long = true;
      }
    }
    env_.token = std::move(t);
  }

  const std::string_view body_;
  const std::size_t token_limit_;
  JsonRpcEnvelope env_;
  Error first_;
  int depth_ = 0;  // containers open around the next value
  Field field_ = Field::kOther;
  bool in_params_ = false;
  std::size_t params_begin_ = 0;
  std::size_t params_elements_ = 0;
};

}  // namespace

Result<JsonRpcEnvelope> scanJsonRpcEnvelope(std::string_view body, std::size_t token_limit) {
  EnvelopeReader reader(body, token_limit);
  if (auto end = ScanJson(body, reader); !end) return Fail(end.error());
  return reader.Finish();
}

Result<std::vector<Json>> decodeJsonRpcParams(const JsonRpcEnvelope& envelope) {
  if (envelope.params_text.empty()) return std::vector<Json>{};
  auto tree = ParseBoundedJson(envelope.params_text);
  if (!tree) return Fail(tree.error());
  auto& items = tree->get_ref<Json::array_t&>();
  return std::vector<Json>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

Result<JsonRpcRequest> decodeJsonRpcRequest(std::string_view body) {
  auto env = scanJsonRpcEnvelope(body, 0);
  if (!env) return Fail(env.error());
  auto params = decodeJsonRpcParams(*env);
  if (!params) return Fail(params.error());
  return JsonRpcRequest{std::move(env->id), std::move(env->jsonrpc), std::move(env->method), std::move(*params)};
}

}  // namespace qorv::remote
