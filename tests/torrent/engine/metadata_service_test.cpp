/*
 * Drives the metadata service from a magnet link or torrent bytes to a stored preview, with fakes
 * for the network client, the clock and the token source. A Rig supplies the fakes through its
 * options and gives each new inspector the Behavior in force at that moment; Gates hold a fetch or
 * a close at a chosen point. A result can arrive before its client is closed, so closes are
 * counted only once ReconfigureInspectors or CancelInspection has waited for the release. The
 * factories and fakes keep a raw pointer to the Rig, so each test declares it before the service.
 */
#include "torrent/engine/metadata_service.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/within.h"
#include "torrent/core/error.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::torrent {
namespace {

using qorv::testing::Within;

using namespace std::chrono_literals;
using testing::Flavor;

// The fields of a coded error, copied out so that a test can compare them one by one.
struct Coded {
  std::string code, operation, message, task_id;
  ErrorDetails details;
};
// An error without a coded record comes back with the code "<uncoded>" and its message, so a wrong
// error type shows up as a failed comparison and not as a null dereference.
Coded coded(const Error& err) {
  const CodedError* rec = CodedErrorOf(err);
  if (!rec) return {"<uncoded>", "", err.Message(), "", {}};
  return {rec->code, rec->operation, rec->Message(), rec->task_id, rec->details};
}

// One generated torrent of each flavour, shared by the tests.
struct Sample {
  // A hash that the flavour lacks is an empty string, and Magnet leaves its xt parameter out.
  std::string metainfo, v1, v2;
  // A magnet with the given extra parameters (e.g. "&tr=...").
  std::string Magnet(const std::string& extra = "&tr=http%3A%2F%2F127.0.0.1%3A9%2Fannounce") const {
    // The second xt needs a leading "&" only when a first one was written, so a link with just a
    // v2 hash starts "magnet:?xt=urn:btmh:".
    std::string m = "magnet:?";
    if (!v1.empty()) m += "xt=urn:btih:" + v1;
    if (!v2.empty()) m += std::string(v1.empty() ? "" : "&") + "xt=urn:btmh:1220" + v2;
    // The extra text is appended as it stands, so it must bring its own "&" and percent-encoding.
    // The default names a tracker, which lets an inspection start without public discovery.
    return m + extra;
  }
};

// Makes each combination of flavour, seed and privacy once and keeps it for the whole run. The
// returned reference stays valid as more samples are added, because std::map does not move its
// elements.
const Sample& MakeSample(Flavor flavor, uint32_t seed = 1, bool private_torrent = false) {
  static std::mutex mu;
  static std::map<std::tuple<int, uint32_t, bool>, Sample> made;
  // Held while the torrent is generated too, so two callers cannot both make the same one.
  std::lock_guard lock(mu);
  auto key = std::make_tuple(static_cast<int>(flavor), seed, private_torrent);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  // Needed only while the torrent is made; the cached sample holds just the metainfo and the
  // hashes.
  qorv::testing::TempDir dir;
  testing::TorrentRecipe recipe;
  recipe.flavor = flavor;
  recipe.seed = seed;
  recipe.private_torrent = private_torrent;
  auto t = testing::MakeTorrent(recipe, dir.path());
  return made[key] = Sample{t.metainfo, t.info_hash_v1, t.info_hash_v2};
}

// A gate the fake's fetch or close waits on; opened once.
struct Gate {
  // Open is modelled as a cancelled context, which cannot be undone: a Wait that starts after Open
  // returns at once.
  ContextPtr ctx = Context::WithCancel(Context::Background());
  void Open() { ctx->Cancel(); }
  // Waits until open or `other` ends; true when open.
  bool Wait(const ContextPtr& other) {
    // This context ends when either the gate opens or `other` ends. A null `other` becomes the
    // background context, which leaves the gate as the one way out.
    auto both = Context::WithCancel(other ? other : Context::Background());
    auto reg = ctx->OnCancel([both] { both->Cancel(); });
    both->Wait();
    // Asks the gate itself, not the combined context, so a gate that opened counts as open even if
    // `other` ended too.
    return ctx->Done();
  }
};

// What one fake inspector does.
struct Behavior {
  std::string bytes{};                 // returned by a fetch that is not told otherwise
  Error fetch_err{};                   // returned instead when set
  // Takes precedence over the fetch gate, the error and the bytes, none of which is looked at when
  // this is set.
  bool until_context_ends = false;     // the swarm never answers
  std::shared_ptr<Gate> fetch_gate{};  // the fetch waits for it (or its context)
  std::shared_ptr<Gate> close_gate{};  // Close waits for it
  Error close_err{};
  std::vector<std::string> responsive{};  // evidence
  std::shared_ptr<Gate> entered{};        // opened when the fetch begins
  std::shared_ptr<Gate> closing{};        // opened when Close begins
};

// FakeInspector points to a Rig and Rig creates FakeInspectors, so the methods that use the Rig
// are defined after both types.
struct Rig;

class FakeInspector : public InspectorClient, public InspectorTrackerEvidence {
 public:
  FakeInspector(Behavior b, Rig* rig) : b_(std::move(b)), rig_(rig) {}
  Result<std::string> FetchMetainfo(const ContextPtr& ctx, const std::string& magnet) override;
  Status Close() override;
  std::vector<std::string> ResponsiveGlobalTrackers() const override { return b_.responsive; }

