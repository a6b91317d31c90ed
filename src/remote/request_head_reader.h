#pragma once
// Reads one request header from the bytes a connection has buffered, under
// the server's header limits, and keeps the parser that then reads the
// body.
//
// Beast parses a header only once all of it is buffered, and a field over
// 64 KiB throws from inside the parser; both would let one client make the
// connection hold or drop what it should answer. The reader checks every
// line and the whole header as bytes arrive, before Beast sees them, and
// turns what Beast still refuses into an outcome. Used by one connection on
// its strand; a new reader for each request.

#include <cstddef>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "remote/http_limits.h"

namespace qorv::remote::detail {

namespace http = boost::beast::http;

class RequestHeadReader {
 public:
  enum class Outcome {
    kNeedMore,        // read more and feed again
    kDone,            // the header is parsed; the buffer holds what follows it
    kHeaderTooLarge,  // 431: a header line or the whole header is too long
    kUriTooLong,      // 414: the request line is too long
    kMalformed,       // 400
  };
  using Parser = http::request_parser<http::string_body>;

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

  const std::size_t max_line_;
  const std::size_t max_header_;
  std::optional<Parser> parser_;
  std::size_t scanned_ = 0;     // bytes of the buffer already checked
  std::size_t line_start_ = 0;  // where the current line begins
  bool first_line_ = true;
  bool end_seen_ = false;       // the empty line that ends the header was checked
};

}  // namespace qorv::remote::detail
