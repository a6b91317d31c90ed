/*
 * Checks how the text of a JSON-RPC body becomes a request. scanJsonRpcEnvelope picks out the id,
 * the method, a leading token and the raw text of params, or fails with a message that the tests
 * match in part. decodeJsonRpcRequest goes further and turns params into JSON values. Both are
 * called directly on strings, with no server and no state shared between table rows.
 */
#include "remote/aria2_rpc_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qorv::remote {
namespace {

using ::testing::HasSubstr;

TEST(JsonRpcEnvelopeTest, KeepsTheSmallFieldsAndFindsTheToken) {
  const std::string long_params = "[\"token:" + std::string(1000, 'x') + "\"]";
  struct Case {
    const char* name;
    std::string body;
    // Counts the characters after the "token:" prefix: with a limit of 3, "token:abc" yields the
    // value "abc" while "token:abcd" is only flagged as too long.
    std::size_t token_limit;
    // A numeric id is held as a double, so 1 dumps as "1.0"; an id that is absent dumps as "null".
    std::string id;  // dump
    std::string method;
    std::optional<std::string> token;  // nullopt: no token parameter; "<long>": too long
    std::string params_text;
  } cases[] = {
      {"plain", R"({"id":1,"method":"m","params":["token:abc",2]})", 3, "1.0", "m", "abc",
       R"(["token:abc",2])"},
      {"keys in any case", R"({"ID":"q","Method":"m","PARAMS":["token:"]})", 3, "\"q\"", "m", "", R"(["token:"])"},
      {"escaped prefix", R"({"params":["\u0074oken:abc"]})", 3, "null", "", "abc", R"(["\u0074oken:abc"])"},
      {"token longer than the limit", R"({"params":["token:abcd"]})", 3, "null", "", "<long>", R"(["token:abcd"])"},
      {"far longer", R"({"params":)" + long_params + "}", 3, "null", "", "<long>", long_params},
      {"not first", R"({"params":[1,"token:abc"]})", 3, "null", "", std::nullopt, R"([1,"token:abc"])"},
      {"prefix case", R"({"params":["Token:abc"]})", 3, "null", "", std::nullopt, R"(["Token:abc"])"},
      {"last params wins", R"({"params":["token:abc"],"params":[5]})", 3, "null", "", std::nullopt, "[5]"},
      {"null params clears", R"({"params":["token:abc"],"params":null})", 3, "null", "", std::nullopt, ""},
      {"empty params", R"({"params":[]})", 3, "null", "", std::nullopt, ""},
      {"nested first element", R"({"params":[["token:abc"]]})", 3, "null", "", std::nullopt, R"([["token:abc"]])"},
      {"other keys skipped", R"({"x":{"params":["token:abc"]},"id":null})", 3, "null", "", std::nullopt, ""},
      {"top-level null", "null", 3, "null", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto env = scanJsonRpcEnvelope(c.body, c.token_limit);
    ASSERT_TRUE(env) << c.name << ": " << env.error().Message();
    EXPECT_EQ(env->id.dump(), c.id) << c.name;
    EXPECT_EQ(env->method, c.method) << c.name;
    if (!c.token) {
      EXPECT_FALSE(env->token) << c.name;
    } else {
      ASSERT_TRUE(env->token) << c.name;
      // A token over the limit still counts as present, so the caller can tell a bad token from a
      // missing one; its value is not compared.
      EXPECT_EQ(env->token->too_long, *c.token == "<long>") << c.name;
      if (*c.token != "<long>") {
        EXPECT_EQ(env->token->value, *c.token) << c.name;
      }
    }
    EXPECT_EQ(env->params_text, c.params_text) << c.name;
  }
}

TEST(JsonRpcEnvelopeTest, RefusesBodiesThatCannotBeAnEnvelope) {
  // One byte past the limit of 256. The numeric id row reaches the same 257 bytes as a 1 followed
  // by 256 zeros.
  const std::string big(kJsonRpcFieldLimit + 1, 'x');
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {R"([{"method":"aria2.getVersion"}])", "json: cannot unmarshal array into JsonRpcRequest"},
      {R"("text")", "json: cannot unmarshal string into JsonRpcRequest"},
      {R"({"params":{}})", "json: cannot unmarshal object into JsonRpcRequest.params of type array"},
      {R"({"method":5})", "json: cannot unmarshal number into JsonRpcRequest.method of type string"},
      {R"({"jsonrpc":[]})", "json: cannot unmarshal array into JsonRpcRequest.jsonrpc of type string"},
      {R"({"id":[1]})", "json: cannot unmarshal array into JsonRpcRequest.id of type string, number or null"},
      {R"({"id":{"n":1}})", "json: cannot unmarshal object into JsonRpcRequest.id of type string, number or null"},
      {R"({"id":true})", "json: cannot unmarshal bool into JsonRpcRequest.id of type string, number or null"},
      {"{\"id\":\"" + big + "\"}", "json: JsonRpcRequest.id longer than 256 bytes"},
      {"{\"id\":1" + std::string(kJsonRpcFieldLimit, '0') + "}", "json: JsonRpcRequest.id longer than 256 bytes"},
      {"{\"method\":\"" + big + "\"}", "json: JsonRpcRequest.method longer than 256 bytes"},
      {"{\"jsonrpc\":\"" + big + "\"}", "json: JsonRpcRequest.jsonrpc longer than 256 bytes"},
      // Malformed text is reported as such even after a field of the wrong kind.
      {R"({"method":5,"params":[)", "syntax error"},
      // The first fault in text order.
      {R"({"params":{},"method":5})", "JsonRpcRequest.params"},
  };
  for (const auto& c : cases) {
    // No row holds a token, so the limit of 16 has no bearing on the outcome.
    auto env = scanJsonRpcEnvelope(c.body, 16);
    ASSERT_FALSE(env) << c.body.substr(0, 80);
    EXPECT_THAT(env.error().Message(), HasSubstr(c.want)) << c.body.substr(0, 80);
  }
}

TEST(JsonRpcEnvelopeTest, FullDecodeKeepsParamsAndCarriesNumericIdsAsDoubles) {
  auto req = decodeJsonRpcRequest(R"({"jsonrpc":"2.0","id":7,"method":"aria2.addUri","params":["token:t",["http://h/a"],{"out":"x"}]})");
  ASSERT_TRUE(req) << req.error().Message();
  // The id 7 was written as an integer, yet must arrive as a floating-point value.
  EXPECT_TRUE(req->id.is_number_float());
  EXPECT_EQ(req->id.get<double>(), 7.0);
  EXPECT_EQ(req->jsonrpc, "2.0");
  EXPECT_EQ(req->method, "aria2.addUri");
  // The token is not removed by decoding: it stays at index 0, ahead of the URI list and the
  // options object.
  ASSERT_EQ(req->params.size(), 3u);
  EXPECT_EQ(req->params[0], "token:t");
  EXPECT_EQ(req->params[2]["out"], "x");
}

}  // namespace
}  // namespace qorv::remote