 private:
  Behavior b_;
  // Not owned; the Rig has to outlive every inspector made from it.
  Rig* rig_;
};

// The mutex guards `next` and `fetched_magnets`. The counters are atomic because inspections run
// beside the test thread.
struct Rig {
  std::mutex mu;
  std::function<Behavior()> next = [] { return Behavior{}; };
  std::atomic<int> made{0}, public_made{0}, fetches{0}, closes{0};
  std::vector<std::string> fetched_magnets;
  // Preview expiry follows this clock, which the tests advance by hand. The inspection deadline
  // does not: a 100ms limit passes without any Advance.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::atomic<int> tokens{0};

  InspectorFactory Factory(bool is_public) {
    return [this, is_public]() -> Result<InspectorClientPtr> {
      (is_public ? public_made : made)++;
      std::function<Behavior()> f;
      {
        // The function is copied under the lock and called after it is released, so a slow
        // behaviour function does not block Next or another factory call. Two inspections may
        // therefore run the same function at once.
        std::lock_guard lock(mu);
        f = next;
      }
      return std::make_shared<FakeInspector>(f(), this);
    };
  }
  MetadataServiceOptions Options() {
    MetadataServiceOptions o;
    o.Factory = Factory(false);
    o.PublicFactory = Factory(true);
    o.Now = clock;
    // Gives "t0", "t1" and so on, unique within one Rig; the service adds its own prefix.
    o.TokenGenerator = [this]() -> Result<std::string> { return "t" + std::to_string(tokens++); };
    return o;
  }
  // Affects inspectors made from now on. A test that changes the behaviour midway must first be
  // sure that the earlier inspections have their clients.
  void Next(std::function<Behavior()> f) {
    std::lock_guard lock(mu);
    next = std::move(f);
  }
};

Result<std::string> FakeInspector::FetchMetainfo(const ContextPtr& ctx, const std::string& magnet) {
  rig_->fetches++;
  {
    std::lock_guard lock(rig_->mu);
    rig_->fetched_magnets.push_back(magnet);
  }
  // Opened after the call is counted and recorded, so a test that waited for this gate can rely on
  // both.
  if (b_.entered) b_.entered->Open();
  if (b_.until_context_ends) {
    ctx->Wait();
    return Fail(ctx->Err());
  }
  // A false return means the context ended before the gate opened, so the fetch reports the
  // context's error.
  if (b_.fetch_gate && !b_.fetch_gate->Wait(ctx)) return Fail(ctx->Err());
  if (b_.fetch_err) return Fail(b_.fetch_err);
  return b_.bytes;
}

Status FakeInspector::Close() {
  if (b_.closing) b_.closing->Open();
  // The null argument means that no context can cut this wait short: the client stays in Close
  // until the test opens the gate.
  if (b_.close_gate) b_.close_gate->Wait(nullptr);
  // Counts closes that have got past the gate, including those about to return an error.
  rig_->closes++;
  if (b_.close_err) return Fail(b_.close_err);
  return Ok();
}

// The plain successful fetch: the sample's own metainfo, at once.
Behavior Returns(const Sample& s) { return Behavior{.bytes = s.metainfo}; }

TEST(MetadataServiceTest, MagnetInspectionGivesAPreviewAndItsSource) {
  for (Flavor flavor : {Flavor::kV1, Flavor::kV2, Flavor::kHybrid}) {
    SCOPED_TRACE(static_cast<int>(flavor));
    const Sample& s = MakeSample(flavor);
    Rig rig;
    rig.Next([&] { return Returns(s); });
    MetadataService svc(nullptr, rig.Options());
    auto p = svc.InspectMagnet(Within(10s), s.Magnet());
    ASSERT_TRUE(p) << p.error().Message();
    // rfind with position 0 looks for the prefix at the very start, so a result of 0 means "starts
    // with".
    EXPECT_EQ(p->Token.rfind("preview_", 0), 0u);
    EXPECT_EQ(p->Meta.SourceType, "magnet");
    EXPECT_EQ(p->Meta.InfoHashV1, s.v1);
    EXPECT_EQ(p->Meta.InfoHashV2, s.v2);
    // The fake clock has not moved since the preview was stored, so the lifetime can be compared
    // exactly.
    EXPECT_EQ(p->ExpiresAt, rig.clock->Now() + 15min);
    auto src = svc.ResolvePreview(p->Token);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->MetainfoBytes, s.metainfo);
    EXPECT_EQ(src->MagnetURI, s.Magnet());
    EXPECT_TRUE(src->TrackerHints.empty());
    EXPECT_EQ(svc.PreviewCount(), 1) << "resolving keeps the preview";
    EXPECT_EQ(rig.made, 1);
    EXPECT_EQ(rig.public_made, 0);
    // The waiter may see the result before the client is closed; a
    // reconfigure waits for every release.
    ASSERT_TRUE(svc.ReconfigureInspectors(Within(10s), [] { return Ok(); }));
    EXPECT_EQ(rig.closes, 1);
    EXPECT_EQ(svc.ActiveInspectionCount(), 0);
    svc.RemovePreview(p->Token);
    EXPECT_EQ(coded(svc.GetPreview(p->Token).error()).code, kErrPreviewNotFound);
  }
}

