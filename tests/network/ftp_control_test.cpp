// The FTP reply reader against servers that choose how long a reply runs:
// a reply (or a lone line) ends at kMaxReplyBytes and at the reply
// time-out, however its bytes arrive.
#include "network/ftp_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace qorv::network {
namespace {

using namespace std::chrono_literals;

// A control connection that hands out `head` once and then `tail` over and
// over, `pace` apart, and keeps the bound of every read. A read whose bound
// is shorter than the pace waits out the bound and times out, as a socket
// would.
class EndlessConn final : public Conn {
 public:
  EndlessConn(std::string head, std::string tail, Duration pace = Duration::zero())
      : head_(std::move(head)), tail_(std::move(tail)), pace_(pace) {}
  ReadResult Read(const ContextPtr&, std::span<char> buf, Duration timeout) override {
    bounds.push_back(timeout);
    if (pace_ > Duration::zero()) {
      if (timeout > Duration::zero() && timeout < pace_) {
        std::this_thread::sleep_for(timeout);
        return {0, Error::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout")};
      }
      std::this_thread::sleep_for(pace_);
    }
    std::string_view src = head_pos_ < head_.size() ? std::string_view(head_).substr(head_pos_) : tail_;
    if (src.empty()) return {0, ErrEOF};
    std::size_t n = std::min(buf.size(), src.size());
    std::memcpy(buf.data(), src.data(), n);
    if (head_pos_ < head_.size()) head_pos_ += n;
    delivered += n;
    return {n, {}};
  }
  Status Write(const ContextPtr&, std::string_view, Duration) override { return Ok(); }
  void Close() override {}
  std::string RemoteAddress() const override { return "127.0.0.1:21"; }
  std::string LocalAddress() const override { return "127.0.0.1:40000"; }

  std::vector<Duration> bounds;
  std::size_t delivered = 0;

 private:
  std::string head_, tail_;
  Duration pace_;
  std::size_t head_pos_ = 0;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(FTPReplyReader, EndlessRepliesStopAtTheSizeBound) {
  struct Case {
    const char* name;
    std::string head, tail;
  } cases[] = {
      {"continuation lines", "150-start\r\n", repeat("150-more and more\r\n", 200)},
      {"text lines inside a reply", "220-welcome\r\n", repeat("just text\r\n", 300)},
      {"one line without an end", "220-", std::string(4096, 'x')},
      {"a first line without an end", "22", std::string(4096, '2')},
  };
  for (const auto& c : cases) {
    EndlessConn conn(c.head, c.tail);
    FTPReplyReader reader(&conn, Context::Background());
    auto reply = reader.ReadReply();
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().Is(errFTPReplyTooLong)) << c.name << ": " << reply.error().Message();
    // What was taken in is the bound and at most one more buffer.
    EXPECT_LE(conn.delivered, FTPReplyReader::kMaxReplyBytes + 2 * FTPReplyReader::kBufferSize) << c.name;
  }
}

TEST(FTPReplyReader, LongRepliesInsideTheBoundAreReadWhole) {
  // A banner of 60 KiB, then a short reply on the same stream.
  std::string banner = "220-hello\r\n" + repeat("220-a long banner line of text\r\n", 1900) + "220 ready\r\n";
  ASSERT_LT(banner.size(), FTPReplyReader::kMaxReplyBytes);
  EndlessConn conn(banner + "331 Password required\r\n", "");
  FTPReplyReader reader(&conn, Context::Background());
  auto first = reader.ReadReply();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Code, 220);
  EXPECT_TRUE(first->Message.ends_with("\nready"));
  // The bound is per reply: the next one starts from nothing.
  auto second = reader.ReadReply();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Code, 331);
}

TEST(FTPReplyReader, DrippedRepliesStopAtTheReplyTimeout) {
  struct Case {
    const char* name;
    bool lone_line;  // ReadLine (the SIZE answer) instead of ReadReply
    std::string head, tail;
  } cases[] = {
      {"dripped continuation lines", false, "150-start\r\n", "150-x\r\n"},
      {"a dripped line", true, "213 ", "9"},
  };
  for (const auto& c : cases) {
    EndlessConn conn(c.head, c.tail, 2ms);
    FTPReplyReader reader(&conn, Context::Background());
    reader.SetReplyTimeout(150ms);
    Error err = c.lone_line ? reader.ReadLine().error() : reader.ReadReply().error();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Has(ErrorCode::kTimedOut)) << c.name << ": " << err.Message();
    EXPECT_NE(err.Message().find("FTP reply not complete within"), std::string::npos) << err.Message();
    // Every read had a bound, none longer than the reply's time.
    for (auto bound : conn.bounds) {
      EXPECT_GT(bound, Conn::Duration::zero()) << c.name;
      EXPECT_LE(bound, Conn::Duration(150ms)) << c.name;
    }
  }
}

TEST(FTPReplyReader, ASetDeadlineStillBoundsAReply) {
  // The final reply after a transfer has its own shorter deadline.
  EndlessConn conn("226-", "x", 2ms);
  FTPReplyReader reader(&conn, Context::Background());
  reader.SetReplyTimeout(std::chrono::hours(1));
  reader.SetDeadline(std::chrono::steady_clock::now() + 100ms);
  auto reply = reader.ReadReply();
  ASSERT_FALSE(reply);
  for (auto bound : conn.bounds) EXPECT_LE(bound, Conn::Duration(100ms));
}

}  // namespace
}  // namespace qorv::network
