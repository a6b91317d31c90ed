#include "downloader/content_encoding_inflate.h"

#include <cstring>
#include <vector>

#include <zlib.h>

#include "network/conn.h"

namespace qorv::downloader::detail {

namespace {

// Input buffer of a gzip decoder; deflate bodies are sniffed through a
// 4096-byte buffer, which then serves the chosen decoder.
constexpr size_t kGzipInputBuffer = 32 * 1024;
constexpr size_t kDeflateInputBuffer = 4096;

const char* formatName(InflateFormat f) {
  switch (f) {
    case InflateFormat::kGzip:
      return "gzip";
    case InflateFormat::kZlib:
      return "zlib";
    case InflateFormat::kRaw:
      return "flate";
  }
  return "flate";
}

int windowBitsFor(InflateFormat f) {
  switch (f) {
    case InflateFormat::kGzip:
      return 16 + MAX_WBITS;
    case InflateFormat::kZlib:
      return MAX_WBITS;
    case InflateFormat::kRaw:
      return -MAX_WBITS;
  }
  return MAX_WBITS;
}

// Pulls compressed bytes from the body into a buffer of its own and inflates
// them into the caller's buffer. Errors are sticky: once the stream has
// failed, every later Read gives the same error.
class InflateReader final : public network::BodyReader {
 public:
  InflateReader(network::BodyReader* src, InflateFormat format, size_t buffer_size)
      : src_(src), format_(format), in_(buffer_size) {
    std::memset(&strm_, 0, sizeof(strm_));
  }
  ~InflateReader() override { (void)Close(); }

  // Moves bytes already read from the body (while sniffing) into the input.
  void Preload(const char* data, size_t n, bool src_eof) {
    std::memcpy(in_.data(), data, n);
    strm_.next_in = reinterpret_cast<Bytef*>(in_.data());
    strm_.avail_in = static_cast<uInt>(n);
    read_any_ = n > 0;
    src_eof_ = src_eof;
  }

  Status Init() {
    Bytef* next_in = strm_.next_in;
    uInt avail_in = strm_.avail_in;
    if (inflateInit2(&strm_, windowBitsFor(format_)) != Z_OK)
      return Fail(Errorf("{}: 初始化解压失败: {}", formatName(format_), strm_.msg ? strm_.msg : "zlib error"));
    strm_.next_in = next_in;
    strm_.avail_in = avail_in;
    open_ = true;
    if (format_ == InflateFormat::kGzip) return readGzipHeader();
    return Ok();
  }

  network::ReadResult Read(std::span<char> buf) override {
    if (err_) return {0, err_};
    if (!open_) return {0, Errorf("{}: 读取已关闭的解压流", formatName(format_))};
    if (done_) return {0, network::ErrEOF};
    if (buf.empty()) return {0, Error()};
    strm_.next_out = reinterpret_cast<Bytef*>(buf.data());
    strm_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
    const uInt want = strm_.avail_out;
    for (;;) {
      if (strm_.avail_in == 0 && !src_eof_) {
        if (auto st = fill(); !st) return {0, fail(st.error())};
      }
      int ret = inflate(&strm_, Z_NO_FLUSH);
      size_t produced = want - strm_.avail_out;
      if (ret == Z_STREAM_END) {
        if (format_ == InflateFormat::kGzip && nextGzipMember()) {
          if (produced > 0) return {produced, Error()};
          continue;
        }
        if (err_) return {produced, err_};
        done_ = true;
        return {produced, produced > 0 ? Error() : network::ErrEOF};
      }
      if (ret == Z_OK || ret == Z_BUF_ERROR) {
        if (produced > 0) return {produced, Error()};
        if (strm_.avail_in == 0 && src_eof_) return {0, fail(network::ErrUnexpectedEOF)};
        continue;
      }
      return {produced, fail(zlibError(ret))};
    }
  }

  Status Close() override {
    if (open_) {
      inflateEnd(&strm_);
      open_ = false;
    }
    return Ok();
  }

 private:
  // Refills the input; the body's ErrEOF marks its end, any other error
  // fails the stream (bytes that came with it are kept).
  Status fill() {
    network::ReadResult r = src_->Read(std::span<char>(in_.data(), in_.size()));
    strm_.next_in = reinterpret_cast<Bytef*>(in_.data());
    strm_.avail_in = static_cast<uInt>(r.n);
    if (r.n > 0) read_any_ = true;
    if (r.err) {
      if (!r.err.Is(network::ErrEOF)) return Fail(r.err);
      src_eof_ = true;
    }
    return Ok();
  }

