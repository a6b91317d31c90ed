// The aria2 server as a hostile local user finds it: floods of idle and
// slowloris connections, slow calls by the hundred, clients that half-close
// or vanish, and large hostile bodies in parallel. The process stays up and
// a normal client keeps getting its answers. (The time and memory these
// cost are measured by bench/remote/rpc_attack_bench.)
#include <sys/resource.h>

#include <future>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logger.h"
#include "remote/aria2_fake_backend.h"
#include "remote/aria2_rpc_server.h"
#include "remote/aria2_rpc_test_util.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using testing::FakeAria2Backend;
using testing::HttpTestClient;
using testing::rpcCall;

// Enough descriptors for the client ends and the server's own.
bool raiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

std::string rpcBody(const std::string& method, Json params) {
  Json body = {{"jsonrpc", "2.0"}, {"id", "q"}, {"method", method}, {"params", std::move(params)}};
  return fmt::format("POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.dump().size(),
                     body.dump());
}

class Aria2RPCAttackTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = std::make_shared<FakeAria2Backend>(); }
  void start() {
    server_ = std::make_unique<Aria2RPCServer>(backend_);
    ASSERT_TRUE(server_->Start(0));
    port_ = testing::portOf(server_->ListenAddress());
  }
  Json call(const std::string& method, Json params) {
    params.insert(params.begin(), "token:secret");
    return rpcCall(port_, method, std::move(params));
  }

  std::shared_ptr<FakeAria2Backend> backend_;
  std::unique_ptr<Aria2RPCServer> server_;
  int port_ = 0;
};

TEST_F(Aria2RPCAttackTest, IdleAndSlowlorisFloodsLeaveRoomForANormalClient) {
  if (!raiseDescriptorLimit(4096)) GTEST_SKIP() << "needs 4096 descriptors";
  start();
  namespace net = boost::asio;
  net::io_context ioc;
  const auto endpoint = net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port_);
  std::vector<net::ip::tcp::socket> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.emplace_back(ioc);
    idle.back().connect(endpoint);
  }
  std::vector<net::ip::tcp::socket> slowloris;
  for (int i = 0; i < 100; ++i) {
    slowloris.emplace_back(ioc);
    slowloris.back().connect(endpoint);
    net::write(slowloris.back(), net::buffer(std::string_view("POST /jsonrpc HTTP/1.1\r\nHost: x\r\nX-Slow: ")));
  }

  HttpTestClient client(port_);
  ASSERT_FALSE(client.Connect());
  ASSERT_FALSE(client.SendRaw(rpcBody("aria2.getVersion", Json::array({"token:secret"}))));
  // However long a busy machine takes to accept the 2,100 connections
  // before it: what proves that the answer did not wait for the slowloris
  // connections to be cut is that the last of them is still open below. It
  // was accepted just before this client, and its 10 s header deadline runs
  // from then.
  auto res = client.Read(30s);
  ASSERT_TRUE(res) << client.last_error.message();
  EXPECT_EQ(Json::parse(res->body())["result"]["version"], "1.36.0");

  // The cap made room by closing the oldest idle connections; the
  // slowloris ones are still open (until their header deadline).
  boost::system::error_code ec;
  char byte;
  idle.front().non_blocking(false);
  EXPECT_EQ(idle.front().read_some(net::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, net::error::eof);
  slowloris.back().non_blocking(true);
  slowloris.back().read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::would_block);
}

TEST_F(Aria2RPCAttackTest, SlowCallsNeverStarveQuickOnes) {
  constexpr int kSlowCalls = 100;
  std::latch entered(kSlowCalls);
  std::promise<void> release;
  auto released = release.get_future().share();
  backend_->create_hook = [&](const ContextPtr&) {
    entered.count_down();
    released.wait();
  };
  backend_->tasks["7"] = downloader::NewDownloadTask("7", "http://x/a", "/d/a");
  start();
  std::vector<std::unique_ptr<HttpTestClient>> slow;
  for (int i = 0; i < kSlowCalls; ++i) {
    slow.push_back(std::make_unique<HttpTestClient>(port_));
    ASSERT_FALSE(slow.back()->Connect());
    ASSERT_FALSE(slow.back()->SendRaw(
        rpcBody("aria2.addUri", Json::array({"token:secret", {fmt::format("http://unanswering.test/{}", i)}}))));
  }
  entered.wait();

  EXPECT_EQ(call("aria2.getVersion", Json::array())["result"]["version"], "1.36.0");
  EXPECT_EQ(call("aria2.tellStatus", Json::array({"7", {"gid"}}))["result"]["gid"], "7");
  release.set_value();
  for (auto& c : slow) {
    auto res = c->Read();
    ASSERT_TRUE(res);
    EXPECT_TRUE(Json::parse(res->body())["result"].is_string());
  }
}

TEST_F(Aria2RPCAttackTest, AHalfClosingClientGetsItsGidAndItsTask) {
  std::promise<bool> cancelled;
  backend_->create_hook = [&](const ContextPtr& ctx) { cancelled.set_value(ctx->WaitFor(5s)); };
  start();
  HttpTestClient client(port_);
  ASSERT_FALSE(client.Connect());
  ASSERT_FALSE(client.SendRaw(rpcBody("aria2.addUri", Json::array({"token:secret", {"http://h/half"}}))));
  client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  auto res = client.Read();
  ASSERT_TRUE(res) << client.last_error.message();
  EXPECT_TRUE(cancelled.get_future().get()) << "the creation saw the client's half close";
  Json reply = Json::parse(res->body());
  ASSERT_TRUE(reply["result"].is_string()) << res->body();
  std::lock_guard lock(backend_->mu);
  EXPECT_EQ(backend_->tasks.count(reply["result"].get<std::string>()), 1u);
}

TEST_F(Aria2RPCAttackTest, AReplyThatCannotBeWrittenIsLogged) {
  std::latch entered(1);
  backend_->create_hook = [&](const ContextPtr& ctx) {
    entered.count_down();
    ctx->WaitFor(5s);  // until the client is gone
  };
  start();
  LogCapture logs;
  HttpTestClient client(port_);
  ASSERT_FALSE(client.Connect());
  ASSERT_FALSE(client.SendRaw(rpcBody("aria2.addUri", Json::array({"token:secret", {"http://h/gone"}}))));
  entered.wait();
  // Leave with a reset, as a killed client does.
  client.socket().set_option(boost::asio::socket_base::linger(true, 0));
  client.Close();
  bool logged = false;
  for (int i = 0; i < 500 && !logged; ++i) {
    logged = logs.Contains("[Aria2RPC] 响应编码错误: ");
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
}

TEST_F(Aria2RPCAttackTest, ParallelHostileBodiesAreAllRefused) {
  start();
  std::string body = R"({"method":"aria2.addUri","params":[)";
  while (body.size() < (4u << 20)) body += "[],";
  body += "[]]}";
  std::vector<std::future<unsigned>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      return testing::rawRequest(port_, http::verb::post, "/jsonrpc", body).result_int();
    }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get(), 400u);
  EXPECT_EQ(call("aria2.getVersion", Json::array())["result"]["version"], "1.36.0");
}

}  // namespace
}  // namespace qorv::remote
