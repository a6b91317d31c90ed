#include "base/error.h"

#include <cstring>
#include <optional>

namespace qorv {

struct Error::Node {
  std::string message;
  ErrorCode kind = ErrorCode::kUnspecified;
  bool joined = false;
  std::error_code code;
  std::vector<Error> causes;
  std::shared_ptr<const void> payload;
  std::optional<std::type_index> payload_type;
};

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::New(ErrorCode code, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->kind = code;
  return Error(std::move(n));
}

Error Error::FromCode(std::error_code code, std::string message) {
  return FromCode(code, ErrorCodeOf(code), std::move(message));
}

Error Error::FromCode(std::error_code code, ErrorCode kind, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->code = code;
  n->kind = kind;
  return Error(std::move(n));
}

Error Error::FromErrno(int errnum, std::string_view op) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof(buf));
  std::string msg = op.empty() ? std::string(text) : fmt::format("{}: {}", op, text);
  return FromCode(std::error_code(errnum, std::system_category()), std::move(msg));
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  for (auto& c : causes) {
    if (c.valid()) n->causes.push_back(std::move(c));
  }
  return Error(std::move(n));
}

Error Error::Wrap(ErrorCode code, std::string message, std::vector<Error> causes) {
  Error err = Wrap(std::move(message), std::move(causes));
  err.node_->kind = code;
  return err;
}

Error Error::Wrap(std::string message, Error cause) {
  std::vector<Error> causes;
  causes.push_back(std::move(cause));
  return Wrap(std::move(message), std::move(causes));
}

Error Error::Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  std::string text;
  for (auto& e : errors) {
    if (!e.valid()) continue;
    if (!text.empty()) text += '\n';
    text += e.Message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  Error joined = Wrap(std::move(text), std::move(kept));
  joined.node_->joined = true;
  return joined;
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

ErrorCode Error::Code() const {
  if (!node_) return ErrorCode::kUnspecified;
  if (node_->kind != ErrorCode::kUnspecified) return node_->kind;
  for (const auto& c : node_->causes) {
    if (ErrorCode code = c.Code(); code != ErrorCode::kUnspecified) return code;
  }
  return ErrorCode::kUnspecified;
}

bool Error::Has(ErrorCode code) const {
  if (!node_) return false;
  if (node_->kind == code) return true;
  for (const auto& c : node_->causes) {
    if (c.Has(code)) return true;
  }
  return false;
}

bool Error::Joined() const { return node_ && node_->joined; }

std::error_code Error::SystemCode() const {
  if (!node_) return {};
  if (node_->code) return node_->code;
  for (const auto& c : node_->causes) {
    if (auto code = c.SystemCode()) return code;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return false;
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

bool Error::HasSystemCode(std::error_code code) const {
  if (!node_) return false;
  if (node_->code == code) return true;
  for (const auto& c : node_->causes) {
    if (c.HasSystemCode(code)) return true;
  }
  return false;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> kNone;
  return node_ ? node_->causes : kNone;
}

void Error::setPayload(std::shared_ptr<const void> payload, std::type_index type) {
  node_->payload = std::move(payload);
  node_->payload_type = type;
}

const void* Error::findPayload(std::type_index type) const {
  if (!node_) return nullptr;
  if (node_->payload_type && *node_->payload_type == type) return node_->payload.get();
  for (const auto& c : node_->causes) {
    if (const void* p = c.findPayload(type)) return p;
  }
  return nullptr;
}

const Error ErrCanceled = Error::New(ErrorCode::kCanceled, "context canceled");
const Error ErrDeadlineExceeded = Error::New(ErrorCode::kDeadlineExceeded, "context deadline exceeded");

}  // namespace qorv
