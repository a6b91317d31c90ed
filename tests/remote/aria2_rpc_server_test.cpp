/*
 * Drives a real Aria2RPCServer over loopback HTTP, with a FakeAria2Backend behind it in place of
 * the application. A request goes through the HTTP and body checks, then the token check, then the
 * method lookup and its parameters, and the tables pin down which stage answers and with what
 * text. Tests steer the server by changing the fake's settings and tasks, and take the fake's
 * mutex where they do so between requests. LogCapture shows what was logged meanwhile. The
 * lifecycle tests at the end build their own server, since they need to control Start and Stop.
 */
#include "remote/aria2_rpc_server.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/logger.h"
#include "remote/aria2_fake_backend.h"
#include "remote/aria2_rpc_test_util.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeAria2Backend;
using testing::rawRequest;
using testing::rpcCall;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Gives each test a fresh backend and a server that is already listening. The server shares
// ownership of the backend, and the test keeps its own pointer to adjust settings or inspect what
// was created.
class Aria2RPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeAria2Backend>();
    server_ = std::make_unique<Aria2RPCServer>(backend_);
    // Port 0 lets the system choose a free port, so tests don't collide; the real number has to be
    // read back from ListenAddress.
    ASSERT_TRUE(server_->Start(0));
    port_ = testing::portOf(server_->ListenAddress());
  }

  // Returns the reply body untouched, for tests that compare it byte for byte; call() below hands
  // back parsed JSON, which hides key order and number format.
  std::string post(const std::string& body) {
    return rawRequest(port_, http::verb::post, "/jsonrpc", body).body();
  }
  // Adds no token: callers put "token:..." first in params themselves, so that the refusals can be
  // tested too.
  Json call(const std::string& method, Json params) { return rpcCall(port_, method, std::move(params)); }

  std::shared_ptr<FakeAria2Backend> backend_;
  std::unique_ptr<Aria2RPCServer> server_;
  int port_ = 0;
};

// Names no BitTorrent, because the fake's bittorrent flag is left unset here;
// GetVersionAndGlobalOption covers the other setting.
constexpr const char* kVersionResult =
    R"("result":{"enabledFeatures":["GZip","HTTPS","Message Digest","Metalink","XML-RPC"],"version":"1.36.0"})";

TEST_F(Aria2RPCServerTest, EnvelopeEchoesIdAndVersionByteForByte) {
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"aria2.getVersion","params":["token:secret"]})",
       std::string(R"({"id":1,"jsonrpc":"2.0",)") + kVersionResult + "}\n"},
      {R"({"method":"aria2.getVersion","params":["token:secret"]})",
       std::string(R"({"id":null,"jsonrpc":"2.0",)") + kVersionResult + "}\n"},
      {R"({"jsonrpc":"1.0","id":"a<b&c","method":"aria2.getVersion","params":["token:secret"]})",
       std::string(R"({"id":"a\u003cb\u0026c","jsonrpc":"1.0",)") + kVersionResult + "}\n"},
      {R"({"ID":1.5,"Method":"aria2.getVersion","PARAMS":["token:secret"]} trailing garbage)",
       std::string(R"({"id":1.5,"jsonrpc":"2.0",)") + kVersionResult + "}\n"},
      {R"({"id":1e21,"jsonrpc":"","method":"aria2.getVersion","params":["token:secret"]})",
       std::string(R"({"id":1e+21,"jsonrpc":"2.0",)") + kVersionResult + "}\n"},
      {R"({"id":"n","method":"aria2.nope","params":["token:secret"]})",
       "{\"id\":\"n\",\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":"
       "\"不支持的 Aria2 RPC 方法: aria2.nope\"}}\n"},
      {"null", "{\"id\":null,\"jsonrpc\":\"2.0\",\"error\":{\"code\":1,\"message\":\"鉴权失败: 需要 Token\"}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.body), c.want) << c.body;
}

TEST_F(Aria2RPCServerTest, RepliesCarryCorsAndJsonContentType) {
  auto res = rawRequest(port_, http::verb::post, "/jsonrpc",
                        R"({"method":"aria2.getVersion","params":["token:secret"]})");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(res["Access-Control-Allow-Methods"], "POST, OPTIONS");
  EXPECT_EQ(res["Access-Control-Allow-Headers"], "Content-Type, Authorization, Accept");
}

