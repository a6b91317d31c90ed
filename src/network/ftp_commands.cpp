// The two FTP methods: HEAD as a size query, GET as a (ranged) retrieval.

#include <charconv>
#include <limits>

#include "base/logger.h"
#include "base/quote.h"
#include "network/client_factory.h"
#include "network/ftp_data_conn.h"
#include "network/ftp_dial.h"
#include "network/ftp_response_body.h"
#include "network/ftp_transport.h"

namespace qorv::network {
namespace {

std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The size of a "213 <size>" line; nullopt for any other line.
std::optional<int64_t> sizeFromLine(std::string_view line) {
  if (!line.starts_with("213 ")) return std::nullopt;
  return parseInt64(TrimSpace(line.substr(4)));
}

// Either side of a data channel before RETR: a connection (passive) or a
// listener waiting for the server (active).
struct DataChannel {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Listener> listener;
  void Close() {
    if (conn) conn->Close();
    if (listener) listener->Close();
  }
};

// Opens the data channel the configuration asks for: passive through a
// proxy or when set, else active.
Result<DataChannel> openDataChannel(FTPReplyReader& tp, const config::DownloadConfig& cfg, const std::string& host) {
  DataChannel data;
  if (ftpUsesProxy(cfg) || cfg.FTPPassiveMode) {
    auto conn = enterPassiveMode(tp, cfg, host);
    if (!conn) return Fail(conn.error());
    data.conn = std::move(*conn);
  } else {
    auto listener = enterActiveMode(tp);
    if (!listener) return Fail(listener.error());
    data.listener = std::move(*listener);
  }
  return data;
}

// REST (for a start past 0) and RETR, up to the server's 150 or 125.
Status startRetrieval(FTPReplyReader& tp, const std::string& path, int64_t start) {
  if (start > 0) {
    Status sent = sendCommand(tp, fmt::format("REST {}", start));
    Result<FTPReply> reply = sent ? tp.ReadReplyExpect(350) : Result<FTPReply>(Fail(sent.error()));
    if (!reply) return Fail(Wrapf("REST command failed: {}", reply.error()));
  }
  if (Status sent = sendCommand(tp, "RETR " + path); !sent) return Fail(Wrapf("RETR failed: {}", sent.error()));
  auto retr = tp.ReadReply();
  if (!retr) return Fail(Wrapf("RETR failed: {}", retr.error()));
  if (retr->Code != 150 && retr->Code != 125) {
    return Fail(Errorf("RETR failed with code {}: {}", retr->Code, retr->Message));
  }
  return Ok();
}

// How much of the data stream the body reads: the remainder after the
// start, or the asked range when that is shorter (then a 426 that cuts
// the rest is expected).
FTPResponseBody::Limits retrievalLimits(std::optional<int64_t> size, const FTPRange& range, Conn::Duration timeout,
                                        Conn::Duration read_timeout) {
  FTPResponseBody::Limits limits;
  const int64_t remaining = size ? std::max<int64_t>(*size - range.Start, 0) : 0;
  if (size) {
    const bool shorter = range.Bounded && range.Length < remaining;
    limits.ExpectedBytes = shorter ? range.Length : remaining;
    limits.AllowExpectedRangeAbort = shorter;
  } else if (range.Bounded) {
    limits.ExpectedBytes = range.Length;
    limits.AllowExpectedRangeAbort = true;
  }
  limits.RangeRequested = range.Bounded;
  limits.RestartConfirmed = true;  // the start was 0, or REST was confirmed
  limits.FinalResponseTimeout = timeout;
  limits.ReadTimeout = read_timeout;
  return limits;
}

// The HTTP-shaped head of a retrieval: 200, or 206 with its Content-Range
// for a ranged request of a known size (without one for a start past 0 of
// an unknown size).
Response retrievalHead(const Request& req, std::optional<int64_t> size, const FTPRange& range, bool has_range,
                       int64_t body_len) {
  Response resp;
  resp.StatusCode = 200;
  resp.Status = "200 OK";
  resp.Proto = "HTTP/1.1";
  resp.Req = req;
  if (size) {
    resp.ContentLength = body_len;
    resp.Headers.Set("Content-Length", std::to_string(body_len));
    if (has_range) {
      resp.StatusCode = 206;
      resp.Status = "206 Partial Content";
      const int64_t last = std::max(range.Start, range.Start + body_len - 1);
      resp.Headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.Start, last, *size));
    }
  } else if (range.Start > 0) {
    resp.StatusCode = 206;
    resp.Status = "206 Partial Content";
  }
  return resp;
}

}  // namespace

