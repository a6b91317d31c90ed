#include "network/io_loops.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/client_factory.h"
#include "network/io_runtime.h"

namespace qorv::network {

namespace detail {

IOLoops::IOLoops(size_t count) {
  count = std::max<size_t>(count, 1);
  contexts_.reserve(count);
  guards_.reserve(count);
  threads_.reserve(count);
  try {
    for (size_t i = 0; i < count; ++i) {
      // One thread per loop: the loop's handlers never run concurrently,
      // and the strands of its connections cost no contention.
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      // Asio makes a loop's reactor (its epoll, wake-up and timer
      // descriptors) at the first socket or timer: make it now, so that
      // no connection made later, when descriptors may be short, has to.
      asio::ip::tcp::socket socket(*contexts_.back());
      asio::steady_timer timer(*contexts_.back());
      guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (auto& c : contexts_) {
      threads_.emplace_back([io = c.get()] {
        pthread_setname_np(pthread_self(), "qorv-net-io");
        io->run();
      });
    }
  } catch (...) {
    guards_.clear();
    for (auto& t : threads_) t.join();
    throw;
  }
}

IOLoops::~IOLoops() {
  guards_.clear();  // each loop returns once its last handler has run
  for (auto& t : threads_) {
    // Never the case by design (handlers own no connection), but a join
    // of the thread itself would abort the process.
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // the loops ended from their own thread, which returns next
    else t.join();
  }
}

asio::io_context& IOLoops::Pick() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

size_t IOLoops::DefaultCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

namespace {

struct Registry {
  std::mutex mu;
  std::weak_ptr<IOLoops> loops;  // guarded by mu
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Result<std::shared_ptr<IOLoops>> ProcessLoops() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto live = r.loops.lock()) return live;
  try {
    auto loops = std::make_shared<IOLoops>(IOLoops::DefaultCount());
    r.loops = loops;
    return loops;
  } catch (const std::system_error& e) {
    return Fail(Error::FromCode(e.code(), fmt::format("start network loops: {}", e.what())));
  } catch (const std::exception& e) {
    return Fail(Errorf("start network loops: {}", e.what()));
  }
}

bool IsDescriptorShortage(const std::error_code& code) {
  if (!code) return false;
  std::error_condition cond = code.default_error_condition();
  if (cond.category() != std::generic_category()) return false;
  return cond.value() == EMFILE || cond.value() == ENFILE;
}

bool IsDescriptorShortage(const boost::system::error_code& ec) {
  return ec && (ec.category() == boost::system::system_category() ||
                ec.category() == boost::system::generic_category()) &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

}  // namespace detail

IORuntime::IORuntime() {
  auto loops = detail::ProcessLoops();
  if (loops) loops_ = std::move(*loops);
  else status_ = Fail(loops.error());
}

IORuntime::~IORuntime() {
  CloseSharedIdleConnections();
  loops_.reset();
}

}  // namespace qorv::network
