#pragma once
// The JSON-RPC request body of the aria2 server and its decoder.
//
// Decoding follows the rules aria2 clients have come to rely on: exactly
// one JSON value is read and anything after it is ignored; key names match
// without regard to letter case; a repeated key counts once, the last one;
// a top-level null is an empty request; a numeric `id` is carried as a
// double.
//
// A body is read in two steps so that a caller without the token costs
// almost nothing beyond its bytes: scanJsonRpcEnvelope checks the whole
// text and the limits and keeps only the small fields (`id`, `jsonrpc`,
// `method`, the token parameter), and decodeJsonRpcParams builds the
// parameters afterwards, for a caller whose token was accepted. Every
// refusal of the body, limits included, comes from the first step.
// Stateless; callable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::remote {

// The largest `id`, `jsonrpc` and `method` accepted, as written in the
// text. They are echoed into replies before the token is known.
inline constexpr std::size_t kJsonRpcFieldLimit = 256;

// The first parameter when it is a text that begins with "token:".
struct JsonRpcToken {
  // What follows "token:"; left empty when `too_long`.
  std::string value;
  // The text is longer than the capture limit of the scan (so it cannot
  // equal a token that short).
  bool too_long = false;
};

struct JsonRpcEnvelope {
  Json id;  // null when absent; a string or a double otherwise
  std::string jsonrpc;
  std::string method;
  // The text of the last `params` array; empty when there is none (absent,
  // null or an empty array all read as no parameters).
  std::string_view params_text;
  std::optional<JsonRpcToken> token;
};

struct JsonRpcRequest {
  Json id;  // null when absent
  std::string jsonrpc;
  std::string method;
  std::vector<Json> params;
};

// Reads the envelope of `body` (which must outlive the result: params_text
// points into it). A token parameter longer than `token_limit` bytes after
// "token:" is only marked too long. Fails for an empty body ("EOF"),
// malformed JSON, text over the reader's limits, a value that is not an
// object (a batch array included), `params` that is not an array, `method`
// or `jsonrpc` that is not a text, an `id` that is not a text, number or
// null, and any of the three longer than kJsonRpcFieldLimit.
Result<JsonRpcEnvelope> scanJsonRpcEnvelope(std::string_view body, std::size_t token_limit);

// The parameters of an envelope, the token parameter included.
Result<std::vector<Json>> decodeJsonRpcParams(const JsonRpcEnvelope& envelope);

// Both steps at once; the token stays the first parameter.
Result<JsonRpcRequest> decodeJsonRpcRequest(std::string_view body);

}  // namespace qorv::remote