FTPRange parseFTPRange(std::string_view header) {
  FTPRange r;
  if (!header.starts_with("bytes=")) return r;
  std::string_view spec = header.substr(6);
  auto dash = spec.find('-');
  std::string_view start_text = spec.substr(0, dash);
  if (auto start = parseInt64(start_text); start && *start >= 0) r.Start = *start;
  if (dash == std::string_view::npos) return r;
  auto end = parseInt64(spec.substr(dash + 1));
  // end - start must leave room for the +1 of an inclusive length.
  if (end && *end >= r.Start && *end - r.Start < std::numeric_limits<int64_t>::max()) {
    r.Length = *end - r.Start + 1;
    r.Bounded = true;
  }
  return r;
}

Result<Response> FTPTransport::handleHEAD(const Request& req, std::unique_ptr<Conn> control, FTPReplyReader& tp) {
  if (auto st = sendCommand(tp, "SIZE " + req.Url.Path); !st) return Fail(st.error());
  auto line = tp.ReadLine();
  if (!line) return Fail(line.error());
  if (!line->starts_with("213 ")) return Fail(Errorf("SIZE command failed: {}", *line));
  std::string size_text(TrimSpace(std::string_view(*line).substr(4)));
  auto size = parseInt64(size_text);
  if (!size) return Fail(Errorf("invalid size: {}", size_text));
  (void)sendCommand(tp, "QUIT");
  control->Close();

  Response resp;
  resp.StatusCode = 206;
  resp.Status = "206 Partial Content";
  resp.Proto = "HTTP/1.1";
  resp.ContentLength = *size;
  resp.Headers.Set("Content-Length", size_text);
  resp.Headers.Set("Content-Range", "bytes 0-0/" + size_text);
  resp.Req = req;
  return resp;
}

Result<Response> FTPTransport::handleGET(const Request& req, std::unique_ptr<Conn> control,
                                         std::unique_ptr<FTPReplyReader> tp) {
  const std::string& path = req.Url.Path;
  if (auto st = sendCommand(*tp, "TYPE I"); !st) return Fail(Wrapf("TYPE I failed: {}", st.error()));
  if (auto reply = tp->ReadReplyExpect(200); !reply) return Fail(Wrapf("TYPE I failed: {}", reply.error()));

  std::optional<int64_t> size;
  if (auto st = sendCommand(*tp, "SIZE " + path); st) {
    auto line = tp->ReadLine();
    if (!line) return Fail(line.error());
    size = sizeFromLine(*line);
  } else if (st.error().Is(errFTPCommandLineBreak)) {
    return Fail(st.error());  // the path carries a line break: RETR would too
  }

  const bool has_range = req.Headers.Has("Range");
  const FTPRange range = parseFTPRange(req.Headers.Get("Range"));

  auto data = openDataChannel(*tp, Config, req.Url.Hostname());
  if (!data) return Fail(data.error());
  if (Status st = startRetrieval(*tp, path, range.Start); !st) {
    data->Close();
    return Fail(st.error());
  }
  const auto timeout = ftpConnectionTimeout(Config);
  if (data->listener) {
    auto conn = acceptActiveDataConnection(req.Context(), *data->listener, timeout, getControlHost(*control));
    if (!conn) return Fail(conn.error());
    data->conn = std::move(*conn);
  }

  const FTPResponseBody::Limits limits = retrievalLimits(size, range, timeout, BodyReadTimeout(Config));
  Response resp = retrievalHead(req, size, range, has_range, limits.ExpectedBytes);
  resp.Body = std::make_unique<FTPResponseBody>(req.Context(), std::move(data->conn), std::move(control),
                                                std::move(tp), limits);
  return resp;
}

}  // namespace qorv::network
