#pragma once
// Reads one request header from the bytes a connection has buffered, under
// the server's header limits, and keeps the parser that then reads the
// body.
//
// Beast parses a header only once all of it is buffered, and a field over
// 64 KiB throws from inside the parser; both would let one client make the
// connection hold or drop what it should answer. The reader checks every
// line and the whole header as bytes arrive, before Beast sees them, and
// turns what Beast still refuses into an outcome. It also refuses the
// framings RFC 9112 leaves no safe reading for (a Transfer-Encoding whose
// last coding is not chunked, one beside a Content-Length, one in an
// HTTP/1.0 request, codings it does not implement): another server in front
// of us could read the body's end elsewhere and have bytes of it run as a
// second request. Used by one connection on its strand; a new reader for
// each request.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "remote/http_limits.h"

namespace qorv::remote::detail {

namespace http = boost::beast::http;

// A string body whose memory grows with the bytes that arrive: Beast's
// string body reserves a declared Content-Length before the first byte, so
// a client could make us hold 32 MiB by announcing it and sending a byte.
struct GrowingStringBody {
  using value_type = std::string;
  // Memory set aside at once for a body of known length.
  static constexpr std::uint64_t kFirstReserve = 64 * 1024;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, kFirstReserve)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t extra = boost::asio::buffer_size(buffers);
      const std::size_t size = body_.size();
      body_.resize(size + extra);
      char* dest = body_.data() + size;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        std::memcpy(dest, b.data(), b.size());
        dest += b.size();
      }
      ec = {};
      return extra;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

class RequestHeadReader {
 public:
  enum class Outcome {
    kNeedMore,        // read more and feed again
    kDone,            // the header is parsed; the buffer holds what follows it
    kHeaderTooLarge,  // 431: a header line or the whole header is too long
    kUriTooLong,      // 414: the request line is too long
    kMalformed,       // 400
    kNotImplemented,  // 501: a transfer coding other than chunked
  };
  using Parser = http::request_parser<GrowingStringBody>;

  explicit RequestHeadReader(const HttpLimits& limits);

  // Looks at everything `buffer` holds; once the header is complete its
  // bytes are consumed from the buffer.
  Outcome Feed(boost::beast::flat_buffer& buffer);
  // The most bytes the next read may add to a buffer holding `buffered`
  // bytes: enough to find the header's end or to see it is too long.
  std::size_t ReadAllowance(std::size_t buffered) const;

  Parser& parser() { return *parser_; }

 private:
  Outcome checkLines(const char* data, std::size_t size);
  Outcome checkFraming();

  const std::size_t max_line_;
  const std::size_t max_header_;
  std::optional<Parser> parser_;
  std::size_t scanned_ = 0;     // bytes of the buffer already checked
  std::size_t line_start_ = 0;  // where the current line begins
  bool first_line_ = true;
  bool end_seen_ = false;       // the empty line that ends the header was checked
};

}  // namespace qorv::remote::detail
