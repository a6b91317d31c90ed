/*
 * Builds coded errors, finds the record inside an error tree and turns it into JSON. The NewError
 * overloads, NewErrorText and WithDetail all end in makeCoded, so an error's text, payload and
 * cause list come from one record. The readers look a record up through As<> and get a pointer
 * they do not own, which is null for an error without a record.
 */
#include "torrent/core/error.h"

#include <fmt/format.h>

namespace qorv::torrent {

namespace {

Error makeCoded(CodedError record) {
  // Text and causes are taken from the record before the last line moves it away. Code BT_X,
  // operation "open" and cause "denied" give "BT_X (open): denied".
  std::string text = record.operation.empty()
                         ? fmt::format("{}: {}", record.code, record.Message())
                         : fmt::format("{} ({}): {}", record.code, record.operation, record.Message());
  std::vector<Error> causes;
  // An empty cause adds no node to the tree; only the text shows it, as kNoCauseText.
  if (record.cause.valid()) causes.push_back(record.cause);
  return Error::Typed(std::move(record), std::move(text), std::move(causes));
}

}  // namespace

std::string CodedError::Message() const {
  return cause.valid() ? cause.Message() : std::string(kNoCauseText);
}

Error NewError(std::string_view code, std::string_view operation, std::string_view task_id,
               std::string_view path, Error cause) {
  return NewError(code, operation, task_id, path, std::move(cause), {});
}

Error NewError(std::string_view code, std::string_view operation, std::string_view task_id,
               std::string_view path, Error cause, ErrorDetails details) {
  return makeCoded(CodedError{.code = std::string(code),
                              .operation = std::string(operation),
                              .task_id = std::string(task_id),
                              .path = std::string(path),
                              .cause = std::move(cause),
                              .details = std::move(details)});
}

Error NewErrorText(std::string_view code, std::string_view operation, std::string_view task_id,
                   std::string_view path, std::string cause_text) {
  return NewError(code, operation, task_id, path, Error::New(std::move(cause_text)));
}

Error WithDetail(const Error& err, std::string_view key, std::string_view value) {
  const CodedError* rec = CodedErrorOf(err);
  if (!rec) return err;
  CodedError copy = *rec;
  // A value already stored under this key is replaced. The result is rebuilt from the record
  // alone, so plain errors wrapped around it are not carried over.
  copy.details[std::string(key)] = std::string(value);
  return makeCoded(std::move(copy));
}

const CodedError* CodedErrorOf(const Error& err) { return err.As<CodedError>(); }

bool HasErrorCode(const Error& err, std::string_view code) {
  // As<> looks at the node itself before its causes, so a record found here
  // is either err's own or one further down; either way the causes hold the
  // rest of the tree.
  const CodedError* rec = err.As<CodedError>();
  if (!rec) return false;
  if (rec->code == code) return true;
  // The outermost record may carry another code than one below it. BT_STORAGE_ERROR caused by
  // BT_PATH_ESCAPE matches both here, while ErrorCodeOf reports only the outer one.
  for (const auto& cause : err.Causes()) {
    if (HasErrorCode(cause, code)) return true;
  }
  return false;
}

std::string ErrorCodeOf(const Error& err) {
  const CodedError* rec = CodedErrorOf(err);
  return rec ? rec->code : std::string();
}

Error EnsureCoded(const Error& err, std::string_view code, std::string_view operation,
                  std::string_view task_id) {
  // A code set deeper down wins over the one passed in, so repeated calls on the way up wrap an
  // error once at most.
  if (!err.valid() || CodedErrorOf(err)) return err;
  return NewError(code, operation, task_id, {}, err);
}

Json ToJson(const CodedError& e) {
  Json j = Json::object();
  j["code"] = e.code;
  if (!e.operation.empty()) j["operation"] = e.operation;
  if (!e.task_id.empty()) j["task_id"] = e.task_id;
  if (!e.path.empty()) j["path"] = e.path;
  j["message"] = e.Message();
  if (!e.details.empty()) j["details"] = MapToJson(e.details);
  return j;
}

Json ErrorToJson(const Error& err) {
  const CodedError* rec = CodedErrorOf(err);
  return rec ? ToJson(*rec) : Json(nullptr);
}

}  // namespace qorv::torrent
