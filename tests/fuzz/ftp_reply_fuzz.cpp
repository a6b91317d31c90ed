// FTP control replies from a stranger's server: single and multi-line
// replies (RFC 959, text lines inside them included), read through the
// reply reader's fixed buffer in pieces, and the PASV and EPSV answers
// that name the data connection.
//
// Input: the bytes of the control stream; each reply's text is also read
// as a PASV and an EPSV answer.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "network/ftp_control.h"
#include "network/ftp_data_conn.h"

using namespace qorv;
using namespace qorv::network;

namespace {

// A control connection that hands out the input in reads of varying size.
class ScriptedConn final : public Conn {
 public:
  ScriptedConn(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  ReadResult Read(const ContextPtr&, std::span<char> buf, Duration) override {
    if (pos_ >= bytes_.size()) return {0, ErrEOF};
    std::size_t n = std::min({buf.size(), step_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  Status Write(const ContextPtr&, std::string_view, Duration) override { return Ok(); }
  void Close() override {}
  std::string RemoteAddress() const override { return "127.0.0.1:21"; }
  std::string LocalAddress() const override { return "127.0.0.1:40000"; }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::size_t step = in.ConsumeIntegralInRange<std::size_t>(1, 8192);
  ScriptedConn conn(in.ConsumeRemainingBytesAsString(), step);
  FTPReplyReader reader(&conn, Context::Background());
  for (int guard = 0; guard < 10000; ++guard) {
    auto reply = reader.ReadReply();
    if (!reply) break;
    if (reply->Code < 100 || reply->Code > 999) __builtin_trap();
    auto pasv = parsePASV(reply->Message);
    if (pasv.Port < 0 || pasv.Port > 255 * 256 + 255) __builtin_trap();
    (void)parseEPSV(reply->Message);
  }
  return 0;
}
