#pragma once
// The JSON-RPC request body of the aria2 server and its decoder.
//
// Decoding follows the rules aria2 clients have come to rely on: exactly
// one JSON value is read and anything after it is ignored; key names match
// without regard to letter case; a top-level null is an empty request;
// every number inside `id` is carried as a double. Stateless.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::remote {

struct JsonRpcRequest {
  Json id;  // null when absent
  std::string jsonrpc;
  std::string method;
  std::vector<Json> params;
};

// Fails for an empty body ("EOF"), malformed JSON, a value that is not an
// object (a batch array included), `params` that is not an array, and
// `method` or `jsonrpc` that is not a text.
Result<JsonRpcRequest> decodeJsonRpcRequest(std::string_view body);

}  // namespace qorv::remote
