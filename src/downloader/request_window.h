#pragma once
// How far beyond its claim cursor one ranged GET of a chunk transfer asks.
//
// A GET for the whole rest of a chunk lets the server push as much as the
// connection's buffers take (megabytes on a fast link). Whatever of it is
// still unread when a steal shortens the chunk, or when the run is paused,
// has been served for nothing and is fetched again. So a transfer asks for
// one window at a time over its kept-alive connection:
// - the window is as small as the pause between two windows (one request's
//   round trip: the shortest wait for an answer seen on the connection's
//   client) allows: it lasts about kRoundTripsPerWindow round trips at the
//   rate the last window was taken, so the pauses cost about 3 % of a
//   connection's time, within kMinWindow..kMaxWindow;
// - it never reaches into the far half of the chunk's rest, the most a
//   steal takes (ChunkScheduler::StealWork), so a steal of that rest never
//   cuts into bytes already requested (only a second steal of the same
//   chunk while the window is in flight can); a rest that no steal may
//   split is asked for whole.
// A transfer that is not windowed (FTP, which cannot end a range early, and
// a request for the whole file, which a server without ranges may answer
// with its plain body) asks for the whole rest every time.
//
// A plain value: a transfer keeps one on its thread and the downloader
// carries the sizing state over to the worker's next transfer on the same
// client (WindowHistory).

#include <cstdint>

#include "base/clock.h"

namespace qorv::downloader {

// What the earlier transfers of one worker client learnt.
struct WindowHistory {
  Duration round_trip{0};  // the shortest answer wait; 0 before the first
  int64_t size = 0;        // the last window size; 0 before the first
};

class RequestWindow {
 public:
  // On loopback (16 connections, a round trip of 0.1..0.3 ms) a window this
  // small still costs under 1 % in pauses.
  static constexpr int64_t kMinWindow = 2 * 1024 * 1024;
  // Bounds the window of a fast link with a long round trip.
  static constexpr int64_t kMaxWindow = 64 * 1024 * 1024;
  static constexpr double kRoundTripsPerWindow = 32;

  RequestWindow(bool windowed, WindowHistory history);

  bool windowed() const { return windowed_; }
  // The last byte (inclusive) of the next request from `cursor` of a chunk
  // that ends at `end` (cursor <= end).
  int64_t NextEnd(int64_t cursor, int64_t end) const;
  // One window's answer came `wait` after its request went out on a
  // connection, and its body of `bytes` took `body_time` after that.
  void Measured(Duration wait, int64_t bytes, Duration body_time);
  const WindowHistory& history() const { return history_; }

 private:
  const bool windowed_;
  WindowHistory history_;
};

}  // namespace qorv::downloader
