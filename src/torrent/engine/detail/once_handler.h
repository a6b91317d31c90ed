#pragma once
// OnceHandler: how TaskDiskIO (task_disk_io.h) holds libtorrent's
// completion handler of one disk job between the job's steps.

#include <memory>
#include <utility>

namespace qorv::torrent::detail {

// libtorrent's completion handler of one job, shared by the job's run and
// abort steps and moved out once, when the result is posted. It is never
// copied (async_hash's v2 span points into the handler's own state) and
// what remains on a worker thread is an empty function, so nothing of
// libtorrent's (its torrent) is ever destroyed off the network thread.
template <class Fn>
class OnceHandler {
 public:
  explicit OnceHandler(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}
  Fn Take() const { return std::exchange(*fn_, nullptr); }

 private:
  std::shared_ptr<Fn> fn_;
};

}  // namespace qorv::torrent::detail
