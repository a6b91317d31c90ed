#include "network/ftp_control.h"

#include <algorithm>
#include <charconv>

namespace qorv::network {
namespace {

// A line longer than this is not an FTP reply.
constexpr std::size_t kMaxReplyLine = 64 * 1024;

struct CodeLine {
  int code = 0;
  bool continued = false;
  std::string text;
};

std::optional<CodeLine> parseCodeLine(std::string_view line) {
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) return std::nullopt;
  int code = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + 3, code);
  if (ec != std::errc() || p != line.data() + 3 || code < 100) return std::nullopt;
  return CodeLine{code, line[3] == '-', std::string(line.substr(4))};
}

}  // namespace

Error newFTPReplyError(int code, std::string message) {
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
  auto left = *deadline_ - std::chrono::steady_clock::now();
  // A passed deadline still has to fail the call, not lift the limit.
  return left > Conn::Duration::zero() ? Conn::Duration(left) : Conn::Duration(1);
}

Status FTPReplyReader::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[kBufferSize];
  auto r = conn_->Read(ctx_, tmp, Remaining());
  buf_.append(tmp, r.n);
  if (r.n > 0) return Ok();
  if (r.err) return Fail(r.err);
  return Fail(Error::New("FTP control read made no progress"));
}

Result<std::string> FTPReplyReader::ReadLine() {
  for (;;) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > kMaxReplyLine) return Fail(Error::New("FTP reply line too long"));
    if (auto st = fill(); !st) {
      if (st.error().Is(ErrEOF) && buf_.size() > pos_) return Fail(ErrUnexpectedEOF);
      return Fail(st.error());
    }
  }
}

Result<FTPReply> FTPReplyReader::ReadReply() {
  auto first = ReadLine();
  if (!first) return Fail(first.error());
  auto head = parseCodeLine(*first);
  if (!head) return Fail(Errorf("short response: {}", *first));
  FTPReply reply{head->code, head->text};
  bool continued = head->continued;
  while (continued) {
    auto line = ReadLine();
    if (!line) return Fail(line.error());
    auto more = parseCodeLine(*line);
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
