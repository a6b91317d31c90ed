/*
 * Reads a multipart/form-data body piece by piece and reports each part's headers and data through
 * callbacks. BoundaryOf takes the boundary from the Content-Type; the reader built with it is
 * given the body through Feed, in pieces of whatever size, and Finish then tells whether the
 * closing delimiter was seen. Unconsumed bytes wait in one buffer, and a state machine moves from
 * preamble to delimiter, headers and data until the end. An error, including one returned by a
 * callback, is kept and answers later calls too.
 */
#include "remote/ext_multipart.h"

#include <utility>

#include "base/quote.h"

namespace qorv::remote {
namespace {

// The longest boundary the MIME standard allows.
constexpr std::size_t kMaxBoundaryBytes = 70;
// Bounds what is buffered while no delimiter has been found.
constexpr std::size_t kMaxPreambleBytes = 64 * 1024;

// Splits "value; k=v; k2=\"q v\"" into the value and its parameters
// (names in lower case); false when a quoted string does not end.
bool parseParams(std::string_view text, std::string& value,
                 std::vector<std::pair<std::string, std::string>>& params) {
  // Without a semicolon substr takes the whole text and the parameter loop does not run.
  size_t semi = text.find(';');
  value = ToLowerASCII(TrimSpace(text.substr(0, semi)));
  size_t pos = semi == std::string_view::npos ? text.size() : semi + 1;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ';')) ++pos;
    if (pos >= text.size()) break;
    size_t eq = text.find('=', pos);
    // Text after a semicolon that has no equals sign behind it fails the whole parse.
    if (eq == std::string_view::npos) return false;
    std::string name = ToLowerASCII(TrimSpace(text.substr(pos, eq - pos)));
    pos = eq + 1;
    std::string v;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < text.size()) {
        char c = text[pos++];
        // A backslash makes the next character literal, so "a\"b" yields a"b and the inner quote
        // does not end the value.
        if (c == '\\' && pos < text.size()) {
          v += text[pos++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v += c;
        }
      }
      if (!closed) return false;
    } else {
      size_t end = text.find(';', pos);
      if (end == std::string_view::npos) end = text.size();
      v = std::string(TrimSpace(text.substr(pos, end - pos)));
      pos = end;
    }
    params.emplace_back(std::move(name), std::move(v));
  }
  return true;
}

}  // namespace

// Parameter names are compared in lower case, while the boundary keeps its case because it must
// match the body byte for byte. The first boundary parameter decides.
Result<std::string> MultipartReader::BoundaryOf(std::string_view content_type) {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  if (!parseParams(content_type, value, params)) return Fail(Error::New("mime: invalid media parameter"));
  if (value != "multipart/form-data") return Fail(Error::New("request Content-Type isn't multipart/form-data"));
  for (const auto& [name, v] : params) {
    if (name != "boundary") continue;
    if (v.empty() || v.size() > kMaxBoundaryBytes) return Fail(Error::New("multipart: invalid boundary"));
    return v;
  }
  return Fail(Error::New("no multipart boundary param in Content-Type"));
}

// Two forms are kept because a delimiter inside the body starts with a line break, while the one
// opening the body has none before it.
MultipartReader::MultipartReader(std::string boundary, Events events)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary), events_(std::move(events)) {}

// May be called with a cut at any byte, as what cannot be decided yet stays in pending_. The
// callbacks run inside this call.
Status MultipartReader::Feed(std::string_view bytes) {
  if (failed_) return Fail(failed_);
  if (state_ == State::kDone) return Ok();  // the epilogue is ignored
  pending_.append(bytes);
  if (auto st = step(); !st) {
    // Remembered because parsing stopped in mid-state; continuing with later bytes would give
    // meaningless parts.
    failed_ = st.error();
    return st;
  }
  return Ok();
}

Status MultipartReader::Finish() {
  if (failed_) return Fail(failed_);
  if (state_ != State::kDone) return Fail(Error::New("multipart: NextPart: unexpected EOF"));
  return Ok();
}