// Without permission for public discovery a link needs a usable tr, x.pe, xs or as parameter; an
// empty x.pe value does not count. With permission even a bare hash may start.
TEST(MetadataServiceTest, DiscoveryRule) {
  const Sample& s = MakeSample(Flavor::kV1);
  struct Case {
    std::string extra;
    bool allow_public;
    bool starts;
  };
  const Case cases[] = {
      {"", false, false},
      {"&tr=DHT", false, false},  // a placeholder is no tracker
      {"&x.pe=", false, false},
      {"", true, true},
      {"&tr=udp%3A%2F%2F127.0.0.1%3A9", false, true},
      {"&x.pe=127.0.0.2%3A6881", false, true},
      {"&xs=http%3A%2F%2F127.0.0.1%2Fa.torrent", false, true},
      {"&as=http%3A%2F%2F127.0.0.1%2Fa.torrent", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + (c.allow_public ? " public" : ""));
    Rig rig;
    rig.Next([&] { return Returns(s); });
    MetadataService svc(nullptr, rig.Options());
    auto id = svc.StartMagnetInspectionWithOptions({s.Magnet(c.extra), c.allow_public});
    if (c.starts) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(id->rfind("inspection_", 0), 0u);
      ASSERT_TRUE(svc.WaitInspection(Within(10s), *id));
      // Permission also picks the factory: a public inspection takes its client from
      // PublicFactory, even when the link has nothing but a hash.
      EXPECT_EQ(rig.public_made, c.allow_public ? 1 : 0);
      continue;
    }
    ASSERT_FALSE(id);
    auto e = coded(id.error());
    EXPECT_EQ(e.code, kErrPublicDiscoveryRequired);
    EXPECT_EQ(e.operation, "start_magnet_inspection");
    EXPECT_EQ(e.message, "magnet 未包含 Tracker、x.pe 或 metadata source；默认隔离预检不会广播 InfoHash");
    EXPECT_EQ(e.details.at("retry_option"), "allow_public_discovery");
    // The refusal comes before any client is created, from either factory.
    EXPECT_EQ(rig.made + rig.public_made, 0);
  }
}

TEST(MetadataServiceTest, CapacityCountsAnInspectionUntilItsClientIsReleased) {
  Rig rig;
  auto close_gate = std::make_shared<Gate>();
  auto fetch_gate = std::make_shared<Gate>();
  const Sample& first = MakeSample(Flavor::kV1, 1);
  rig.Next([&] { return Behavior{.bytes = first.metainfo, .close_gate = close_gate}; });
  MetadataService svc(nullptr, rig.Options());
  // The first one finishes at once but hangs in Close.
  auto id0 = svc.StartMagnetInspection(first.Magnet());
  ASSERT_TRUE(id0);
  ASSERT_TRUE(svc.WaitInspection(Within(10s), *id0));
  // The first inspection already has its own copy of the earlier behaviour, so this one reaches
  // only the three below.
  rig.Next([&] { return Behavior{.fetch_gate = fetch_gate}; });
  std::vector<std::string> ids;
  // Each seed gives another hash, so a refusal can come only from the limit and not from the
  // duplicate check. One inspection hanging in Close plus three held in their fetch make four.
  for (uint32_t seed = 2; seed <= 4; ++seed) {
    auto id = svc.StartMagnetInspection(MakeSample(Flavor::kV1, seed).Magnet());
    ASSERT_TRUE(id) << id.error().Message();
    ids.push_back(*id);
  }
  EXPECT_EQ(svc.ActiveInspectionCount(), 4);
  auto busy = svc.StartMagnetInspection(MakeSample(Flavor::kV1, 5).Magnet());
  ASSERT_FALSE(busy);
  EXPECT_EQ(coded(busy.error()).code, kErrInspectionBusy);
  EXPECT_EQ(coded(busy.error()).operation, "start_magnet_inspection");
  EXPECT_EQ(coded(busy.error()).message, "同时进行的 magnet inspection 已达到 4");

  close_gate->Open();
  ASSERT_TRUE(svc.CancelInspection(*id0));  // returns once released
  EXPECT_EQ(svc.ActiveInspectionCount(), 3);
  // Seed 5 was refused above and left nothing behind, so the same link can start now that a place
  // is free.
  auto fifth = svc.StartMagnetInspection(MakeSample(Flavor::kV1, 5).Magnet());
  EXPECT_TRUE(fifth) << fifth.error().Message();
  // The fetch gate was never opened: Close has to end the three remaining fetches through their
  // contexts.
  EXPECT_TRUE(svc.Close());
  EXPECT_EQ(svc.ActiveInspectionCount(), 0);
}