  // After one gzip member: continues with the next when more input follows.
  bool nextGzipMember() {
    if (strm_.avail_in == 0 && !src_eof_) {
      if (auto st = fill(); !st) {
        fail(st.error());
        return false;
      }
    }
    if (strm_.avail_in == 0) return false;
    inflateReset(&strm_);
    return true;
  }

  // Consumes the first member's header without producing output.
  Status readGzipHeader() {
    std::memset(&header_, 0, sizeof(header_));
    inflateGetHeader(&strm_, &header_);
    Bytef sink = 0;
    while (header_.done == 0) {
      if (strm_.avail_in == 0 && !src_eof_) {
        if (auto st = fill(); !st) return Fail(fail(st.error()));
      }
      if (strm_.avail_in == 0 && src_eof_) return Fail(fail(read_any_ ? network::ErrUnexpectedEOF : network::ErrEOF));
      strm_.next_out = &sink;
      strm_.avail_out = 0;
      int ret = inflate(&strm_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) break;
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return Fail(fail(ret == Z_DATA_ERROR && header_.done != 1 ? Error::New("gzip: invalid header")
                                                                   : zlibError(ret)));
      }
    }
    return Ok();
  }

  Error zlibError(int ret) const {
    const char* msg = strm_.msg ? strm_.msg : "";
    if (ret == Z_NEED_DICT) return Errorf("{}: invalid dictionary", formatName(format_));
    if (ret == Z_MEM_ERROR) return Errorf("{}: out of memory", formatName(format_));
    return Errorf("{}: corrupt input: {}", formatName(format_), *msg ? msg : "invalid data");
  }

  Error fail(Error err) {
    if (!err_) err_ = std::move(err);
    return err_;
  }

  network::BodyReader* const src_;  // not owned
  const InflateFormat format_;
  std::vector<char> in_;
  z_stream strm_;
  gz_header header_;  // zlib writes the first member's header here
  bool open_ = false;
  bool src_eof_ = false;
  bool read_any_ = false;
  bool done_ = false;
  Error err_;
};

}  // namespace

Result<std::unique_ptr<network::BodyReader>> NewInflateReader(network::BodyReader* src, InflateFormat format) {
  auto reader = std::make_unique<InflateReader>(src, format, kGzipInputBuffer);
  if (auto st = reader->Init(); !st) return Fail(st.error());
  return std::unique_ptr<network::BodyReader>(std::move(reader));
}

Result<std::unique_ptr<network::BodyReader>> NewDeflateReader(network::BodyReader* src) {
  char peek[kDeflateInputBuffer];
  size_t have = 0;
  bool src_eof = false;
  while (have < 2) {
    network::ReadResult r = src->Read(std::span<char>(peek + have, sizeof(peek) - have));
    have += r.n;
    if (r.err) {
      if (have >= 2 && r.err.Is(network::ErrEOF)) {
        src_eof = true;
        break;
      }
      if (r.err.Is(network::ErrEOF) && have > 0) return Fail(network::ErrUnexpectedEOF);
      return Fail(r.err);
    }
  }
  auto b0 = static_cast<unsigned char>(peek[0]);
  auto b1 = static_cast<unsigned char>(peek[1]);
  bool zlib = (b0 & 0x0f) == Z_DEFLATED && (b0 * 256 + b1) % 31 == 0;
  InflateFormat format = InflateFormat::kRaw;
  if (zlib) {
    // The header checks a zlib reader makes before any data.
    if ((b0 >> 4) > 7) return Fail(Error::New("zlib: invalid header"));
    if (b1 & 0x20) return Fail(Error::New("zlib: invalid dictionary"));
    format = InflateFormat::kZlib;
  }
  auto reader = std::make_unique<InflateReader>(src, format, kDeflateInputBuffer);
  reader->Preload(peek, have, src_eof);
  if (auto st = reader->Init(); !st) return Fail(st.error());
  return std::unique_ptr<network::BodyReader>(std::move(reader));
}

}  // namespace qorv::downloader::detail
