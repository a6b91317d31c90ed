#pragma once
// Fakes for the web-seed tests: sources answered in memory by host, with
// every request they saw and whether each body was closed.

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/http_client.h"

namespace qorv::torrent::testing {

class StringBody final : public network::BodyReader {
 public:
  StringBody(std::string data, std::shared_ptr<std::atomic<int>> closes) : data_(std::move(data)), closes_(std::move(closes)) {}
  network::ReadResult Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return {0, network::ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Status Close() override {
    if (closes_) ++*closes_;
    return Ok();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::shared_ptr<std::atomic<int>> closes_;
};

// The bytes of a synthetic file: byte i is (i * 7 + i / 4096) mod 251.
inline std::string FileBytes(int64_t start, int64_t end) {
  std::string s;
  s.reserve(static_cast<size_t>(end - start + 1));
  for (int64_t i = start; i <= end; ++i) s.push_back(static_cast<char>((i * 7 + i / 4096) % 251));
  return s;
}

class FakeSources final : public network::RoundTripper {
 public:
  struct Seen {
    std::string host, path, range;
  };
  // Answers a request to one host; the default serves FileBytes ranges of
  // a file of `file_size` bytes.
  using Handler = std::function<network::Response(const network::Request&)>;

  std::map<std::string, Handler> handlers;
  int64_t file_size = 10 << 20;

  Result<network::Response> RoundTrip(const network::Request& req) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.Url.Hostname(), req.Url.Path, req.Headers.Get("Range")});
    }
    auto it = handlers.find(req.Url.Hostname());
    network::Response r = it != handlers.end() ? it->second(req) : Serve(req, file_size);
    r.Req = req;
    return r;
  }

  network::Response Reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    network::Response r;
    r.StatusCode = status;
    r.Status = std::to_string(status);
    for (auto& [k, v] : headers) r.Headers.Set(k, v);
    r.ContentLength = static_cast<int64_t>(body.size());
    r.Body = std::make_unique<StringBody>(std::move(body), closes);
    return r;
  }

  // A correct range server for a file of `size` bytes.
  network::Response Serve(const network::Request& req, int64_t size) {
    std::string range = req.Headers.Get("Range");
    int64_t a = 0, b = size - 1;
    if (!range.empty() && std::sscanf(range.c_str(), "bytes=%ld-%ld", &a, &b) == 2) {
      return Reply(206, FileBytes(a, b), {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size)}});
    }
    return Reply(200, FileBytes(0, size - 1));
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Hosts() const {
    std::vector<std::string> out;
    for (auto& s : Requests()) out.push_back(s.host);
    return out;
  }

  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace qorv::torrent::testing
