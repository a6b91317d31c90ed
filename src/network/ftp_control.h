#pragma once
// The control channel of one FTP session: the reply reader (RFC 959 replies
// through one 4096-byte buffer, multi-line replies read whole) and the
// command writer, which refuses any command that would carry a line break.
// A server chooses how long a reply runs, so every reply is bounded: at most
// kMaxReplyBytes in all (its lines together) and at most the reply time-out
// from its first read to its last line; a multi-line reply that never ends
// fails with errFTPReplyTooLong or a time-out instead of growing.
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
  // The most one reply (all its lines with their line ends) may take.
  static constexpr std::size_t kMaxReplyBytes = 64 * 1024;
  // The time one reply may take when the owner sets none.
  static constexpr Conn::Duration kDefaultReplyTimeout = std::chrono::seconds(10);

  // `conn` must outlive the reader. `pending` holds bytes that already
  // arrived for this stream (behind a proxy's answer).
  FTPReplyReader(Conn* conn, ContextPtr ctx, std::string pending = {});

  // The time each reply (or each lone ReadLine) may take, counted from the
  // call that starts reading it; a zero or negative value keeps the default.
  void SetReplyTimeout(Conn::Duration timeout);

  // Later reads and writes fail once `deadline` has passed; nullopt: none.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // The time left before the deadline (zero: no deadline).
  Conn::Duration Remaining() const;

  // One line without its CR LF, bounded like a whole reply.
  Result<std::string> ReadLine();
  // One reply of any code.
  Result<FTPReply> ReadReply();
  // One reply that must carry `code`; any other code is an FTPReplyError.
  Result<FTPReply> ReadReplyExpect(int code);

  Conn* conn() const { return conn_; }
  const ContextPtr& ctx() const { return ctx_; }

 private:
  Status fill();
  Result<std::string> readLine();
  Result<FTPReply> readReply();
  void beginReply();
  // The bound of the next read: the earlier of the deadline and the end of
  // the reply being read; never zero while a reply is read.
  Conn::Duration readBudget() const;

  Conn* conn_;  // not owned
  ContextPtr ctx_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  Conn::Duration reply_timeout_ = kDefaultReplyTimeout;
  // Set while a reply is read: when it must be complete, and its bytes so far.
  std::optional<std::chrono::steady_clock::time_point> reply_deadline_;
  std::size_t reply_bytes_ = 0;
};

// A reply (or line) longer than FTPReplyReader::kMaxReplyBytes.
extern const Error errFTPReplyTooLong;

// Writes `command` and CR LF on the control connection. A command that
// holds CR or LF (a path, user name or password carrying one) is refused
// and nothing is written; the refusal never repeats the command's text.
Status sendCommand(const FTPReplyReader& control, std::string_view command);
// The refusal of sendCommand.
extern const Error errFTPCommandLineBreak;

}  // namespace qorv::network