TEST_F(Aria2RPCServerTest, TransportFaultsNeverReachDispatch) {
  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    std::string body;
    unsigned status;
    bool cors;
    std::string body_has;
  } cases[] = {
      {"batch", http::verb::post, "/jsonrpc", R"([{"method":"aria2.getVersion"}])", 400, true, "array"},
      {"empty body", http::verb::post, "/jsonrpc", "", 400, true, "EOF"},
      {"malformed", http::verb::post, "/jsonrpc", "{\"method\":", 400, true, ""},
      {"params object", http::verb::post, "/jsonrpc", R"({"method":"x","params":{}})", 400, true, "params"},
      {"method number", http::verb::post, "/jsonrpc", R"({"method":5})", 400, true, "method"},
      {"jsonrpc number", http::verb::post, "/jsonrpc", R"({"jsonrpc":2})", 400, true, "jsonrpc"},
      {"get", http::verb::get, "/jsonrpc", "", 405, true, "Aria2 JSON-RPC 仅支持 POST\n"},
      {"put", http::verb::put, "/jsonrpc", "{}", 405, true, "Aria2 JSON-RPC 仅支持 POST\n"},
      {"options", http::verb::options, "/jsonrpc", "", 200, true, ""},
      {"trailing slash", http::verb::post, "/jsonrpc/", "{}", 404, false, ""},
      {"other path", http::verb::post, "/rpc", "{}", 404, false, ""},
  };
  for (const auto& c : cases) {
    auto res = rawRequest(port_, c.method, c.target, c.body);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    // Asks for exactly one header, so a doubled one would fail the rows that expect CORS. The 404
    // rows expect none, as they miss the RPC path.
    EXPECT_EQ(res.count("Access-Control-Allow-Origin") == 1, c.cors) << c.name;
    // Only the OPTIONS row has status 200: a preflight answer with an empty body and the CORS
    // headers. The refusals are plain text, not JSON-RPC errors.
    if (c.status != 200) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << c.name;
    } else {
      EXPECT_EQ(res.body(), "") << c.name;
      EXPECT_EQ(res["Access-Control-Allow-Methods"], "POST, OPTIONS") << c.name;
    }
    // An empty body_has matches any body, so those rows check only the status and headers.
    EXPECT_THAT(res.body(), HasSubstr(c.body_has)) << c.name;
  }
  // HEAD is tried outside the table because its reply carries no body, so the row's text checks
  // would not fit. It is refused with 405 like GET.
  auto head = testing::HttpTestClient(port_);
  ASSERT_FALSE(head.Connect());
  auto res = head.RoundTrip(http::verb::head, "/jsonrpc");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 405u);
}

TEST_F(Aria2RPCServerTest, DecodeErrorsNeverEchoTheToken) {
  LogCapture logs;
  // Three ways to break the JSON at or just after the token: a control character inside the
  // string, a missing comma behind it, and a string that never ends. A parser message that quotes
  // the text it last read would carry the token along.
  const std::string bodies[] = {
      std::string("{\"params\":[\"token:secret\x01\"]}"),
      R"({"params":["token:secret" "x"]})",
      R"({"params":["token:secret)",
  };
  for (const auto& body : bodies) {
    auto res = rawRequest(port_, http::verb::post, "/jsonrpc", body);
    EXPECT_EQ(res.result_int(), 400u) << body;
    EXPECT_THAT(res.body(), ::testing::Not(HasSubstr("secret"))) << res.body();
    EXPECT_THAT(res.body(), HasSubstr("syntax error")) << res.body();
  }
  // The log is held to the same rule as the reply, since a decode error could be written there as
  // well.
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
}

