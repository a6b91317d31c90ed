#pragma once
// TaskPiecePlugin: carries libtorrent's piece verdicts into the task
// storage.
//
// libtorrent decides on its own which pieces it has (downloaded and
// verified, found by its check, or trusted from have_pieces) and never
// tells the storage; the only hook is a torrent plugin. Every piece that
// becomes "had" is marked complete on the storage's strand (promoting the
// files it finishes), unless the store's completion mirror already has it;
// the end of the check completes the initial verification on the same
// strand, after every mark queued before it, and resolves the
// registration's VerificationDone(). A failed piece needs nothing here:
// libtorrent follows it with async_clear_piece, which unmarks it.
//
// One plugin per task execution, handed to libtorrent through
// add_torrent_params::extensions (ApplyStorageToAddParams). Its hooks run
// on libtorrent's network thread and only enqueue work.

#include <memory>

#include <libtorrent/extensions.hpp>

namespace qorv::torrent {

class StorageRegistration;

class TaskPiecePlugin final : public lt::torrent_plugin {
 public:
  explicit TaskPiecePlugin(std::shared_ptr<StorageRegistration> registration);

  void on_piece_pass(lt::piece_index_t piece) override;
  void on_files_checked() override;

 private:
  const std::shared_ptr<StorageRegistration> registration_;
};

}  // namespace qorv::torrent
