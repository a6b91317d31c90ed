#pragma once
// Plain HTTP POSTs to a running aria2 server, the way userscripts send them.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "remote/test_clients.h"

namespace qorv::remote::testing {

inline int portOf(const std::string& listen_address) {
  return std::stoi(listen_address.substr(listen_address.rfind(':') + 1));
}

inline http::response<http::string_body> rawRequest(int port, http::verb method, const std::string& target,
                                                    std::string body = {}) {
  HttpTestClient client(port);
  EXPECT_FALSE(client.Connect());
  auto res = client.RoundTrip(method, target, std::move(body));
  EXPECT_TRUE(res.has_value()) << client.last_error.message();
  return res.value_or(http::response<http::string_body>{});
}

// One JSON-RPC call; gives the parsed reply (null when it is not JSON).
inline Json rpcCall(int port, const std::string& method, Json params, Json id = "q") {
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  body["method"] = method;
  body["params"] = std::move(params);
  auto res = rawRequest(port, http::verb::post, "/jsonrpc", body.dump());
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  return Json::parse(res.body(), nullptr, false);
}

}  // namespace qorv::remote::testing
