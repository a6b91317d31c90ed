/*
 * Reads FTP replies from one borrowed connection and writes commands to it. ReadReply and a lone
 * ReadLine start a time and byte budget with beginReply, then take lines out of buf_, which fill
 * tops up from the connection; ReadReplyExpect adds the check of the code. Bytes behind a finished
 * line stay in buf_ for the next call, so a session has to keep using the same reader. sendCommand
 * writes through that reader's connection and context, bound by the session deadline but not by
 * the reply budget.
 */
#include "network/ftp_control.h"

#include <algorithm>
#include <charconv>

namespace qorv::network {
namespace {

using Clock = std::chrono::steady_clock;

// What is left of `deadline` as a read bound; a passed deadline still has to
// fail the call, not lift the limit, so it is never zero.
Conn::Duration leftUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  return left > Conn::Duration::zero() ? Conn::Duration(left) : Conn::Duration(1);
}

struct CodeLine {
  int code = 0;
  bool continued = false;
  std::string text;
};

// Wants three digits, at least 100, then a space or a dash: "220-Hi" gives code 220, continued,
// text "Hi". A bare "220" is too short and gives nullopt.
std::optional<CodeLine> parseCodeLine(std::string_view line) {
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) return std::nullopt;
  int code = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + 3, code);
  if (ec != std::errc() || p != line.data() + 3 || code < 100) return std::nullopt;
  return CodeLine{code, line[3] == '-', std::string(line.substr(4))};
}

}  // namespace

Error newFTPReplyError(int code, std::string message) {
  // Formatted before message is moved into the typed value below.
  std::string text = fmt::format("{:03d} {}", code, message);
  return Error::Typed(FTPReplyError{code, std::move(message)}, std::move(text));
}

FTPReplyReader::FTPReplyReader(Conn* conn, ContextPtr ctx, std::string pending)
    : conn_(conn), ctx_(std::move(ctx)), buf_(std::move(pending)) {}

void FTPReplyReader::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline;
}

Conn::Duration FTPReplyReader::Remaining() const {
  if (!deadline_) return Conn::Duration::zero();
  return leftUntil(*deadline_);
}

void FTPReplyReader::SetReplyTimeout(Conn::Duration timeout) {
  reply_timeout_ = timeout > Conn::Duration::zero() ? timeout : kDefaultReplyTimeout;
}

void FTPReplyReader::beginReply() {
  reply_deadline_ = Clock::now() + reply_timeout_;
  reply_bytes_ = 0;
}

Conn::Duration FTPReplyReader::readBudget() const {
  std::optional<Clock::time_point> end = reply_deadline_;
  // The earlier end wins: with 3 s left to the session deadline and 10 s for the reply, the read
  // gets 3 s.
  if (deadline_ && (!end || *deadline_ < *end)) end = deadline_;
  return end ? leftUntil(*end) : Conn::Duration::zero();
}

Status FTPReplyReader::fill() {
  // Drops the consumed front, so buf_ holds unread bytes only and does not grow over the session.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[kBufferSize];
  auto r = conn_->Read(ctx_, tmp, readBudget());
  buf_.append(tmp, r.n);
  // Bytes win over an error delivered with them: the data is used first.
  if (r.n > 0) return Ok();
  // EOF keeps its own identity even when late, because readLine tests for it.
  if (r.err && reply_deadline_ && Clock::now() >= *reply_deadline_ && !r.err.Is(ErrEOF)) {
    return Fail(Wrapf("FTP reply not complete within {:g}s: {}",
                      std::chrono::duration<double>(reply_timeout_).count(), r.err));
  }
  if (r.err) return Fail(r.err);
  return Fail(Error::New("FTP control read made no progress"));
}

const Error errFTPReplyTooLong = Error::New("FTP reply too long");

Result<std::string> FTPReplyReader::ReadLine() {
  const bool own_reply = !reply_deadline_;
  if (own_reply) beginReply();
  auto line = readLine();
  if (own_reply) reply_deadline_.reset();
  return line;
}

Result<std::string> FTPReplyReader::readLine() {
  for (;;) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      // The line end counts too: "213 5" with CR LF adds 7.
      reply_bytes_ += nl + 1 - pos_;
      if (reply_bytes_ > kMaxReplyBytes) return Fail(errFTPReplyTooLong);
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Tested before each further read, so a line that never ends fails at most one read past the
    // limit.
    if (reply_bytes_ + (buf_.size() - pos_) > kMaxReplyBytes) return Fail(errFTPReplyTooLong);
    if (auto st = fill(); !st) {
      if (st.error().Is(ErrEOF) && buf_.size() > pos_) return Fail(ErrUnexpectedEOF);
      return Fail(st.error());
    }
  }
}

Result<FTPReply> FTPReplyReader::ReadReply() {
  beginReply();
  auto reply = readReply();
  // Reset after a failure too: a leftover deadline would make the next ReadLine skip beginReply
  // and run on this reply's budget.
  reply_deadline_.reset();
  return reply;
}

Result<FTPReply> FTPReplyReader::readReply() {
  auto first = readLine();
  if (!first) return Fail(first.error());
  auto head = parseCodeLine(*first);
  if (!head) return Fail(Errorf("short response: {}", *first));
  FTPReply reply{head->code, head->text};
  bool continued = head->continued;
  while (continued) {
    auto line = readLine();
    if (!line) return Fail(line.error());
    auto more = parseCodeLine(*line);
    // After "211-Features", the lines "SIZE" and "213 x" are text; "211 End" closes the reply.
    if (!more || more->code != reply.Code) {
      reply.Message += "\n" + *line;  // a text line inside a multi-line reply
      continue;
    }
    reply.Message += "\n" + more->text;
    continued = more->continued;
  }
  return reply;
}

Result<FTPReply> FTPReplyReader::ReadReplyExpect(int code) {
  auto reply = ReadReply();
  if (!reply) return reply;
  if (reply->Code != code) return Fail(newFTPReplyError(reply->Code, reply->Message));
  return reply;
}

const Error errFTPCommandLineBreak = Error::New("FTP command refused: it contains a line break");

Status sendCommand(const FTPReplyReader& control, std::string_view command) {
  if (command.find_first_of("\r\n") != std::string_view::npos) return Fail(errFTPCommandLineBreak);
  std::string line(command);
  line += "\r\n";
  return control.conn()->Write(control.ctx(), line, control.Remaining());
}

}  // namespace qorv::network
