#include "remote/request_head_reader.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qorv::remote::detail {

namespace {
// Beast keeps a field's name and value lengths in 16 bits.
constexpr std::size_t kBeastFieldLimit = 65535 - 2;
// One read while the header is incomplete.
constexpr std::size_t kHeaderReadChunk = 16 * 1024;
}  // namespace

RequestHeadReader::RequestHeadReader(const HttpLimits& limits)
    : max_line_(std::min(limits.max_header_line_bytes, kBeastFieldLimit)),
      max_header_(limits.max_header_bytes) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_ + 1, UINT32_MAX)));
  // The route decides the body limit once the header is known. (Not
  // boost::none: this Beast compares a Content-Length against none as if
  // none were the smallest limit.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestHeadReader::Outcome RequestHeadReader::checkLines(const char* data, std::size_t size) {
  while (!end_seen_ && scanned_ < size) {
    const void* nl = std::memchr(data + scanned_, '\n', size - scanned_);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
    if (end - line_start_ > max_line_) return first_line_ ? Outcome::kUriTooLong : Outcome::kHeaderTooLarge;
    if (!nl) {
      scanned_ = size;
      break;
    }
    std::size_t length = end - line_start_;
    if (length == 0 || (length == 1 && data[line_start_] == '\r')) end_seen_ = true;
    first_line_ = false;
    line_start_ = scanned_ = end + 1;
  }
  if (!end_seen_ && size > max_header_) return Outcome::kHeaderTooLarge;
  if (end_seen_ && line_start_ > max_header_) return Outcome::kHeaderTooLarge;
  return Outcome::kNeedMore;
}

RequestHeadReader::Outcome RequestHeadReader::Feed(boost::beast::flat_buffer& buffer) {
  auto bytes = buffer.data();
  if (auto o = checkLines(static_cast<const char*>(bytes.data()), bytes.size()); o != Outcome::kNeedMore) {
    return o;
  }
  if (!end_seen_) return Outcome::kNeedMore;
  boost::system::error_code ec;
  std::size_t used = 0;
  try {
    used = parser_->put(bytes, ec);
  } catch (const std::length_error&) {
    return Outcome::kHeaderTooLarge;
  } catch (const std::exception&) {
    return Outcome::kMalformed;
  }
  buffer.consume(used);
  if (ec == http::error::header_limit) return Outcome::kHeaderTooLarge;
  if (ec && ec != http::error::need_more) return Outcome::kMalformed;
  // The empty line was seen, so the whole header was there to parse.
  if (!parser_->is_header_done()) return Outcome::kMalformed;
  return checkFraming();
}

RequestHeadReader::Outcome RequestHeadReader::checkFraming() {
  const auto& msg = parser_->get();
  auto fields = msg.equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second) return Outcome::kDone;
  if (msg.version() < 11 || msg.count(http::field::content_length) > 0) return Outcome::kMalformed;
  // The codings of every Transfer-Encoding line in order; empty list
  // elements are allowed and skipped (RFC 9110 5.6.1).
  std::vector<std::string> codings;
  for (auto it = fields.first; it != fields.second; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      std::string lower(item);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      codings.push_back(std::move(lower));
    }
  }
  // Chunked must end the list and appear once; the length is otherwise
  // unknowable (RFC 9112 6.3).
  if (codings.empty() || codings.back() != "chunked") return Outcome::kMalformed;
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) return Outcome::kMalformed;
  // gzip, deflate, parameters...: codings this server does not decode.
  if (codings.size() > 1) return Outcome::kNotImplemented;
  return Outcome::kDone;
}

std::size_t RequestHeadReader::ReadAllowance(std::size_t buffered) const {
  std::size_t cap = max_header_ + 1;
  return buffered >= cap ? 0 : std::min(cap - buffered, kHeaderReadChunk);
}

}  // namespace qorv::remote::detail
