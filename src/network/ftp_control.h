#pragma once
// The control channel of one FTP session: the reply reader (RFC 959 replies
// through one 4096-byte buffer, multi-line replies read whole) and the
// command writer, which refuses any command that would carry a line break.
//
// Thread contract: used by the thread that runs the request and then by the
// chunk worker that reads the response body, one at a time. Every read and
// write passes the request's context, so cancelling the request aborts a
// blocked call at once. The reader does not own the connection.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "network/conn.h"

namespace qorv::network {

// One FTP reply: the three-digit code and its text (the lines of a
// multi-line reply joined with "\n").
struct FTPReply {
  int Code = 0;
  std::string Message;
};

// A reply whose code is not the one a step expected: "%03d %s".
struct FTPReplyError {
  int Code = 0;
  std::string Message;
};
Error newFTPReplyError(int code, std::string message);

class FTPReplyReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // `conn` must outlive the reader. `pending` holds bytes that already
  // arrived for this stream (behind a proxy's answer).
  FTPReplyReader(Conn* conn, ContextPtr ctx, std::string pending = {});

  // Later reads and writes fail once `deadline` has passed; nullopt: none.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // The time left before the deadline (zero: no deadline).
  Conn::Duration Remaining() const;

  // One line without its CR LF.
  Result<std::string> ReadLine();
  // One reply of any code.
  Result<FTPReply> ReadReply();
  // One reply that must carry `code`; any other code is an FTPReplyError.
  Result<FTPReply> ReadReplyExpect(int code);

  Conn* conn() const { return conn_; }
  const ContextPtr& ctx() const { return ctx_; }

 private:
  Status fill();

  Conn* conn_;  // not owned
  ContextPtr ctx_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Writes `command` and CR LF on the control connection. A command that
// holds CR or LF (a path, user name or password carrying one) is refused
// and nothing is written; the refusal never repeats the command's text.
Status sendCommand(const FTPReplyReader& control, std::string_view command);
// The refusal of sendCommand.
extern const Error errFTPCommandLineBreak;

}  // namespace qorv::network
