/*
 * Builds a manager over the fakes and drives it through a test. Options does the wiring,
 * OpenAnother constructs from it, and Open also keeps the result, which Create needs. CreateFresh
 * chains the usual start: generate a torrent, store its preview, create the task from the token.
 * Each successful factory call adds an engine to engines_, where Engine and WaitTorrent look it
 * up, and Tick moves the sampling on.
 */
#include "torrent/support/bt_manager_harness.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "torrent/core/metainfo.h"

namespace qorv::torrent::testing {

ManagerHarness::ManagerHarness()
    : metainfo_dir_(dir_.path() + "/data/bt/metainfo"), save_root_(dir_.path() + "/downloads") {}

ManagerHarness::~ManagerHarness() {
  // Closed here, while every member is alive: mu_, engines_ and the other factory state are
  // declared after manager_ and so are destroyed before it, yet the factory uses them.
  if (manager_) (void)manager_->Close();
}

ManagerOptions ManagerHarness::Options() {
  ManagerOptions o;
  o.store = store;
  o.metainfo_dir = metainfo_dir_;
  o.resolve_preview = previews.Resolver();
  o.remove_preview = previews.Remover();
  o.engine_factory = [this]() -> Result<std::shared_ptr<DownloadEngine>> {
    std::lock_guard lock(mu_);
    // Failed calls count too. The setup below runs with mu_ held, so it must not call Engine,
    // FactoryCalls or the factory setters.
    ++factory_calls_;
    if (factory_error_) return Fail(factory_error_);
    auto engine = std::make_shared<FakeEngine>();
    if (engine_setup_) engine_setup_(*engine);
    engines_.push_back(engine);
    return engine;
  };
  o.on_task_updated = updates.TaskHandler();
  o.on_tasks_updated = updates.ListHandler();
  o.clock = clock;
  o.storage = storage;
  return o;
}

Manager& ManagerHarness::Open(const std::function<void(ManagerOptions&)>& customize) {
  auto m = OpenAnother(customize);
  if (!m) {
    ADD_FAILURE() << "manager: " << m.error().Message();
    // A recorded failure alone would let the test go on, and there is no manager to return a
    // reference to.
    std::abort();
  }
  manager_ = std::move(*m);
  return *manager_;
}

Result<std::unique_ptr<Manager>> ManagerHarness::OpenAnother(const std::function<void(ManagerOptions&)>& customize) {
  ManagerOptions o = Options();
  if (customize) customize(o);
  return Manager::New(std::move(o));
}

Status ManagerHarness::CloseManager() {
  if (!manager_) return Ok();
  auto st = manager_->Close();
  // Dropped even when Close fails; M and Create then need a new Open first.
  manager_.reset();
  return st;
}

GeneratedTorrent ManagerHarness::AddPreview(const std::string& token, TorrentRecipe recipe) {
  // A new folder per call (content-1, content-2) keeps the files of different torrents apart.
  const std::string content = dir_.path() + "/content-" + std::to_string(++content_count_);
  (void)MakeDirs(content, 0755);
  GeneratedTorrent g = MakeTorrent(recipe, content);
  auto source = ParseTorrentBytes(g.metainfo);
  if (!source) {
    ADD_FAILURE() << "preview: " << source.error().Message();
    // Nothing is stored under the token in this case, though the caller still gets the generated
    // torrent.
    return g;
  }
  previews.Put(token, std::move(*source));
  return g;
}

Task ManagerHarness::Create(const std::string& token, const std::function<void(AddTaskRequest&)>& customize) {
  AddTaskRequest req;
  req.PreviewToken = token;
  req.SaveRoot = save_root_;
  // Runs after the defaults, so it can replace the token and save folder as well.
  if (customize) customize(req);
  TaskResult r = manager_->CreateTask(req);
  if (r.error || !r.task) {
    ADD_FAILURE() << "create: " << (r.error ? r.error.Message() : std::string("no task"));
    return Task{};
  }
  return *r.task;
}

Task ManagerHarness::CreateFresh(uint32_t seed, const std::function<void(AddTaskRequest&)>& customize,
                                 TorrentRecipe recipe) {
  const std::string token = "tok-" + std::to_string(seed);
  // The seed overrides the recipe's own seed and name: 7 gives "tok-7" and "content-7". Reusing a
  // seed replaces the preview under that token.
  recipe.seed = seed;
  recipe.name = "content-" + std::to_string(seed);
  AddPreview(token, recipe);
  return Create(token, customize);
}

std::shared_ptr<FakeEngine> ManagerHarness::Engine() const {
  std::lock_guard lock(mu_);
  return engines_.empty() ? nullptr : engines_.back();
}

int ManagerHarness::FactoryCalls() const {
  std::lock_guard lock(mu_);
  return factory_calls_;
}

void ManagerHarness::SetFactoryError(Error err) {
  std::lock_guard lock(mu_);
  factory_error_ = std::move(err);
}

void ManagerHarness::SetEngineSetup(std::function<void(FakeEngine&)> setup) {
  std::lock_guard lock(mu_);
  engine_setup_ = std::move(setup);
}

std::shared_ptr<FakeTorrent> ManagerHarness::WaitTorrent(const std::string& task_id, int n) const {
  // Torrents of a task over successive engines count in order.
  const auto deadline = std::chrono::steady_clock::now() + kFakeWait;
  for (;;) {
    std::vector<std::shared_ptr<FakeEngine>> engines;
    {
      std::lock_guard lock(mu_);
      // Works on a copy so that mu_ stays free for the factory, which may be about to add the
      // awaited engine.
      engines = engines_;
    }
    // Recounted from zero on each pass. With two torrents in the first engine and one in the
    // second, n = 3 gives the second engine's first.
    int seen = 0;
    for (const auto& e : engines) {
      for (int k = 1;; ++k) {
        auto t = e->WaitTorrent(task_id, k, milliseconds(0));
        if (!t) break;
        if (++seen == n) return t;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

bool ManagerHarness::Tick(bool settle) {
  if (!clock->WaitForSleepers(1)) {
    ADD_FAILURE() << "no runner sleeps on the clock";
    return false;
  }
  // Read before the advance, so the runner's next sleep can't be in it already. If the log holds 3
  // entries, the loop below waits for a fourth.
  const size_t slept = clock->SleepLog().size();
  clock->Advance(kDefaultStatsInterval);
  if (!settle) return true;
  // Settled once the runner sleeps again, its sample done.
  const auto deadline = std::chrono::steady_clock::now() + kFakeWait;
  while (clock->SleepLog().size() <= slept) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return clock->WaitForSleepers(1);
}

}  // namespace qorv::torrent::testing
