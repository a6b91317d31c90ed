#include "network/ftp_response_body.h"

#include <gtest/gtest.h>

#include "ftp_test_util.h"
#include "support/ftp_servers.h"

namespace qorv::network {
namespace {

using namespace ftptest;
using testing::ScriptedFTPServer;

// How a transfer ended: the bytes handed on, the error of the read that
// ended it (ErrEOF for a clean end) and how many bytes that read reported.
struct Outcome {
  std::string bytes;
  Error err;
  std::size_t last_n = 0;
  Status closed;
};

Outcome transfer(const std::string& scenario, const std::string& range, std::size_t stop_after = SIZE_MAX) {
  ScriptedFTPServer server("127.0.0.54", scenario);
  Outcome out;
  if (server.port() < 0) {
    out.err = Error::New("server did not start");
    return out;
  }
  auto resp = ftpRequest(passiveConfig(), "GET", server.URL("f.bin"), range);
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  std::vector<char> buf(std::min<std::size_t>(stop_after, 64));
  while (out.bytes.size() < stop_after) {
    auto r = resp->Body->Read(std::span<char>(buf.data(), std::min(buf.size(), stop_after - out.bytes.size())));
    out.bytes.append(buf.data(), r.n);
    if (r.err) {
      out.err = r.err;
      out.last_n = r.n;
      break;
    }
  }
  out.closed = resp->Body->Close();
  EXPECT_TRUE(server.WaitForCommand("QUIT"));
  return out;
}

const ftpTransferStatusError* statusOf(const Error& err) { return err ? err.As<ftpTransferStatusError>() : nullptr; }

TEST(FTPResponseBody, FinalReplyTable) {
  const std::string content = scriptedContent();
  // A bounded range read in full: the server's 426 to our early stop is no error.
  auto abort426 = transfer(R"({"transfer":"until_close","final":"426 Connection closed; transfer aborted."})",
                           "bytes=100-199");
  EXPECT_TRUE(abort426.err.Is(ErrEOF)) << abort426.err.Message();
  EXPECT_EQ(abort426.bytes, content.substr(100, 100));
  EXPECT_TRUE(abort426.closed);

  // The probe's one byte.
  auto one = transfer(R"({"transfer":"until_close","final":"426 Connection closed; transfer aborted."})", "bytes=0-0");
  EXPECT_TRUE(one.err.Is(ErrEOF)) << one.err.Message();
  EXPECT_EQ(one.bytes, content.substr(0, 1));
  EXPECT_TRUE(one.closed);

  // Short body and a good final reply: unexpected end of stream.
  auto short226 = transfer(R"({"transfer":"short","short_bytes":60})", "bytes=100-199");
  EXPECT_TRUE(short226.err.Is(ErrUnexpectedEOF)) << short226.err.Message();
  EXPECT_EQ(short226.bytes, content.substr(100, 60));

  // Short body and a failed final reply: the failing read hands on nothing.
  auto short451 = transfer(R"({"transfer":"short","short_bytes":60,"final":"451 Local error"})", "bytes=100-199");
  ASSERT_NE(statusOf(short451.err), nullptr) << short451.err.Message();
  EXPECT_EQ(statusOf(short451.err)->Code, 451);
  EXPECT_EQ(short451.last_n, 0u);
  EXPECT_EQ(short451.err.Message(), "FTP transfer failed with code 451: Local error");
  EXPECT_FALSE(IsOnlyFTPTransferAborted(short451.err));

  // A whole remainder: one more byte confirms the end.
  auto whole = transfer("{}", "bytes=100-");
  EXPECT_TRUE(whole.err.Is(ErrEOF)) << whole.err.Message();
  EXPECT_EQ(whole.bytes.size(), 900u);
  auto overlong = transfer(R"({"transfer":"extra"})", "bytes=100-");
  EXPECT_NE(overlong.err.Message().find("FTP transfer exceeded expected size 900"), std::string::npos)
      << overlong.err.Message();

  // Without a size: any 2xx is a clean end, another code fails.
  auto unsized = transfer(R"({"no_size":true,"final":"250 Done"})", "");
  EXPECT_TRUE(unsized.err.Is(ErrEOF)) << unsized.err.Message();
  EXPECT_EQ(unsized.bytes, content);
  auto unsized550 = transfer(R"({"no_size":true,"final":"550 Failed"})", "");
  EXPECT_EQ(unsized550.err.Message(), "FTP transfer failed with code 550: Failed");
  EXPECT_EQ(unsized550.bytes, content);  // no range: the bytes are handed on with the failure
}

TEST(FTPResponseBody, EarlyCloseOfARangeGivesASuppressibleAbort) {
  auto half = transfer(R"({"transfer":"until_close","final":"426 Connection closed; transfer aborted."})",
                       "bytes=100-199", 50);
  EXPECT_EQ(half.bytes.size(), 50u);
  ASSERT_FALSE(half.closed);
  Error err = half.closed.error();
  ASSERT_NE(statusOf(err), nullptr) << err.Message();
  EXPECT_TRUE(statusOf(err)->suppressible);
  EXPECT_TRUE(IsOnlyFTPTransferAborted(err));
  EXPECT_TRUE(err.Is(errFTPTransferAborted));
  EXPECT_TRUE(IsOnlyFTPTransferAborted(Wrapf("closing range: {}", err)));
  EXPECT_TRUE(IsOnlyFTPTransferAborted(Error::Join({err, err})));
  EXPECT_FALSE(IsOnlyFTPTransferAborted(Error::Join({err, Error::New("disk full")})));
}

TEST(FTPResponseBody, OnlyAbortedClassification) {
  EXPECT_FALSE(IsOnlyFTPTransferAborted(Error()));
  EXPECT_FALSE(IsOnlyFTPTransferAborted(Error::Join({})));
  EXPECT_TRUE(IsOnlyFTPTransferAborted(errFTPTransferAborted));
  EXPECT_FALSE(IsOnlyFTPTransferAborted(newFTPTransferStatusError(426, "aborted", false)));
  EXPECT_FALSE(IsOnlyFTPTransferAborted(newFTPTransferStatusError(451, "x", true)));
  EXPECT_FALSE(newFTPTransferStatusError(426, "aborted", false).Is(errFTPTransferAborted));
}

}  // namespace
}  // namespace qorv::network