TEST(MetadataServiceTest, SecondInspectionOfARunningHashIsRefused) {
  const Sample& hybrid = MakeSample(Flavor::kHybrid);
  Rig rig;
  auto gate = std::make_shared<Gate>();
  // The gate keeps the first inspection running for as long as the duplicates are tried.
  rig.Next([&] { return Behavior{.bytes = hybrid.metainfo, .fetch_gate = gate}; });
  MetadataService svc(nullptr, rig.Options());
  auto id = svc.StartMagnetInspection(hybrid.Magnet());
  ASSERT_TRUE(id);
  const std::string tr = "&tr=http%3A%2F%2F127.0.0.1%3A9%2Fannounce";
  // Through either hash of the hybrid, in either case.
  std::string upper_v2 = hybrid.v2;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper_v2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& other : {"magnet:?xt=urn:btih:" + hybrid.v1 + tr, "magnet:?xt=urn:btmh:1220" + upper_v2 + tr,
                                   hybrid.Magnet()}) {
    SCOPED_TRACE(other);
    auto dup = svc.StartMagnetInspection(other);
    ASSERT_FALSE(dup);
    auto e = coded(dup.error());
    EXPECT_EQ(e.code, kErrDuplicateInfoHash);
    EXPECT_EQ(e.message, "相同 InfoHash 的 inspection 正在进行");
    EXPECT_EQ(e.details.at("existing_inspection_id"), *id);
  }
  gate->Open();
  ASSERT_TRUE(svc.WaitInspection(Within(10s), *id));
  // Finished: the hash is free again (two previews of one torrent may coexist).
  auto again = svc.InspectMagnet(Within(10s), hybrid.Magnet());
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_EQ(svc.PreviewCount(), 2);
}