// Each of these once crashed the process, or cost it far more memory than
// the body, before the token was looked at.
TEST_F(Aria2RPCServerTest, HostileBodiesAreRefusedBeforeAnythingIsBuilt) {
  // Builds balanced brackets: nested("a", 2, "b") gives a[[]]b. The text is therefore well formed,
  // and the depth alone has to be the reason for the refusal.
  auto nested = [](std::string_view prefix, int depth, std::string_view suffix) {
    return std::string(prefix) + std::string(depth, '[') + std::string(depth, ']') + std::string(suffix);
  };
  // A few MiB show each fault; bench/remote/rpc_attack_bench sends the full 31 MiB.
  std::string empty_arrays = R"({"method":"aria2.getVersion","params":[)";
  while (empty_arrays.size() < (4u << 20)) empty_arrays += "[],";
  // The loop leaves a trailing comma, so one more [] is needed to make the array valid. At 3 bytes
  // an element, 4 MiB holds about 1.4 million arrays, far over the limit of 100000 values.
  empty_arrays += "[]]}";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"id nested 35,000 deep", nested(R"({"id":)", 35000, R"(,"method":"aria2.getVersion"})"),
       "json: nesting deeper than 64 levels"},
      {"params nested 65,000 deep", nested(R"({"method":"aria2.getVersion","params":)", 65000, "}"),
       "json: nesting deeper than 64 levels"},
      {"nested out with the token",
       nested(R"({"method":"aria2.addUri","params":["token:secret",["http://h/a"],{"out":)", 10000, "}]}"),
       "json: nesting deeper than 64 levels"},
      {"a million empty arrays", std::move(empty_arrays), "json: more than 100000 values"},
      {"a 4 MiB id", R"({"id":")" + std::string(4u << 20, 'i') + R"(","method":"aria2.getVersion"})",
       "json: JsonRpcRequest.id longer than 256 bytes"},
  };
  // The rows are not const because their large bodies are moved into the request rather than
  // copied.
  for (auto& c : cases) {
    auto res = rawRequest(port_, http::verb::post, "/jsonrpc", std::move(c.body));
    EXPECT_EQ(res.result_int(), 400u) << c.name;
    EXPECT_THAT(res.body(), HasSubstr(c.want)) << c.name;
    // A short reply shows that the refusal does not send the hostile body back.
    EXPECT_LT(res.body().size(), 200u) << c.name;
  }
  // The server must still answer an ordinary call after all the refusals.
  EXPECT_EQ(call("aria2.getVersion", Json::array({"token:secret"}))["result"]["version"], "1.36.0");
  std::lock_guard lock(backend_->mu);
  // One row is an addUri with a token, so an empty list shows that it was refused before the
  // backend was asked to create a task.
  EXPECT_TRUE(backend_->created.empty());
}

TEST_F(Aria2RPCServerTest, BodyOverTheLimitIs400) {
  // The parameter alone fills the limit, and the JSON around it pushes the body over.
  std::string body = R"({"method":"aria2.getVersion","params":[")" +
                     std::string(Aria2RPCServer::kBodyLimit, 'a') + "\"]}";
  auto res = rawRequest(port_, http::verb::post, "/jsonrpc", std::move(body));
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_THAT(res.body(), HasSubstr("too large"));
}

// A client that keeps sending the body it was refused for, more slowly than
// loopback does (as any client over a real network), still reads the 400:
// the lingering close drains while the bytes keep coming instead of
// resetting the connection under the reply after a fixed half second.
TEST_F(Aria2RPCServerTest, ASlowSenderOfABodyOverTheLimitStillReadsThe400) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  // A single byte over the limit, declared up front in Content-Length, so the body can be refused
  // from the header alone.
  const std::uint64_t length = Aria2RPCServer::kBodyLimit + 1;
  const std::string head = "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  net::write(sock, net::buffer(head));
  const std::string piece(256 * 1024, 'a');
  boost::system::error_code ec;
  // 1.5 s of sending in all, 12 ms between pieces.
  for (int i = 0; i < 128 && !ec; ++i) {
    // The error_code overload makes a cut connection end the loop and fail the check below with
    // its reason, where the other overload would throw.
    net::write(sock, net::buffer(piece), ec);
    std::this_thread::sleep_for(12ms);
  }
  EXPECT_FALSE(ec) << "the server cut the connection while the body was still coming: " << ec.message();
  // Closes only the sending side: the server sees the end of the stream while the reply can still
  // be read. ec is reused from here on, so the check of the sending had to come first.
  sock.shutdown(tcp::socket::shutdown_send, ec);
  std::string reply;
  char buf[4096];
  for (;;) {
    std::size_t n = sock.read_some(net::buffer(buf), ec);
    // Appended before ec is looked at, so that bytes which arrive ahead of the end of the stream
    // are kept. The loop ends on any error, and the normal one is end of file.
    reply.append(buf, n);
    if (ec) break;
  }
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400")) << ec.message();
}

