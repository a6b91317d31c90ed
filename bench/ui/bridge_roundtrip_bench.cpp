// One call's round trip through the bridge core against the JSON work the
// same round trip needs at the least, measured in the same run:
//
//   floor:  the page encodes {"t":"call",...}, the backend decodes it,
//           encodes {"t":"ret",...}, the page decodes that
//   bridge: the page encodes the call, BridgeCore::Receive decodes it,
//           dispatches it to a trivial bound method on a pool thread,
//           encodes the reply and hands it to the session's send
//           function (the test carrier's path), the page decodes it
//
// Prints nanoseconds per call for both (median of several rounds) and
// their ratio; the bridge should stay within 3 times the floor, so that
// the page's polling never shows up in a profile.
//
//   bridge_roundtrip_bench [--calls N] [--rounds R]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"
#include "ui/arg_codec.h"
#include "ui/bridge_core.h"
#include "ui/fnv1a.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PollService {
  // Like GetExtensionAPIStatus: no arguments, a flag back.
  bool Status() { return true; }
};

std::string callText(int64_t id, uint32_t binding) {
  qorv::Json call = qorv::Json::object();
  call["t"] = "call";
  call["id"] = id;
  call["b"] = binding;
  call["a"] = qorv::Json::array();
  return call.dump();
}

double floorRound(int calls, uint32_t binding) {
  int64_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const std::string text = callText(i, binding);
    qorv::Json msg = qorv::Json::parse(text);
    const std::string reply = qorv::ui::ReplyOk(msg["id"], qorv::Json(true));
    qorv::Json back = qorv::Json::parse(reply);
    sink += back["id"].get<int64_t>();
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
  if (sink < 0) std::puts("");
  return ns;
}

double bridgeRound(qorv::ui::BridgeCore& core, int calls, uint32_t binding) {
  std::atomic<int64_t> answered{-1};
  std::string last;
  auto session = core.Connect(
      [&](std::string text) {
        last = std::move(text);
        answered.store(answered.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      },
      qorv::ui::SessionTrust::kAuthenticatedPage);
  int64_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    core.Receive(session, callText(i, binding));
    // The page side spins for its answer, so that the figure is the
    // bridge's and not this thread's wake-up.
    while (answered.load(std::memory_order_acquire) < i) {
    }
    qorv::Json back = qorv::Json::parse(last);
    sink += back["id"].get<int64_t>();
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
  core.Disconnect(session);
  if (sink < 0) std::puts("");
  return ns;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  PollService service;
  qorv::ui::BindingTable table;
  const std::string name = "qorv.App.GetExtensionAPIStatus";
  if (!table.Add(name, false, qorv::ui::Bind<&PollService::Status>(service, name, {}))) return 1;
  const uint32_t binding = qorv::ui::Fnv1a32(name);
  qorv::ui::BridgeCore core(std::move(table));

  // Warm up both paths (the pool's first thread, the allocator).
  floorRound(calls / 10 + 1, binding);
  bridgeRound(core, calls / 10 + 1, binding);
  std::vector<double> floors, bridges;
  for (int r = 0; r < rounds; ++r) {
    floors.push_back(floorRound(calls, binding));
    bridges.push_back(bridgeRound(core, calls, binding));
  }
  const double f = median(floors);
  const double b = median(bridges);
  std::printf("json floor      %8.0f ns/call\n", f);
  std::printf("bridge round    %8.0f ns/call\n", b);
  std::printf("ratio           %8.2f (target: at most 3.00)\n", b / f);
  return 0;
}