// A magnet inspection asks the store twice, at the start and again before the preview is kept, so
// a task that appears in between is still caught.
TEST(MetadataServiceTest, StoredTaskWithTheHash) {
  const Sample& s = MakeSample(Flavor::kHybrid);
  struct Case {
    std::string name;
    // With 2, the first call returns an empty string, meaning no such task, and the second returns
    // "task-7".
    int found_from_call;  // the lookup finds the task from this call on (1-based)
    bool torrent_bytes;
  };
  const Case cases[] = {{"at start", 1, false}, {"appeared during the inspection", 2, false}, {".torrent", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Next([&] { return Returns(s); });
    auto opts = rig.Options();
    std::atomic<int> calls{0};
    std::vector<std::pair<std::string, std::string>> asked;
    std::mutex asked_mu;
    opts.Lookup = [&](const std::string& v1, const std::string& v2) -> Result<std::string> {
      std::lock_guard lock(asked_mu);
      asked.emplace_back(v1, v2);
      return ++calls >= c.found_from_call ? std::string("task-7") : std::string();
    };
    MetadataService svc(nullptr, opts);
    Result<MetadataPreview> r = c.torrent_bytes ? svc.InspectTorrentBytes(s.metainfo) : svc.InspectMagnet(Within(10s), s.Magnet());
    ASSERT_FALSE(r);
    auto e = coded(r.error());
    EXPECT_EQ(e.code, kErrDuplicateInfoHash);
    EXPECT_EQ(e.operation, "lookup_duplicate_bt_task");
    EXPECT_EQ(e.message, "相同 InfoHash 的 BT 任务已存在");
    EXPECT_EQ(e.task_id, "task-7");
    EXPECT_EQ(e.details.at("existing_task_id"), "task-7");
    // The service stops at the first hit: one call when the task is there at the start, two when
    // it turns up later.
    EXPECT_EQ(calls, c.found_from_call);
    std::lock_guard lock(asked_mu);
    // Both hashes of the hybrid are handed to the lookup together.
    EXPECT_EQ(asked.back(), std::make_pair(s.v1, s.v2));
    EXPECT_EQ(svc.PreviewCount(), 0);
  }
  // A store that cannot be read.
  Rig rig;
  auto opts = rig.Options();
  // A failed lookup refuses the inspection with the store's message; it is not taken to mean that
  // there is no duplicate.
  opts.Lookup = [](const std::string&, const std::string&) -> Result<std::string> {
    return Fail(Error::New("db gone"));
  };
  MetadataService svc(nullptr, opts);
  auto r = svc.StartMagnetInspection(s.Magnet());
  ASSERT_FALSE(r);
  EXPECT_EQ(coded(r.error()).code, kErrPersistence);
  EXPECT_EQ(coded(r.error()).operation, "lookup_duplicate_bt_task");
  EXPECT_EQ(coded(r.error()).message, "db gone");
}

TEST(MetadataServiceTest, EndsOfAnInspection) {
  const Sample& s = MakeSample(Flavor::kV1);
  const Sample& other = MakeSample(Flavor::kV1, 9);
  struct Case {
    std::string name;
    Behavior behavior;
    bool allow_public;
    std::string code, operation, message;
    bool retry_option = false;
    // Every row leaves this at 1: timeout, failed fetch, bad bytes or success, the client is
    // closed exactly once.
    int closes = 1;
  };
  // Carries its own code and operation, which must reach the waiter unchanged and not be wrapped
  // as an "inspect_magnet" error.
  const Error fetch_err = NewErrorText(kErrInspectionClient, "fetch_metainfo", "", "", "engine says no");
  // An empty code means success is wanted, and an empty message beside a code means the text is
  // not compared. Only the isolated timeout offers the retry option, since a public inspection has
  // no wider discovery left to try.
  const Case cases[] = {
      {"deadline, isolated", {.until_context_ends = true}, false, "BT_METADATA_TIMEOUT", "inspect_magnet",
       "context deadline exceeded", true},
      {"deadline, public", {.until_context_ends = true}, true, "BT_METADATA_TIMEOUT", "inspect_magnet",
       "context deadline exceeded", false},
      {"fetch failure passes through", {.fetch_err = fetch_err}, false, "BT_INSPECTION_CLIENT_ERROR", "fetch_metainfo",
       "engine says no"},
      {"metainfo of another torrent", Returns(other), false, "BT_INVALID_METAINFO", "inspect_magnet",
       "获取的 metainfo 与 magnet InfoHash 不一致"},
      {"garbage bytes", {.bytes = "not bencode"}, false, "BT_INVALID_METAINFO", "parse_torrent", ""},
      {"close failure keeps the result", {.bytes = s.metainfo, .close_err = Error::New("close broke")}, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Next([&] { return c.behavior; });
    auto opts = rig.Options();
    // Only the deadline cases wait for it; the others must not race it on a
    // busy machine.
    opts.InspectionTTL = c.behavior.until_context_ends ? 100ms : 30s;
    MetadataService svc(nullptr, opts);
    auto id = svc.StartMagnetInspectionWithOptions({s.Magnet(), c.allow_public});
    ASSERT_TRUE(id);
    auto r = svc.WaitInspection(Within(10s), *id);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      auto e = coded(r.error());
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.operation, c.operation);
      if (!c.message.empty()) { EXPECT_EQ(e.message, c.message); }
      EXPECT_EQ(e.details.count("retry_option"), c.retry_option ? 1u : 0u);
    }
    // Waiting again gives the same outcome; cancelling forgets the record
    // and reports the release failure.
    auto again = svc.WaitInspection(Within(10s), *id);
    EXPECT_EQ(again.has_value(), r.has_value());
    if (r && again) { EXPECT_EQ(again->Token, r->Token); }
    // Cancelling a finished inspection waits for its client to be released, which is why the close
    // count can be read right after.
    auto cancelled = svc.CancelInspection(*id);
    EXPECT_EQ(rig.closes, c.closes);
    // The waiter got its preview although Close failed; the failure surfaces here instead.
    if (c.behavior.close_err) {
      ASSERT_FALSE(cancelled);
      EXPECT_EQ(coded(cancelled.error()).code, kErrInspectionClient);
      EXPECT_EQ(coded(cancelled.error()).operation, "close_inspector_client");
      EXPECT_EQ(coded(cancelled.error()).message, "close broke");
    } else {
      EXPECT_TRUE(cancelled);
    }
    auto gone = svc.WaitInspection(Within(10s), *id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(coded(gone.error()).code, kErrInspectionNotFound);
    EXPECT_EQ(coded(gone.error()).message, "inspection \"" + *id + "\" 不存在");
    EXPECT_EQ(coded(svc.CancelInspection(*id).error()).operation, "cancel_inspection");
  }
}

// A factory can fail with an error or succeed with a null client. Both reach the waiter as the
// same code and operation, and only the message differs.
TEST(MetadataServiceTest, FactoryFailures) {
  const Sample& s = MakeSample(Flavor::kV1);
  struct Case {
    std::string name;
    InspectorFactory factory;
    std::string message;
  };
  const Case cases[] = {
      {"error", [] { return Result<InspectorClientPtr>(Fail(Error::New("no blocklist"))); }, "no blocklist"},
      {"no client", [] { return Result<InspectorClientPtr>(InspectorClientPtr()); }, "inspector factory 返回 nil client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto opts = rig.Options();
    opts.Factory = c.factory;
    MetadataService svc(nullptr, opts);
    auto r = svc.InspectMagnet(Within(10s), s.Magnet());
    ASSERT_FALSE(r);
    EXPECT_EQ(coded(r.error()).code, kErrInspectionClient);
    EXPECT_EQ(coded(r.error()).operation, "create_inspector_client");
    EXPECT_EQ(coded(r.error()).message, c.message);
    ASSERT_TRUE(svc.ReconfigureInspectors(Within(10s), [] { return Ok(); }));  // waits for the release
    // The place is given back even though there was no client to close.
    EXPECT_EQ(svc.ActiveInspectionCount(), 0);
  }
}

TEST(MetadataServiceTest, FetchedBytesAreHeldToTheLimits) {
  const Sample& s = MakeSample(Flavor::kV1);
  Rig rig;
  rig.Next([&] { return Returns(s); });
  auto opts = rig.Options();
  // One byte below the sample's size, the tightest limit that must refuse it. Fetched bytes and
  // supplied bytes are held to the same limit.
  opts.Limits.MaxMetainfoBytes = static_cast<int64_t>(s.metainfo.size()) - 1;
  MetadataService svc(nullptr, opts);
  auto r = svc.InspectMagnet(Within(10s), s.Magnet());
  ASSERT_FALSE(r);
  EXPECT_EQ(coded(r.error()).code, kErrMetainfoTooLarge);
  auto bytes = svc.InspectTorrentBytes(s.metainfo);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(coded(bytes.error()).code, kErrMetainfoTooLarge);
  EXPECT_EQ(svc.PreviewCount(), 0);
}

TEST(MetadataServiceTest, WaiterWhoseContextEndsLeavesTheInspectionRunning) {
  const Sample& s = MakeSample(Flavor::kV1);
  Rig rig;
  auto gate = std::make_shared<Gate>();
  rig.Next([&] { return Behavior{.bytes = s.metainfo, .fetch_gate = gate}; });
  MetadataService svc(nullptr, rig.Options());
  auto id = svc.StartMagnetInspection(s.Magnet());
  ASSERT_TRUE(id);
  // The closed gate holds the fetch, so the short wait cannot be beaten by a result.
  auto r = svc.WaitInspection(Within(20ms), *id);
  ASSERT_FALSE(r);
  // The waiter's own deadline gives the cancelled code. When the inspection's deadline passes, the
  // code is the metadata timeout, with the same message text.
  EXPECT_EQ(coded(r.error()).code, kErrInspectionCancelled);
  EXPECT_EQ(coded(r.error()).operation, "wait_inspection");
  EXPECT_EQ(coded(r.error()).message, "context deadline exceeded");
  gate->Open();
  // A null context waits without a limit, which works here because the gate has just been opened.
  auto p = svc.WaitInspection(nullptr, *id);
  EXPECT_TRUE(p) << p.error().Message();

  // InspectMagnet cancels the inspection when its own context ends.
  rig.Next([&] { return Behavior{.until_context_ends = true}; });
  auto gone = svc.InspectMagnet(Within(20ms), MakeSample(Flavor::kV1, 3).Magnet());
  ASSERT_FALSE(gone);
  EXPECT_EQ(coded(gone.error()).code, kErrInspectionCancelled);
  // No release is awaited here by other means: InspectMagnet returns after its cancelled
  // inspection has given its place back.
  EXPECT_EQ(svc.ActiveInspectionCount(), 0);
}

TEST(MetadataServiceTest, TrackerHintsOnlyFromPublicInspectionsOfPublicTorrents) {
  struct Case {
    bool allow_public, private_torrent;
    size_t hints;
  };
  for (const auto& c : {Case{true, false, 2}, Case{false, false, 0}, Case{true, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.allow_public) + std::to_string(c.private_torrent));
    const Sample& s = MakeSample(Flavor::kV1, 1, c.private_torrent);
    Rig rig;
    // The inspector reports the same two trackers in each case, so the differing hint counts come
    // from the service. A private torrent loses them even after a public inspection.
    rig.Next([&] {
      auto b = Returns(s);
      b.responsive = {"udp://127.0.0.5:6969", "http://127.0.0.6/announce"};
      return b;
    });
    MetadataService svc(nullptr, rig.Options());
    auto p = svc.InspectMagnetWithOptions(Within(10s), {s.Magnet(), c.allow_public});
    ASSERT_TRUE(p) << p.error().Message();
    auto src = svc.ResolvePreview(p->Token);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->TrackerHints.size(), c.hints);
    if (c.hints) { EXPECT_EQ(src->TrackerHints[0], "udp://127.0.0.5:6969"); }
  }
}

TEST(MetadataServiceTest, PreviewLifetimeAndEviction) {
  Rig rig;
  MetadataService svc(nullptr, rig.Options());
  const Sample& s = MakeSample(Flavor::kV1);
  auto p = svc.InspectTorrentBytes(s.metainfo);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Meta.SourceType, "torrent");
  // A preview is still readable one nanosecond before fifteen minutes and expired at exactly
  // fifteen.
  rig.clock->Advance(15min - 1ns);
  EXPECT_TRUE(svc.GetPreview(p->Token));
  rig.clock->Advance(1ns);  // exactly at its expiry
  // The first read finds the expired preview and removes it, so the second no longer knows the
  // token.
  for (auto [code, op] : {std::pair{kErrPreviewExpired, "get_preview"}, std::pair{kErrPreviewNotFound, "get_preview"}}) {
    auto r = svc.GetPreview(p->Token);
    ASSERT_FALSE(r);
    EXPECT_EQ(coded(r.error()).code, code);
    EXPECT_EQ(coded(r.error()).operation, op);
  }
  EXPECT_EQ(coded(svc.GetPreview(p->Token).error()).message, "preview \"" + p->Token + "\" 不存在");
  EXPECT_EQ(coded(svc.GetPreview("").error()).code, kErrPreviewNotFound);

  auto q = svc.InspectTorrentBytes(s.metainfo);
  ASSERT_TRUE(q);
  rig.clock->Advance(15min);
  // Resolving applies the same expiry but reports its own operation name.
  auto r = svc.ResolvePreview(q->Token);
  ASSERT_FALSE(r);
  EXPECT_EQ(coded(r.error()).code, kErrPreviewExpired);
  EXPECT_EQ(coded(r.error()).operation, "resolve_preview");
  EXPECT_EQ(coded(r.error()).message, "preview \"" + q->Token + "\" 已过期");

  // 64 previews a second apart; the 65th evicts the one expiring first.
  std::vector<std::string> tokens;
  // The loop spans 65 seconds, far less than the lifetime, so whatever disappears was evicted for
  // room and had not expired.
  for (int i = 0; i < 65; ++i) {
    auto t = svc.InspectTorrentBytes(s.metainfo);
    ASSERT_TRUE(t);
    tokens.push_back(t->Token);
    rig.clock->Advance(1s);
  }
  EXPECT_EQ(svc.PreviewCount(), 64);
  EXPECT_EQ(coded(svc.GetPreview(tokens[0]).error()).code, kErrPreviewNotFound);
  EXPECT_TRUE(svc.GetPreview(tokens[1]));
  EXPECT_TRUE(svc.GetPreview(tokens[64]));
  // Pruning drops whatever expired, unread previews included.
  rig.clock->Advance(15min - 5s);
  svc.PruneExpired();
  EXPECT_EQ(svc.PreviewCount(), 4);
}