// Shows that the token is checked before the method name: aria2.multicall without a token gets
// code 1, and with the right token -32601. The token must match exactly, so neither "secretx" nor
// " secret" passes. An empty configured token matches nothing, not even an empty one, which means
// that no call is accepted until a token is set.
TEST_F(Aria2RPCServerTest, TokenCases) {
  backend_->tasks["7"] = downloader::NewDownloadTask("7", "http://x/a", "/d/a");
  struct Case {
    const char* name;
    std::string configured;
    std::string method;
    Json params;
    int64_t code;  // 0: success
    std::string message;
  } cases[] = {
      {"token removed, GID read next", "secret", "aria2.tellStatus", Json::array({"token:secret", "7", {"gid"}}), 0, ""},
      {"wrong token", "secret", "aria2.tellStatus", Json::array({"token:nope", "7"}), 1, "鉴权失败: Token 无效"},
      {"longer token", "secret", "aria2.getVersion", Json::array({"token:secretx"}), 1, "鉴权失败: Token 无效"},
      {"empty token", "secret", "aria2.getVersion", Json::array({"token:"}), 1, "鉴权失败: Token 无效"},
      {"GID first", "secret", "aria2.tellStatus", Json::array({"7"}), 1, "鉴权失败: 需要 Token"},
      {"prefix case", "secret", "aria2.getVersion", Json::array({"Token:secret"}), 1, "鉴权失败: 需要 Token"},
      {"number first", "secret", "aria2.getVersion", Json::array({5}), 1, "鉴权失败: 需要 Token"},
      {"no params", "secret", "aria2.getVersion", Json::array(), 1, "鉴权失败: 需要 Token"},
      {"padded token", "secret", "aria2.getVersion", Json::array({"token: secret"}), 1, "鉴权失败: Token 无效"},
      {"unknown method with token", "secret", "aria2.multicall", Json::array({"token:secret"}), -32601,
       "不支持的 Aria2 RPC 方法: aria2.multicall"},
      {"method case matters", "secret", "Aria2.getVersion", Json::array({"token:secret"}), -32601,
       "不支持的 Aria2 RPC 方法: Aria2.getVersion"},
      {"system method", "secret", "system.listMethods", Json::array({"token:secret"}), -32601,
       "不支持的 Aria2 RPC 方法: system.listMethods"},
      {"unknown method without token", "secret", "aria2.multicall", Json::array(), 1, "鉴权失败: 需要 Token"},
      {"none configured, empty token", "", "aria2.getVersion", Json::array({"token:"}), 1, "鉴权失败: Token 无效"},
      {"none configured, any token", "", "aria2.getVersion", Json::array({"token:x"}), 1, "鉴权失败: Token 无效"},
      {"none configured, no token", "", "aria2.getVersion", Json::array(), 1, "鉴权失败: 需要 Token"},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    {
      // The server is already running, so the setting is changed under the backend's mutex.
      std::lock_guard lock(backend_->mu);
      backend_->settings.Aria2RPCToken = c.configured;
    }
    Json reply = call(c.method, c.params);
    if (c.code == 0) {
      // The result holds just the gid key. That happens only if the token was taken off the front,
      // leaving "7" as the GID and the list with "gid" as the keys to return.
      EXPECT_EQ(reply["result"], Json::parse(R"({"gid":"7"})")) << c.name;
      EXPECT_FALSE(reply.contains("error")) << c.name;
    } else {
      EXPECT_FALSE(reply.contains("result")) << c.name;
      EXPECT_EQ(reply["error"]["code"], c.code) << c.name;
      EXPECT_EQ(reply["error"]["message"], c.message) << c.name;
    }
  }
  EXPECT_TRUE(logs.Contains("[Aria2RPC] Token 鉴权失败"));
  // Covers the configured token as well as the presented ones: "token:secretx" contains the same
  // word, so logging a rejected token would fail here.
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret"))) << line;
}

