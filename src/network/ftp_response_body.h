#pragma once
// FTPResponseBody: the body of an FTP retrieval shaped as an HTTP response
// body. It streams the data connection, stops after the bytes the request
// asked for, tells a clean end from a short or an overlong one, reads the
// server's final reply on the control connection exactly once, and accepts
// the server's 426 (transfer aborted) when the reader stopped after a
// bounded range on purpose.
//
// Thread contract: read and closed by one chunk worker. Every read passes
// the request's context, so a cancelled request aborts a blocked read at
// once. The counters are atomic and finishTransfer/Close run once, so a
// second caller gets the first result. Owns both connections; Close sends
// QUIT and closes them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "network/conn.h"
#include "network/ftp_control.h"
#include "network/http_client.h"

namespace qorv::network {

// An unexpected final reply: "FTP transfer failed with code %d: %s".
// `suppressible`: the code is 426 and the data connection closed cleanly,
// i.e. the server only reports that we stopped reading.
struct ftpTransferStatusError {
  int Code = 0;
  std::string Message;
  bool suppressible = false;
};
Error newFTPTransferStatusError(int code, std::string message, bool suppressible);

// "FTP transfer aborted": what a suppressible 426 matches (Error::Is).
extern const Error errFTPTransferAborted;

// True when `err` consists only of accepted-abort replies: a suppressible
// 426, wrapped or joined (every member must be one). No error, and an
// empty join, give false.
bool IsOnlyFTPTransferAborted(const Error& err);

class FTPResponseBody final : public BodyReader {
 public:
  struct Limits {
    int64_t ExpectedBytes = 0;  // 0: no limit
    bool RangeRequested = false;
    bool AllowExpectedRangeAbort = false;
    bool RestartConfirmed = false;
    Conn::Duration FinalResponseTimeout{0};  // not positive: 10 s
    Conn::Duration ReadTimeout{0};           // of each data read; not positive: none
  };

  FTPResponseBody(ContextPtr ctx, std::unique_ptr<Conn> data, std::unique_ptr<Conn> control,
                  std::unique_ptr<FTPReplyReader> reply_reader, Limits limits);
  ~FTPResponseBody() override;

  ReadResult Read(std::span<char> buf) override;
  Status Close() override;

  // Ends the transfer once: closes the data connection and reads the final
  // reply. `expected_abort` accepts a 426. Later calls give the first
  // outcome.
  Status finishTransfer(bool expected_abort);
  // After ExpectedBytes of a whole remainder: confirms the data stream ends.
  Status confirmExpectedTransferEnd();

  int64_t BytesRead() const { return bytes_read_.load(); }
  const Limits& limits() const { return limits_; }

 private:
  bool expectedRangeRead() const;
  Status readFinalReply(bool expected_abort);
  Conn::Duration finalTimeout() const;

  const ContextPtr ctx_;
  std::unique_ptr<Conn> data_conn_;
  std::unique_ptr<Conn> control_conn_;
  std::unique_ptr<FTPReplyReader> tp_;  // reads control_conn_
  const Limits limits_;

  std::atomic<bool> closed_{false};
  std::atomic<int64_t> bytes_read_{0};
  std::atomic<bool> saw_data_eof_{false};

  std::mutex final_mu_;
  std::optional<Status> final_status_;  // guarded by final_mu_: set by the one run of finishTransfer
  std::mutex close_mu_;
  std::optional<Status> close_status_;  // guarded by close_mu_: set by the one run of Close
};

}  // namespace qorv::network
