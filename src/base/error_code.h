#pragma once
// The conditions an error can name (ErrorCode) and their mapping from
// errno values and system error codes. An Error carries one of these
// through any number of wrappers (error.h); code reads it to choose
// behaviour, never the text. Plain values: any thread.

#include <cstdint>
#include <string_view>
#include <system_error>

namespace qorv {

// The condition an error stands for, set where the error arises and read
// through any number of wrappers (Error::Code, Error::Has).
enum class ErrorCode : uint8_t {
  kUnspecified,           // no condition named: only the text says what failed
  kCanceled,              // the operation's context was cancelled; ECANCELED
  kDeadlineExceeded,      // the operation's context reached its deadline
  kTimedOut,              // ETIMEDOUT: a connect, read, write, lookup or handshake waited too long
  kConnectionReset,       // ECONNRESET, ECONNABORTED: the peer dropped the connection
  kConnectionRefused,     // ECONNREFUSED, or a proxy reporting that the target refused
  kBrokenPipe,            // EPIPE: a write to a connection the peer has closed
  kEndOfStream,           // the stream ended where it may end (Asio's eof, "EOF")
  kUnexpectedEnd,         // the stream ended before the bytes it announced (a cut TLS stream too)
  kDescriptorsExhausted,  // EMFILE, ENFILE: no file descriptor free for the moment
  kDiskFull,              // ENOSPC, EDQUOT, or the free-space check refused the bytes
  kNotFound,              // ENOENT, ENOTDIR: the path or a folder on it does not exist
  kAlreadyExists,         // EEXIST
  kPermissionDenied,      // EACCES, EPERM, EROFS
  kHTTPStatus,            // the server answered with a status that fails the request
  kBadRangeResponse,      // a ranged answer the transfer cannot place (status, Content-Range, length)
  kRemoteFileChanged,     // the remote file's size or validators changed between requests
  kWriteUnconfirmed,      // bytes claimed by a transfer may not have reached the file
  kInvalidInput,          // EINVAL; a request, setting or field that the caller must correct
  kConflict,              // the request conflicts with the current state (a stale base, a task's status)
};

// The name of a code for logs and tests ("disk_full").
std::string_view ToString(ErrorCode code);
// The code of an errno value; kUnspecified for one without a condition here.
ErrorCode ErrorCodeOfErrno(int errnum);
// The code of a system or generic error code (by its errno); kUnspecified
// for the codes of other categories.
ErrorCode ErrorCodeOf(std::error_code code);

}  // namespace qorv
