#include "torrent/engine/byte_rate_sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;

// Samples at given offsets (ms) with the counter's totals, and the rate the
// last one must answer.
TEST(ByteRateSamplerTest, RatesOverTheWindow) {
  struct Point {
    int ms;
    int64_t total;
  };
  struct Case {
    const char* name;
    std::vector<Point> points;
    double rate;
  } cases[] = {
      {"one sample", {{0, 5000}}, 0},
      {"same instant", {{0, 0}, {0, 9000}}, 0},
      {"steady 100 KB/s", {{0, 0}, {1000, 100000}, {2000, 200000}}, 100000},
      // The window is 3 s: the samples before 1 s drop out, 1 s is the base.
      {"only the recent past counts", {{0, 0}, {1000, 1000000}, {2000, 1000000}, {4000, 1300000}}, 100000},
      {"a slow poller still gets a rate", {{0, 0}, {10000, 500000}}, 50000},
      {"stalled", {{0, 0}, {1000, 100000}, {5000, 100000}, {6000, 100000}}, 0},
      {"a counter that restarts starts over", {{0, 0}, {1000, 900000}, {2000, 100}, {3000, 200100}}, 200000},
  };
  const auto t0 = ByteRateSampler::Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRateSampler s(3s);
    double rate = -1;
    for (const Point& p : c.points) rate = s.Sample(p.total, t0 + std::chrono::milliseconds(p.ms));
    EXPECT_DOUBLE_EQ(rate, c.rate);
  }
}

}  // namespace
}  // namespace qorv::torrent
