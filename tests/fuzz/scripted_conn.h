#pragma once
// A connection for fuzz targets that read a stranger's replies: it hands
// out the input in reads of a chosen size, takes every write, and ends with
// EOF once the input is used up.

#include <algorithm>
#include <cstring>
#include <string>

#include "network/conn.h"

namespace qorv::fuzz {

class ScriptedConn final : public network::Conn {
 public:
  ScriptedConn(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(std::max<std::size_t>(step, 1)) {}
  network::ReadResult Read(const ContextPtr&, std::span<char> buf, Duration) override {
    if (pos_ >= bytes_.size()) return {0, network::ErrEOF};
    std::size_t n = std::min({buf.size(), step_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  Status Write(const ContextPtr&, std::string_view data, Duration) override {
    written += data;
    return Ok();
  }
  void Close() override {}
  std::string RemoteAddress() const override { return "127.0.0.1:1080"; }
  std::string LocalAddress() const override { return "127.0.0.1:40000"; }

  std::string written;

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

}  // namespace qorv::fuzz