// Anyone who reaches the port can make the token refusal: a flood of them
// writes a line a second, not a line a call.
TEST_F(Aria2RPCServerTest, AFloodOfTokenRefusalsWritesFewLines) {
  {
    std::lock_guard lock(backend_->mu);
    backend_->settings.Aria2RPCToken = "secret";
  }
  LogCapture logs;
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    Json reply = call("aria2.getVersion", Json::array({"token:nope"}));
    ASSERT_EQ(reply["error"]["message"], "鉴权失败: Token 无效");
  }
  int lines = 0;
  for (const auto& line : logs.Lines()) lines += line.find("Token 鉴权失败") != std::string::npos ? 1 : 0;
  // The limit on log lines must not silence the refusals altogether.
  EXPECT_GE(lines, 1);
  // One a second: 200 calls would have to take most of a minute to come near.
  EXPECT_LT(lines, kCalls / 4);
}

// Separates two kinds of failure: -32602 when a parameter is missing or has the wrong type or
// range, and 1 when a well-formed GID is unknown. A GID of blanks counts as empty, and a null
// offset is an error rather than an omitted one.
TEST_F(Aria2RPCServerTest, ParameterFaultsAreInvalidParams) {
  backend_->tasks["7"] = downloader::NewDownloadTask("7", "http://x/a", "/d/a");
  struct Case {
    std::string method;
    Json params;
    int64_t code;
    std::string message;
  } cases[] = {
      {"aria2.tellStatus", Json::array(), -32602, "缺少GID参数"},
      {"aria2.tellStatus", Json::array({5}), -32602, "GID参数必须是非空字符串"},
      {"aria2.tellStatus", Json::array({"  "}), -32602, "GID参数必须是非空字符串"},
      {"aria2.tellStatus", Json::array({"8"}), 1, "GID 不存在: 8"},
      {"aria2.pause", Json::array(), -32602, "缺少GID参数"},
      {"aria2.remove", Json::array({nullptr}), -32602, "GID参数必须是非空字符串"},
      {"aria2.unpause", Json::array({"nope"}), 1, "GID 不存在: nope"},
      {"aria2.tellWaiting", Json::array({0, -1}), -32602, "num 不能为负数"},
      {"aria2.tellWaiting", Json::array({1.5}), -32602, "offset 必须是整数"},
      {"aria2.tellStopped", Json::array({0, "x"}), -32602, "num 必须是整数"},
      {"aria2.tellStopped", Json::array({nullptr}), -32602, "offset 必须是整数"},
  };
  for (const auto& c : cases) {
    // The rows list the parameters as the method sees them once the token is gone; the row {0, -1}
    // is sent as ["token:secret", 0, -1], where 0 is the offset and -1 the num.
    Json params = Json::array({"token:secret"});
    for (const auto& p : c.params) params.push_back(p);
    Json reply = call(c.method, params);
    EXPECT_EQ(reply["error"]["code"], c.code) << c.method << " " << c.params.dump();
    EXPECT_EQ(reply["error"]["message"], c.message) << c.method << " " << c.params.dump();
  }
}