TEST(MetadataServiceTest, TokenGeneration) {
  const Sample& s = MakeSample(Flavor::kV1);
  struct Case {
    std::string name;
    Result<std::string> generated;
    int calls;
    std::string message;
  };
  // A token that is already taken is drawn again, up to eight times in all. An error from the
  // source ends the attempt at the first call.
  const Case cases[] = {{"always the same", std::string("same"), 8, "无法生成唯一 token"},
                        {"failing source", Fail(Error::New("no entropy")), 1, "no entropy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto opts = rig.Options();
    std::atomic<int> calls{0};
    opts.TokenGenerator = [&]() -> Result<std::string> {
      calls++;
      return c.generated;
    };
    MetadataService svc(nullptr, opts);
    if (c.generated) { ASSERT_TRUE(svc.InspectTorrentBytes(s.metainfo)); }  // takes "preview_same"
    // Drops the draw made by the setup call, so the count covers just the inspection that follows.
    calls = 0;
    auto r = svc.InspectTorrentBytes(s.metainfo);
    ASSERT_FALSE(r);
    EXPECT_EQ(coded(r.error()).code, kErrInspectionClient);
    EXPECT_EQ(coded(r.error()).operation, "generate_preview_token");
    EXPECT_EQ(coded(r.error()).message, c.message);
    EXPECT_EQ(calls, c.calls);
    // The inspection id has its own prefix, so "same" is still free there.
    auto id = svc.StartMagnetInspection(s.Magnet());
    EXPECT_EQ(id.has_value(), c.generated.has_value());
  }
  // The real generator: 24 URL-safe characters.
  auto t = RandomPreviewToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 24u);
  EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Two draws must differ; with 24 characters from 64 symbols a chance match is negligible.
  EXPECT_NE(*t, *RandomPreviewToken());
}

