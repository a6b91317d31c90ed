#include "remote/ext_multipart.h"

#include <gtest/gtest.h>

namespace qorv::remote {
namespace {

struct Collected {
  std::vector<MultipartPartHeader> parts;
  std::vector<std::string> data;
};

Status readAll(const std::string& body, size_t piece, Collected& out) {
  MultipartReader::Events ev;
  ev.on_part = [&](const MultipartPartHeader& h) {
    out.parts.push_back(h);
    out.data.emplace_back();
    return Ok();
  };
  ev.on_data = [&](std::string_view d) {
    EXPECT_FALSE(d.empty());
    out.data.back().append(d);
    return Ok();
  };
  MultipartReader reader("b0und", ev);
  for (size_t pos = 0; pos < body.size(); pos += piece) {
    if (auto st = reader.Feed(std::string_view(body).substr(pos, piece)); !st) return st;
  }
  return reader.Finish();
}

TEST(MultipartReaderTest, SamePartsWhereverTheBodyIsSplit) {
  // Data holding near-delimiters, a preamble and an epilogue.
  const std::string body =
      "preamble\r\n--b0und\r\n"
      "Content-Disposition: form-data; name=\"torrent\"; filename=\"a \\\"q\\\".torrent\"\r\n"
      "Content-Type: application/x-bittorrent\r\n\r\n"
      "d4:\r\n--b0un\r\n-x--b0und\r\n\r\n--b0und  \r\n"
      "content-disposition: form-data; name=note\r\n\r\n"
      "\r\n--b0und--\r\nepilogue";
  for (size_t piece = 1; piece <= body.size(); ++piece) {
    Collected got;
    ASSERT_TRUE(readAll(body, piece, got)) << piece;
    ASSERT_EQ(got.parts.size(), 2u) << piece;
    EXPECT_EQ(got.parts[0].name, "torrent");
    EXPECT_EQ(got.parts[0].filename, "a \"q\".torrent");
    EXPECT_EQ(got.parts[0].content_type, "application/x-bittorrent");
    EXPECT_EQ(got.data[0], "d4:\r\n--b0un\r\n-x--b0und\r\n");
    EXPECT_EQ(got.parts[1].name, "note");
    EXPECT_EQ(got.data[1], "");
  }
}

TEST(MultipartReaderTest, MalformedBodies) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no closing delimiter", "--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxyz"},
      {"no delimiter at all", "just text"},
      {"header line without colon", "--b0und\r\nnonsense\r\n\r\nx\r\n--b0und--"},
      {"endless header", "--b0und\r\nX-A: " + std::string(MultipartReader::kMaxPartHeaderBytes + 10, 'a')},
      {"junk after delimiter", "--b0und junk\r\n\r\nx\r\n--b0und--"},
  };
  for (const auto& [name, body] : cases) {
    Collected got;
    auto st = readAll(body, 7, got);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Message().starts_with("multipart: ")) << name << ": " << st.error().Message();
  }
}

TEST(MultipartReaderTest, BoundaryOfContentType) {
  EXPECT_EQ(MultipartReader::BoundaryOf("multipart/form-data; boundary=abc").value_or("?"), "abc");
  EXPECT_EQ(MultipartReader::BoundaryOf("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"").value_or("?"), "a b");
  EXPECT_FALSE(MultipartReader::BoundaryOf("application/json"));
  EXPECT_FALSE(MultipartReader::BoundaryOf("multipart/form-data"));
  EXPECT_FALSE(MultipartReader::BoundaryOf("multipart/form-data; boundary=" + std::string(71, 'x')));
  EXPECT_FALSE(MultipartReader::BoundaryOf(""));
}

}  // namespace
}  // namespace qorv::remote
