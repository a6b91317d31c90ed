#include "downloader/content_encoding.h"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "network/conn.h"

namespace qorv::downloader {
namespace {

// A body served from memory, `chunk` bytes per read, ending with ErrEOF
// (delivered together with the last bytes when `eof_with_data`).
class MemoryBody : public network::BodyReader {
 public:
  explicit MemoryBody(std::string data, size_t chunk = 7, bool eof_with_data = false)
      : data_(std::move(data)), chunk_(chunk), eof_with_data_(eof_with_data) {}
  network::ReadResult Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    if (pos_ == data_.size() && (n == 0 || eof_with_data_)) return {n, network::ErrEOF};
    return {n, Error()};
  }
  Status Close() override { return Ok(); }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  bool eof_with_data_;
};

// Compresses with zlib: windowBits 15 zlib, -15 raw deflate, 31 gzip.
std::string compress(const std::string& in, int window_bits) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, in.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string sample(size_t n) {
  std::mt19937 rng(42);
  std::string s;
  const char* words[] = {"qorv ", "chunk ", "range ", "下载 ", "\n"};
  while (s.size() < n) s += words[rng() % 5];
  for (size_t i = 0; i < n / 4; ++i) s[rng() % n] = static_cast<char>(rng());
  return s.substr(0, n);
}

// Reads a decoder to its end; gives the text and the error that ended it
// (ErrEOF for a clean end).
std::pair<std::string, Error> drain(network::BodyReader& r, size_t buf_size = 1000) {
  std::string out;
  std::string buf(buf_size, '\0');
  for (int guard = 0; guard < 1'000'000; ++guard) {
    network::ReadResult res = r.Read(std::span<char>(buf.data(), buf.size()));
    out.append(buf.data(), res.n);
    if (res.err) return {out, res.err};
  }
  return {out, Errorf("no end")};
}

TEST(ContentEncodingTest, Normalisation) {
  struct Case {
    std::string value, normal;
    bool non_identity, forced;
  };
  for (const Case& c : {Case{"", "", false, false}, Case{"identity", "", false, false},
                        Case{" , IDENTITY ,", "", false, false}, Case{" GZip , identity", "gzip", true, true},
                        Case{"gzip, br", "gzip, br", true, true}, Case{"br", "br", true, false},
                        Case{"x-custom,Deflate", "x-custom, deflate", true, true}}) {
    EXPECT_EQ(NormalizeContentEncoding(c.value), c.normal) << c.value;
    EXPECT_EQ(HasNonIdentityContentEncoding(c.value), c.non_identity) << c.value;
    EXPECT_EQ(IsForcedCompressedEncoding(c.value), c.forced) << c.value;
  }
  EXPECT_TRUE(splitContentEncoding("").empty());
  EXPECT_EQ(splitContentEncoding("a,,B"), (std::vector<std::string>{"a", "b"}));
}

TEST(ContentEncodingTest, RefusedCodings) {
  MemoryBody body("");
  struct Case {
    network::BodyReader* body;
    std::string coding, message;
  };
  for (const Case& c : {Case{nullptr, "gzip", "响应体为空"}, Case{&body, " identity ", "Content-Encoding 为空"},
                        Case{&body, "GZIP, br", "暂不支持多重 Content-Encoding: gzip, br"},
                        Case{&body, "br", "暂不支持 Content-Encoding: br"}}) {
    auto r = WrapDecompressionReader(c.body, c.coding);
    ASSERT_FALSE(r) << c.coding;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(ContentEncodingTest, DecodesGzipZlibAndRawDeflateInAnyReadSizes) {
  const std::string text = sample(300'000);
  const std::string gz = compress(text, 31);
  struct Case {
    std::string coding, body, want;
  };
  for (const Case& c : {Case{"gzip", gz, text}, Case{"deflate", compress(text, 15), text},
                        Case{"deflate", compress(text, -15), text},
                        Case{"gzip", gz + compress("", 31) + gz, text + text}}) {
    const std::string& want = c.want;
    for (size_t chunk : {size_t{1}, size_t{13}, size_t{65536}}) {
      for (bool eof_with_data : {false, true}) {
        MemoryBody body(c.body, chunk, eof_with_data);
        auto r = WrapDecompressionReader(&body, c.coding);
        ASSERT_TRUE(r) << r.error().Message();
        auto [out, err] = drain(**r, chunk == 1 ? 4096 : 777);
        EXPECT_TRUE(err.Is(network::ErrEOF)) << c.coding << " " << err.Message();
        EXPECT_EQ(out.size(), want.size()) << c.coding << " chunk " << chunk;
        EXPECT_TRUE(out == want) << c.coding;
        EXPECT_TRUE((*r)->Close());
      }
    }
  }
}

TEST(ContentEncodingTest, DeflateIsSniffedByItsFirstTwoBytes) {
  // The same payload zlib-wrapped and raw both decode: the sniffed bytes are not lost.
  for (int bits : {15, -15}) {
    MemoryBody body(compress("hello, hello, hello", bits), 1);
    auto r = newDeflateReader(&body);
    ASSERT_TRUE(r) << bits;
    EXPECT_EQ(drain(**r).first, "hello, hello, hello");
  }
  MemoryBody one("\x78");
  auto r = newDeflateReader(&one);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(network::ErrUnexpectedEOF));
  MemoryBody none("");
  auto e = newDeflateReader(&none);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(network::ErrEOF));
}

TEST(ContentEncodingTest, TruncatedAndCorruptBodiesFailClearly) {
  const std::string text = sample(50'000);
  const std::string gz = compress(text, 31);
  const std::string zl = compress(text, 15);

  struct Case {
    const char* name;
    std::string coding, body;
    std::string fragment;  // empty: ErrUnexpectedEOF
  };
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  std::string bad_adler = zl;
  bad_adler.back() ^= 0x01;
  std::string corrupt = zl;
  for (size_t i = 10; i < 40; ++i) corrupt[i] = '\xff';
  for (const Case& c : {Case{"gzip cut", "gzip", gz.substr(0, gz.size() / 2), ""},
                        Case{"gzip without trailer", "gzip", gz.substr(0, gz.size() - 4), ""},
                        Case{"zlib cut", "deflate", zl.substr(0, zl.size() - 1), ""},
                        Case{"raw cut", "deflate", compress(text, -15).substr(0, 1000), ""},
                        Case{"gzip crc", "gzip", bad_crc, "gzip: corrupt input"},
                        Case{"zlib adler", "deflate", bad_adler, "zlib: corrupt input"},
                        Case{"zlib data", "deflate", corrupt, "zlib: corrupt input"},
                        Case{"gzip trailing junk", "gzip", gz + "junk!", "gzip: corrupt input"}}) {
    MemoryBody body(c.body, 4096);
    auto r = WrapDecompressionReader(&body, c.coding);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    auto [out, err] = drain(**r);
    ASSERT_TRUE(err) << c.name;
    if (c.fragment.empty()) {
      EXPECT_TRUE(err.Is(network::ErrUnexpectedEOF)) << c.name << ": " << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.fragment), std::string::npos) << c.name << ": " << err.Message();
    }
    // The failure is sticky.
    std::string buf(10, '\0');
    EXPECT_EQ((*r)->Read(std::span<char>(buf.data(), buf.size())).err, err) << c.name;
  }
}

TEST(ContentEncodingTest, GzipHeaderIsReadAtOnce) {
  MemoryBody empty("");
  auto e = WrapDecompressionReader(&empty, "gzip");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(network::ErrEOF));

  MemoryBody not_gzip("plain text, not compressed");
  auto n = WrapDecompressionReader(&not_gzip, "gzip");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "gzip: invalid header");

  MemoryBody cut(compress("abc", 31).substr(0, 5));
  auto c = WrapDecompressionReader(&cut, "gzip");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(network::ErrUnexpectedEOF));
}

}  // namespace
}  // namespace qorv::downloader
