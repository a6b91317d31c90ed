#include "network/ftp_response_body.h"

#include <algorithm>

namespace qorv::network {
namespace {

constexpr auto kDefaultFinalResponseTimeout = std::chrono::seconds(10);

// A read that gave neither bytes nor an error.
const Error kErrNoProgress = Error::New("multiple Read calls return no data or error");

Error joinErrors(std::initializer_list<Error> errs) { return Error::Join(std::vector<Error>(errs)); }

// The error of a step for a join; the empty error when the step succeeded.
Error errorOf(const Status& st) { return st ? Error() : st.error(); }

}  // namespace

const Error errFTPTransferAborted = Error::New("FTP transfer aborted");

Error newFTPTransferStatusError(int code, std::string message, bool suppressible) {
  std::string text = fmt::format("FTP transfer failed with code {}: {}", code, message);
  // A suppressible 426 matches errFTPTransferAborted through its cause.
  std::vector<Error> causes;
  if (code == 426 && suppressible) causes.push_back(errFTPTransferAborted);
  return Error::Typed(ftpTransferStatusError{code, std::move(message), suppressible}, std::move(text),
                      std::move(causes));
}

bool IsOnlyFTPTransferAborted(const Error& err) {
  if (!err) return false;
  if (err == errFTPTransferAborted) return true;
  const auto& causes = err.Causes();
  if (causes.empty()) {
    const auto* status = err.As<ftpTransferStatusError>();
    return status && status->Code == 426 && status->suppressible;
  }
  return std::all_of(causes.begin(), causes.end(), [](const Error& c) { return IsOnlyFTPTransferAborted(c); });
}

FTPResponseBody::FTPResponseBody(ContextPtr ctx, std::unique_ptr<Conn> data, std::unique_ptr<Conn> control,
                                 std::unique_ptr<FTPReplyReader> reply_reader, Limits limits)
    : ctx_(std::move(ctx)),
      data_conn_(std::move(data)),
      control_conn_(std::move(control)),
      tp_(std::move(reply_reader)),
      limits_(limits) {}

FTPResponseBody::~FTPResponseBody() { (void)Close(); }

Conn::Duration FTPResponseBody::finalTimeout() const {
  if (limits_.FinalResponseTimeout > Conn::Duration::zero()) return limits_.FinalResponseTimeout;
  return kDefaultFinalResponseTimeout;
}

bool FTPResponseBody::expectedRangeRead() const {
  return limits_.AllowExpectedRangeAbort && limits_.ExpectedBytes > 0 &&
         bytes_read_.load() == limits_.ExpectedBytes && !saw_data_eof_.load() && limits_.RestartConfirmed;
}

Status FTPResponseBody::finishTransfer(bool expected_abort) {
  std::lock_guard lock(final_mu_);
  if (!final_status_) final_status_ = readFinalReply(expected_abort);
  return *final_status_;
}

Status FTPResponseBody::readFinalReply(bool expected_abort) {
  // Closing the data connection is what tells the server we are done with
  // a range.
  if (data_conn_) data_conn_->Close();
  if (!control_conn_ || !tp_) return Fail(Error::New("FTP transfer is missing its control connection"));
  tp_->SetDeadline(std::chrono::steady_clock::now() + finalTimeout());
  auto reply = tp_->ReadReply();
  if (!reply) {
    control_conn_->Close();
    return Fail(Wrapf("read FTP final response: {}", reply.error()));
  }
  if ((reply->Code == 426 && expected_abort) || (reply->Code >= 200 && reply->Code <= 299)) return Ok();
  return Fail(newFTPTransferStatusError(reply->Code, reply->Message, reply->Code == 426));
}

Status FTPResponseBody::confirmExpectedTransferEnd() {
  if (!data_conn_) return Fail(Error::New("FTP transfer is missing its data connection"));
  char byte;
  auto r = data_conn_->Read(ctx_, std::span<char>(&byte, 1), finalTimeout());
  if (r.n == 0) {
    if (r.err.Is(ErrEOF)) {
      saw_data_eof_ = true;
      return finishTransfer(false);
    }
    return Fail(joinErrors({r.err ? r.err : kErrNoProgress, errorOf(finishTransfer(false))}));
  }
  bytes_read_ += static_cast<int64_t>(r.n);
  Error read_err = r.err && !r.err.Is(ErrEOF) ? r.err : Error();
  return Fail(joinErrors({Errorf("FTP transfer exceeded expected size {}", limits_.ExpectedBytes), read_err,
                          errorOf(finishTransfer(false))}));
}

ReadResult FTPResponseBody::Read(std::span<char> buf) {
  const int64_t expected = limits_.ExpectedBytes;
  if (expected > 0) {
    int64_t read = bytes_read_.load();
    if (read >= expected) {
      Status st = limits_.AllowExpectedRangeAbort ? finishTransfer(expectedRangeRead()) : confirmExpectedTransferEnd();
      return {0, st ? ErrEOF : st.error()};
    }
    buf = buf.first(std::min<std::size_t>(buf.size(), static_cast<std::size_t>(expected - read)));
  }
  if (!data_conn_) return {0, Error::New("FTP transfer is missing its data connection")};
  auto r = data_conn_->Read(ctx_, buf, std::max(limits_.ReadTimeout, Conn::Duration::zero()));
  bytes_read_ += static_cast<int64_t>(r.n);
  // A failed range read hands on no bytes: they could not be trusted.
  const std::size_t on_error = limits_.RangeRequested ? 0 : r.n;
  if (r.err.Is(ErrEOF)) {
    saw_data_eof_ = true;
    if (Status st = finishTransfer(false); !st) return {on_error, st.error()};
    if (expected > 0 && bytes_read_.load() < expected) return {r.n, ErrUnexpectedEOF};
    return {r.n, ErrEOF};
  }
  if (!r.err) {
    if (expectedRangeRead()) {
      if (Status st = finishTransfer(true); !st) return {0, st.error()};
      return {r.n, ErrEOF};
    }
    if (expected == 0 || bytes_read_.load() < expected) return {r.n, {}};
    if (Status st = confirmExpectedTransferEnd(); !st) return {on_error, st.error()};
    return {r.n, ErrEOF};
  }
  return {on_error, r.err};
}

Status FTPResponseBody::Close() {
  std::lock_guard lock(close_mu_);
  if (close_status_) return *close_status_;
  closed_ = true;
  Status result = finishTransfer(expectedRangeRead());
  if (control_conn_ && tp_) {
    // No reply is awaited: the transfer's outcome is already known.
    (void)sendCommand(*tp_, "QUIT");
  }
  if (control_conn_) control_conn_->Close();
  close_status_ = result;
  return result;
}

}  // namespace qorv::network
