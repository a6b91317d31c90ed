#pragma once
// FTPTransport: serves "ftp" URLs behind the HTTP client. Each request plays
// one FTP session on its own control connection (nothing is pooled) and is
// answered with an HTTP-shaped response: HEAD becomes SIZE and a synthetic
// "206 Partial Content" with "Content-Range: bytes 0-0/<size>"; GET, with or
// without a byte range, becomes TYPE I, SIZE, REST and RETR over a passive
// or active data connection, and its body (FTPResponseBody) streams the
// data connection.
//
// Thread contract: the transport holds only the task's configuration and
// serves concurrent requests from every chunk worker of a client; each
// request's connections belong to the thread that made it (and then to the
// reader of its body). Cancelling the request's context aborts its blocked
// calls. The FTP road does not use candidate IPs, override targets or the
// IP blacklist. Passwords never reach a log line or an error text.

#include <memory>
#include <string>

#include "config/download_config.h"
#include "network/ftp_control.h"
#include "network/http_client.h"

namespace qorv::network {

// The login used when neither the URL nor the task names one.
inline constexpr std::string_view kFTPAnonymousUser = "anonymous";
inline constexpr std::string_view kFTPAnonymousPassword = "guestuser@";

class FTPTransport final : public RoundTripper {
 public:
  explicit FTPTransport(config::DownloadConfig cfg) : Config(std::move(cfg)) {}

  // Only the scheme "ftp" and the methods GET and HEAD.
  Result<Response> RoundTrip(const Request& req) override;

  const config::DownloadConfig Config;

 private:
  Result<Response> handleHEAD(const Request& req, std::unique_ptr<Conn> control, FTPReplyReader& tp);
  Result<Response> handleGET(const Request& req, std::unique_ptr<Conn> control, std::unique_ptr<FTPReplyReader> tp);
  Status login(const Request& req, FTPReplyReader& tp);
};

// A byte range of a GET, as the FTP road reads "Range: bytes=start-end".
struct FTPRange {
  int64_t Start = 0;
  int64_t Length = 0;  // set only for a bounded range
  bool Bounded = false;
};
FTPRange parseFTPRange(std::string_view range_header);

}  // namespace qorv::network
