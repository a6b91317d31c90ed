#pragma once
// Requests to a running extension API server the way a browser extension
// sends them, over loopback sockets.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "remote/test_clients.h"

namespace qorv::remote::testing {

struct ExtReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json json;  // null when the body is not JSON

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& lower_name) const { return headers.contains(lower_name); }
};

// One request on a fresh connection; `headers` go out as given.
inline ExtReply extRequest(int port, http::verb method, const std::string& target, std::string body = {},
                           const std::map<std::string, std::string>& headers = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpTestClient client(port);
  EXPECT_FALSE(client.Connect());
  http::request<http::string_body> req{method, target, 11};
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  EXPECT_FALSE(client.Send(std::move(req)));
  auto res = client.Read(timeout);
  ExtReply out;
  if (!res) {
    ADD_FAILURE() << "no reply: " << client.last_error.message();
    return out;
  }
  out.status = static_cast<int>(res->result_int());
  for (const auto& field : *res) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = res->body();
  out.json = Json::parse(out.body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

inline std::map<std::string, std::string> bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

}  // namespace qorv::remote::testing
