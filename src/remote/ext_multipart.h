#pragma once
// A streaming reader of multipart/form-data bodies (Beast has none).
//
// Fed the body in pieces of any size, it reports each part's header and its
// data as it goes, keeping at most one delimiter's length of data and one
// part header (kMaxPartHeaderBytes) in memory, so the caller enforces its
// own size limit while the body arrives and stops reading at once. Errors
// carry the "multipart: " prefix. One reader per body; not thread-safe.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::remote {

struct MultipartPartHeader {
  std::string name;      // the form field name (Content-Disposition's name)
  std::string filename;  // empty for a plain field
  std::string content_type;
};

class MultipartReader {
 public:
  static constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;

  struct Events {
    // A part begins. A failed Status stops the reading with that error.
    std::function<Status(const MultipartPartHeader& header)> on_part;
    // A piece of the current part's data (may be empty-free; never empty).
    std::function<Status(std::string_view data)> on_data;
  };

  // The boundary of a "multipart/form-data; boundary=..." content type, or
  // the reason it is not one.
  static Result<std::string> BoundaryOf(std::string_view content_type);

  MultipartReader(std::string boundary, Events events);

  // Feeds the next piece of the body.
  Status Feed(std::string_view bytes);
  // The body has ended: fails unless the closing delimiter was seen.
  Status Finish();

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kData, kDone };

  Status step();
  Status parseHeaders(std::string_view block);

  const std::string dash_boundary_;  // "--" + boundary
  const std::string delimiter_;      // "\r\n--" + boundary
  const Events events_;
  State state_ = State::kPreamble;
  std::string pending_;  // bytes not yet consumed
  Error failed_;
};

}  // namespace qorv::remote
