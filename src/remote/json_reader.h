#pragma once
// A JSON reader for request bodies from strangers: limits before recursion.
//
// The servers read JSON that anyone who reaches the port may send, before
// they know who sent it. nlohmann's own parser would build the whole tree
// first (ordered objects make that quadratic in the number of keys) and its
// values are freed and copied recursively. This reader walks the text with
// an explicit stack, so the depth of the input never reaches the C++ stack,
// refuses text that nests deeper or holds more values than JsonLimits
// allows, and hands the caller events instead of a tree: a caller that only
// needs a few small fields (the token check of a JSON-RPC call) reads them
// without decoding or copying anything else. ParseBoundedJson builds the tree for
// callers that want it, in linear time, within the same limits.
//
// Reading follows the rules of Go's encoding/json that clients rely on:
// exactly one value is read and what follows it is left alone; invalid
// UTF-8 and lone UTF-16 surrogates inside strings read as U+FFFD; a number
// outside the range of a double is refused. Integers that fit 64 bits stay
// integers in the tree (as nlohmann's parser keeps them), others are
// doubles.
//
// Stateless functions; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qorv::remote {

struct JsonLimits {
  // Arrays and objects open at once. Deep enough for any record we accept;
  // every recursive walk over a read tree stays this shallow.
  int max_depth = 64;
  // Values (scalars, arrays, objects) and object keys in the whole text.
  std::size_t max_values = 100000;
};

// A string as it stands in the text (between its quotes, escapes still
// there). Valid only during the event that hands it over.
class JsonString {
 public:
  explicit JsonString(std::string_view raw) : raw_(raw) {}
  std::string_view Raw() const { return raw_; }
  // The decoded text (escapes resolved, invalid UTF-8 as U+FFFD).
  std::string Decode() const;
  // At most the first `n` bytes of the decoded text.
  std::string DecodePrefix(std::size_t n) const;

 private:
  std::string_view raw_;
};

// Receives the parts of one JSON value in text order. Each event returns
// false to stop the reading; ScanJson then fails with `Stopped()`'s error.
// `offset` is the position of the part's first byte in the text.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool OnNull(std::size_t offset) = 0;
  virtual bool OnBool(bool value, std::size_t offset) = 0;
  // `literal` is the number as written; `value` its double.
  virtual bool OnNumber(std::string_view literal, double value, std::size_t offset) = 0;
  virtual bool OnString(const JsonString& text, std::size_t offset) = 0;
  virtual bool OnKey(const JsonString& key, std::size_t offset) = 0;
  virtual bool OnStartArray(std::size_t offset) = 0;
  // `end` is the offset just past the closing bracket.
  virtual bool OnEndArray(std::size_t end) = 0;
  virtual bool OnStartObject(std::size_t offset) = 0;
  virtual bool OnEndObject(std::size_t end) = 0;
  // Why an event returned false.
  virtual Error Stopped() const = 0;
};

// Reads one value from the start of `text` (leading white space skipped)
// and gives the offset just past it. Errors: "EOF" for a text that is empty
// or white space only; "syntax error at offset N: ..." for malformed text
// (the message quotes no part of a string, which may hold a secret);
// "json: ..." for a text over the limits or a number out of range.
Result<std::size_t> ScanJson(std::string_view text, JsonEvents& events, const JsonLimits& limits = {});

// The value at the start of `text` as a tree; the errors of ScanJson.
Result<Json> ParseBoundedJson(std::string_view text, const JsonLimits& limits = {});

}  // namespace qorv::remote