TEST(MetadataServiceTest, FinishedRecordsArePrunedAfterThePreviewLifetime) {
  const Sample& s = MakeSample(Flavor::kV1);
  Rig rig;
  rig.Next([&] { return Returns(s); });
  MetadataService svc(nullptr, rig.Options());
  auto id = svc.StartMagnetInspection(s.Magnet());
  ASSERT_TRUE(id);
  ASSERT_TRUE(svc.WaitInspection(Within(10s), *id));
  // A record stays until its client has been released, too.
  ASSERT_TRUE(svc.ReconfigureInspectors(Within(10s), [] { return Ok(); }));
  // The finished record lasts as long as a preview would, fifteen minutes on the fake clock.
  rig.clock->Advance(15min);
  svc.PruneExpired();
  EXPECT_EQ(coded(svc.WaitInspection(Within(10s), *id).error()).code, kErrInspectionNotFound);
}

TEST(MetadataServiceTest, Reconfigure) {
  const Sample& s = MakeSample(Flavor::kV1);
  {
    Rig rig;
    MetadataService svc(nullptr, rig.Options());
    // A missing commit function is refused, while a null context is accepted and sets no time
    // limit.
    EXPECT_EQ(coded(svc.ReconfigureInspectors(nullptr, nullptr).error()).message, "配置提交函数不能为空");
    int commits = 0;
    EXPECT_TRUE(svc.ReconfigureInspectors(nullptr, [&] {
      commits++;
      return Ok();
    }));
    EXPECT_EQ(commits, 1);
    auto failed = svc.ReconfigureInspectors(nullptr, [] { return Status(Fail(Error::New("store full"))); });
    ASSERT_FALSE(failed);
    // The commit's own error is handed back with its message unchanged.
    EXPECT_EQ(failed.error().Message(), "store full");
  }
  {
    // Running inspections are cancelled and released before the commit.
    Rig rig;
    std::vector<std::shared_ptr<Gate>> entered = {std::make_shared<Gate>(), std::make_shared<Gate>()};
    // Atomic because the two inspections may call the behaviour function at the same time; each
    // takes a different gate.
    std::atomic<int> n{0};
    rig.Next([&] { return Behavior{.until_context_ends = true, .entered = entered[n++]}; });
    MetadataService svc(nullptr, rig.Options());
    auto a = svc.StartMagnetInspection(MakeSample(Flavor::kV1, 1).Magnet());
    auto b = svc.StartMagnetInspection(MakeSample(Flavor::kV1, 2).Magnet());
    ASSERT_TRUE(a && b);
    // Waiting for both fetches to begin makes sure that both clients exist, so exactly two closes
    // are due before the commit.
    for (auto& g : entered) ASSERT_TRUE(g->Wait(Within(10s)));
    // The value -1 can come from neither counter, so it would show that the commit never ran.
    int active_at_commit = -1, closes_at_commit = -1;
    EXPECT_TRUE(svc.ReconfigureInspectors(nullptr, [&] {
      active_at_commit = svc.ActiveInspectionCount();
      closes_at_commit = rig.closes;
      return Ok();
    }));
    EXPECT_EQ(active_at_commit, 0);
    EXPECT_EQ(closes_at_commit, 2);
    for (const auto& id : {*a, *b}) EXPECT_EQ(coded(svc.WaitInspection(nullptr, id).error()).code, kErrInspectionCancelled);
  }
  {
    // A release failure is returned instead of committing.
    Rig rig;
    auto entered = std::make_shared<Gate>();
    // The fetch ends when it is cancelled, but the client then fails to close.
    rig.Next([&] { return Behavior{.until_context_ends = true, .close_err = Error::New("stuck socket"), .entered = entered}; });
    MetadataService svc(nullptr, rig.Options());
    ASSERT_TRUE(svc.StartMagnetInspection(s.Magnet()));
    ASSERT_TRUE(entered->Wait(Within(10s)));
    bool committed = false;
    auto r = svc.ReconfigureInspectors(nullptr, [&] {
      committed = true;
      return Ok();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(coded(r.error()).operation, "close_inspector_client");
    EXPECT_FALSE(committed);
  }
  {
    // The caller's context ends while a client is still closing.
    Rig rig;
    auto close_gate = std::make_shared<Gate>();
    auto entered = std::make_shared<Gate>();
    rig.Next([&] { return Behavior{.until_context_ends = true, .close_gate = close_gate, .entered = entered}; });
    MetadataService svc(nullptr, rig.Options());
    ASSERT_TRUE(svc.StartMagnetInspection(s.Magnet()));
    ASSERT_TRUE(entered->Wait(Within(10s)));
    bool committed = false;
    // The close gate is still shut, so the release cannot finish within the 30ms and the commit
    // must not run.
    auto r = svc.ReconfigureInspectors(Within(30ms), [&] {
      committed = true;
      return Ok();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(coded(r.error()).code, kErrInspectionCancelled);
    EXPECT_EQ(coded(r.error()).operation, "reconfigure_inspector_clients");
    EXPECT_FALSE(committed);
    // The fake's Close ignores contexts, so the client would stay blocked without this.
    close_gate->Open();
  }
}

TEST(MetadataServiceTest, Close) {
  const Sample& s = MakeSample(Flavor::kV1);
  Rig rig;
  auto entered = std::make_shared<Gate>();
  auto closing = std::make_shared<Gate>();
  auto close_gate = std::make_shared<Gate>();
  // Three gates mark the stages: `entered` shows that the fetch runs, `closing` that Close has
  // begun, and `close_gate` keeps it there while the test looks.
  rig.Next([&] {
    return Behavior{.until_context_ends = true, .close_gate = close_gate, .close_err = Error::New("close broke"),
                    .entered = entered, .closing = closing};
  });
  MetadataService svc(nullptr, rig.Options());
  auto p = svc.InspectTorrentBytes(s.metainfo);
  ASSERT_TRUE(p);
  auto running = svc.StartMagnetInspection(MakeSample(Flavor::kV1, 2).Magnet());
  ASSERT_TRUE(running);
  ASSERT_TRUE(entered->Wait(Within(10s)));
  Status first;
  // Close blocks until the client is released, so it needs its own thread. `first` is read only
  // after the join, which makes the plain variable enough.
  std::thread closer([&] { first = svc.Close(); });
  // The interrupted inspection has its result while its client closes.
  ASSERT_TRUE(closing->Wait(Within(10s)));
  // The close gate is still shut here, so a waiter gets its result without waiting for the
  // release.
  auto r = svc.WaitInspection(Within(10s), *running);
  ASSERT_FALSE(r);
  // Shutting down gives a code of its own, unlike the cancelled code that a reconfigure leaves
  // behind.
  EXPECT_EQ(coded(r.error()).code, kErrMetadataServiceClosed);
  EXPECT_EQ(coded(r.error()).operation, "inspect_magnet");
  close_gate->Open();
  closer.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(coded(first.error()).operation, "close_inspector_client");
  // A repeated Close returns the first call's error again, not a success.
  auto second = svc.Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(svc.ActiveInspectionCount(), 0);
  EXPECT_EQ(svc.PreviewCount(), 0);
  EXPECT_EQ(coded(svc.GetPreview(p->Token).error()).code, kErrPreviewNotFound);

  // After Close the parse, stored-task and discovery checks still come first.
  EXPECT_EQ(coded(svc.StartMagnetInspection("magnet:?xt=urn:btih:zz").error()).code, kErrInvalidMagnet);
  EXPECT_EQ(coded(svc.StartMagnetInspection(s.Magnet("")).error()).code, kErrPublicDiscoveryRequired);
  auto closed = svc.StartMagnetInspection(s.Magnet());
  ASSERT_FALSE(closed);
  EXPECT_EQ(coded(closed.error()).code, kErrMetadataServiceClosed);
  EXPECT_EQ(coded(closed.error()).operation, "start_magnet_inspection");
  EXPECT_EQ(coded(closed.error()).message, "metadata service 已关闭");
  // The bytes still parse; the refusal comes when the preview is to be stored, as the operation
  // name shows.
  EXPECT_EQ(coded(svc.InspectTorrentBytes(s.metainfo).error()).operation, "store_preview");
  EXPECT_EQ(coded(svc.ReconfigureInspectors(nullptr, [] { return Ok(); }).error()).code, kErrMetadataServiceClosed);
}

}  // namespace
}  // namespace qorv::torrent
