#pragma once
// Helpers shared by the FTP transport tests: one request through an
// FTPTransport, the scripted server's file content, and a body read to its
// end that keeps every read's result.

#include <chrono>
#include <string>
#include <vector>

#include "config/download_config.h"
#include "network/ftp_transport.h"
#include "network/http_client.h"

namespace qorv::network::ftptest {

// The scripted server's file: byte i is i*7 % 251.
inline std::string scriptedContent(std::size_t size = 1000) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7) % 251);
  return s;
}

inline config::DownloadConfig passiveConfig() {
  config::DownloadConfig cfg;
  cfg.FTPPassiveMode = true;
  cfg.ConnectionTimeout = std::chrono::seconds(5);
  return cfg;
}

inline Result<Response> ftpRequest(const config::DownloadConfig& cfg, std::string method, const std::string& url,
                                   const std::string& range = {}) {
  auto req = NewRequest(Context::WithTimeout(Context::Background(), std::chrono::seconds(20)), std::move(method), url);
  if (!req) return Fail(req.error());
  if (!range.empty()) req->Headers.Set("Range", range);
  FTPTransport transport(cfg);
  return transport.RoundTrip(*req);
}

struct Drained {
  std::string bytes;
  ReadResult last;  // the read that ended the loop
};

// Reads until an error (ErrEOF included), `chunk` bytes at most per read.
inline Drained drain(BodyReader& body, std::size_t chunk = 4096) {
  Drained d;
  std::vector<char> buf(chunk);
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = body.Read(buf);
    d.bytes.append(buf.data(), r.n);
    if (r.err) {
      d.last = r;
      break;
    }
  }
  return d;
}

}  // namespace qorv::network::ftptest