TEST_F(Aria2RPCServerTest, GetVersionAndGlobalOption) {
  // With the flag set, BitTorrent comes first in the feature list. The extra parameter after the
  // token is ignored.
  backend_->bittorrent = true;
  EXPECT_EQ(call("aria2.getVersion", Json::array({"token:secret", "ignored"}))["result"]["enabledFeatures"][0],
            "BitTorrent");
  // The options are all sent as strings. The directory is trimmed, and an empty one falls back to
  // /downloads. Seed time is stored in seconds but reported in minutes: 90 gives "1.5", 100 gives
  // "1.6666666666666667", and 60000000 gives a million, written "1e+06".
  struct Case {
    std::string bt_dir;
    double ratio;
    int64_t seconds;
    std::string want;
  } cases[] = {
      {" /bt ", 1, 90, R"({"dir":"/bt","seed-ratio":"1","seed-time":"1.5"})"},
      {"", 0, 100, R"({"dir":"/downloads","seed-ratio":"0","seed-time":"1.6666666666666667"})"},
      {"/b", 2.5, 60000000, R"({"dir":"/b","seed-ratio":"2.5","seed-time":"1e+06"})"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(backend_->mu);
      backend_->settings.BT.DefaultSavePath = c.bt_dir;
      backend_->settings.BT.DefaultSeedRatio = c.ratio;
      backend_->settings.BT.DefaultSeedTimeSeconds = c.seconds;
    }
    // Uses post() rather than call(), because the number format inside the strings and the order
    // of the keys are part of what is compared.
    std::string reply = post(R"({"id":1,"method":"aria2.getGlobalOption","params":["token:secret"]})");
    EXPECT_EQ(reply, R"({"id":1,"jsonrpc":"2.0","result":)" + c.want + "}\n");
  }
}

TEST(Aria2RPCServerLifecycleTest, BusyPortFailsAndAFreePortWorksAfterwards) {
  namespace net = boost::asio;
  net::io_context ioc;
  // Occupies a port for the whole test. The io_context never has to run: a bound, listening
  // acceptor is enough to make the port busy.
  net::ip::tcp::acceptor holder(ioc, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  int busy = holder.local_endpoint().port();

  auto backend = std::make_shared<FakeAria2Backend>();
  Aria2RPCServer server(backend);
  auto st = server.Start(busy);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("RPC 服务启动失败: "));
  // This part of the message is the system's own text for the bind error, so only a fragment is
  // matched.
  EXPECT_THAT(st.error().Message(), HasSubstr("in use"));
  EXPECT_FALSE(server.IsRunning());

  // The same server object is used again, which shows that a failed Start leaves nothing behind
  // that blocks the next one.
  ASSERT_TRUE(server.Start(0));
  EXPECT_TRUE(server.IsRunning());
  int port = testing::portOf(server.ListenAddress());
  // A second Start is refused even though port 0 could never be busy; the call that follows on the
  // old port shows that the running server was not disturbed.
  auto again = server.Start(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "RPC 服务已在运行中");
  EXPECT_EQ(rpcCall(port, "aria2.getVersion", Json::array({"token:secret"}))["result"]["version"], "1.36.0");

  ASSERT_TRUE(server.Stop());
  EXPECT_FALSE(server.IsRunning());
  // Captured only after the first Stop, so that its log lines don't count. Stopping a stopped
  // server must succeed and write nothing.
  LogCapture logs;
  ASSERT_TRUE(server.Stop());
  EXPECT_TRUE(logs.Lines().empty());

  {
    std::lock_guard lock(backend->mu);
    // The server is stopped and port 0 is free to take, so the refusal below can come only from
    // the closed backend.
    backend->closed = true;
  }
  auto refused = server.Start(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "应用正在退出或重置，无法启动 Aria2 RPC 服务");
}

TEST(Aria2RPCServerLifecycleTest, IPv6HostIsBoundInBrackets) {
  auto backend = std::make_shared<FakeAria2Backend>();
  // Has to be set before Start, which takes the address to bind from the settings.
  backend->settings.Aria2RPCListenIP = "::1";
  Aria2RPCServer server(backend);
  // Created ahead of Start, or the startup line checked at the end would be missed.
  LogCapture logs;
  auto st = server.Start(0);
  // Skips rather than fails, since a machine may have no IPv6 loopback to bind.
  if (!st) GTEST_SKIP() << "no IPv6 loopback: " << st.error().Message();
  EXPECT_THAT(server.ListenAddress(), ::testing::StartsWith("[::1]:"));
  // The log line gives the requested port, 0, while ListenAddress gives the one really bound. The
  // brackets keep the colons of the address apart from the one before the port.
  EXPECT_TRUE(logs.Contains("[Aria2RPC] 服务启动，监听 [::1]:0/jsonrpc"));
}

}  // namespace
}  // namespace qorv::remote
