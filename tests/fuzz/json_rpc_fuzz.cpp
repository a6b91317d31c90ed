// The aria2 JSON-RPC request from a stranger's body to the method's answer:
// the bounded JSON reader, the envelope and token check, and dispatch of
// every method over an in-memory backend.
//
// Input: the first byte chooses the road; the rest is either a request
// body for rpcHandler, or a JSON array [method, params...] handed straight
// to dispatch (past the token, which the fuzzer would rarely guess).
#include <memory>

#include "fuzz_support.h"
#include "remote/aria2_fake_backend.h"
#include "remote/aria2_rpc_request.h"
#include "remote/aria2_rpc_server.h"
#include "remote/compact_json.h"
#include "remote/json_reader.h"

using namespace qorv;
using namespace qorv::remote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  if (size == 0) return 0;
  const bool direct = data[0] & 1;
  std::string_view text = fuzz::AsText(data + 1, size - 1);

  auto backend = std::make_shared<testing::FakeAria2Backend>();
  backend->settings.Aria2AutoStart = false;  // no background start threads
  backend->tasks["7"] = downloader::NewDownloadTask("7", "http://h/a", "/d/a");
  Aria2RPCServer server(backend);

  if (!direct) {
    Request req;
    req.message.method(http::verb::post);
    req.message.body().assign(text);
    req.context = Context::WithCancel(Context::Background());
    Response res = server.rpcHandler(req);
    if (res.result_int() == 200) {
      // A success reply is always one JSON object the reader takes back.
      if (!ParseBoundedJson(res.body())) __builtin_trap();
    }
    (void)decodeJsonRpcRequest(text);
    return 0;
  }
  auto tree = ParseBoundedJson(text);
  if (!tree || !tree->is_array() || tree->empty() || !(*tree)[0].is_string()) return 0;
  std::string method = (*tree)[0];
  std::vector<Json> params(tree->begin() + 1, tree->end());
  auto result = server.dispatchRPC(Context::WithCancel(Context::Background()), method, params);
  if (result) (void)CompactJsonEncode(*result);
  return 0;
}
