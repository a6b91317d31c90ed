#include "base/error_code.h"

#include <cerrno>

namespace qorv {

std::string_view ToString(ErrorCode code) {
  switch (code) {
    case ErrorCode::kUnspecified: return "unspecified";
    case ErrorCode::kCanceled: return "canceled";
    case ErrorCode::kDeadlineExceeded: return "deadline_exceeded";
    case ErrorCode::kTimedOut: return "timed_out";
    case ErrorCode::kConnectionReset: return "connection_reset";
    case ErrorCode::kConnectionRefused: return "connection_refused";
    case ErrorCode::kBrokenPipe: return "broken_pipe";
    case ErrorCode::kEndOfStream: return "end_of_stream";
    case ErrorCode::kUnexpectedEnd: return "unexpected_end";
    case ErrorCode::kDescriptorsExhausted: return "descriptors_exhausted";
    case ErrorCode::kDiskFull: return "disk_full";
    case ErrorCode::kNotFound: return "not_found";
    case ErrorCode::kAlreadyExists: return "already_exists";
    case ErrorCode::kPermissionDenied: return "permission_denied";
    case ErrorCode::kHTTPStatus: return "http_status";
    case ErrorCode::kBadRangeResponse: return "bad_range_response";
    case ErrorCode::kRemoteFileChanged: return "remote_file_changed";
    case ErrorCode::kWriteUnconfirmed: return "write_unconfirmed";
    case ErrorCode::kInvalidInput: return "invalid_input";
    case ErrorCode::kConflict: return "conflict";
  }
  return "unspecified";
}

ErrorCode ErrorCodeOfErrno(int errnum) {
  switch (errnum) {
    case ECANCELED: return ErrorCode::kCanceled;
    case ETIMEDOUT: return ErrorCode::kTimedOut;
    case ECONNRESET:
    case ECONNABORTED: return ErrorCode::kConnectionReset;
    case ECONNREFUSED: return ErrorCode::kConnectionRefused;
    case EPIPE: return ErrorCode::kBrokenPipe;
    case EMFILE:
    case ENFILE: return ErrorCode::kDescriptorsExhausted;
    case ENOSPC:
    case EDQUOT: return ErrorCode::kDiskFull;
    case ENOENT:
    case ENOTDIR: return ErrorCode::kNotFound;
    case EEXIST: return ErrorCode::kAlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorCode::kPermissionDenied;
    case EINVAL: return ErrorCode::kInvalidInput;
    default: return ErrorCode::kUnspecified;
  }
}

ErrorCode ErrorCodeOf(std::error_code code) {
  if (!code) return ErrorCode::kUnspecified;
  // By name as well: Boost's std wrappers of its system and generic
  // categories compare unequal to std's own.
  const std::string_view name = code.category().name();
  if (code.category() == std::system_category() || code.category() == std::generic_category() ||
      name == "system" || name == "generic") {
    return ErrorCodeOfErrno(code.value());
  }
  return ErrorCode::kUnspecified;
}

}  // namespace qorv