// Consumes what pending_ allows; leaves what may still be the start of a
// delimiter or of an unfinished header block.
Status MultipartReader::step() {
  // Each `continue` goes on with the next state on the bytes still held, so one Feed can cover
  // several parts; returning Ok means more input is needed.
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        // The first delimiter may open the body or follow a preamble line.
        if (pending_.starts_with(dash_boundary_)) {
          pending_.erase(0, dash_boundary_.size());
          state_ = State::kAfterDelimiter;
          continue;
        }
        size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Tested only when no delimiter was found, so a longer preamble that arrives together
          // with its delimiter is still skipped.
          if (pending_.size() > kMaxPreambleBytes) return Fail(Error::New("multipart: NextPart: preamble too long"));
          return Ok();
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        continue;
      }
      case State::kAfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from the end of a delimiter line.
        if (pending_.size() < 2) return Ok();
        if (pending_.starts_with("--")) {
          state_ = State::kDone;
          pending_.clear();
          return Ok();
        }
        // Transport padding (blanks) may follow the delimiter.
        size_t crlf = pending_.find("\r\n");
        if (crlf == std::string::npos) {
          // Some blanks may precede the line break, but without a bound a missing one would keep
          // the buffer growing.
          if (pending_.size() > 256) return Fail(Error::New("multipart: NextPart: bad delimiter line"));
          return Ok();
        }
        if (!TrimSpace(std::string_view(pending_).substr(0, crlf)).empty()) {
          return Fail(Error::New("multipart: NextPart: bad delimiter line"));
        }
        pending_.erase(0, crlf + 2);
        state_ = State::kHeaders;
        continue;
      }
      case State::kHeaders: {
        size_t end = pending_.find("\r\n\r\n");
        size_t skip = 4;
        if (pending_.starts_with("\r\n")) end = 0, skip = 2;  // a part without headers
        if (end == std::string::npos) {
          if (pending_.size() > kMaxPartHeaderBytes) return Fail(Error::New("multipart: message too large"));
          return Ok();
        }
        // Needed besides the check above, which does not run when an oversized block arrives
        // complete in one piece.
        if (end > kMaxPartHeaderBytes) return Fail(Error::New("multipart: message too large"));
        // The view points into pending_, so parsing and the on_part call must be over before the
        // erase.
        if (auto st = parseHeaders(std::string_view(pending_).substr(0, end)); !st) return st;
        pending_.erase(0, end + skip);
        state_ = State::kData;
        continue;
      }
      case State::kData: {
        size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep what could be the start of a delimiter.
          if (pending_.size() < delimiter_.size()) return Ok();
          // The last delimiter size minus one bytes stay behind, as a delimiter could have begun
          // in them. With a delimiter of 8 bytes and 20 held, 13 are passed on and 7 kept.
          size_t emit = pending_.size() - (delimiter_.size() - 1);
          if (auto st = events_.on_data(std::string_view(pending_).substr(0, emit)); !st) return st;
          pending_.erase(0, emit);
          return Ok();
        }
        // A part without data gets no on_data call, so a receiver learns of it from on_part alone.
        if (at > 0) {
          if (auto st = events_.on_data(std::string_view(pending_).substr(0, at)); !st) return st;
        }
        // The line break before the dashes belongs to the delimiter and is not passed on as data.
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        continue;
      }
      case State::kDone:
        pending_.clear();
        return Ok();
    }
  }
}

// Reads only Content-Disposition and Content-Type; other headers must have a colon but are
// otherwise ignored. on_part is called once per part, even when no name was found, and the name is
// then whatever a new header record holds.
Status MultipartReader::parseHeaders(std::string_view block) {
  MultipartPartHeader header;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    // The last line has no line break, because the block was cut before the blank line that ends
    // it.
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(Error::New("multipart: malformed MIME header line"));
    const std::string name = ToLowerASCII(TrimSpace(line.substr(0, colon)));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (name == "content-disposition") {
      std::string disposition;
      std::vector<std::pair<std::string, std::string>> params;
      if (!parseParams(value, disposition, params)) return Fail(Error::New("multipart: invalid Content-Disposition"));
      if (disposition != "form-data") continue;
      for (const auto& [k, v] : params) {
        // The later value wins if a parameter is repeated.
        if (k == "name") header.name = v;
        if (k == "filename") header.filename = v;
      }
    } else if (name == "content-type") {
      header.content_type = std::string(value);
    }
  }
  return events_.on_part(header);
}

}  // namespace qorv::remote
