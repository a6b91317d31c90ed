/*
 * Connects one StorageRegistration to libtorrent. ApplyStorageToAddParams fills the add parameters
 * from it and installs a factory for the plugin, whose two hooks then hand passed pieces and the
 * end of the check back to the same registration.
 */
#include "torrent/engine/task_piece_plugin.h"

#include "torrent/engine/task_storage_registry.h"

namespace qorv::torrent {

TaskPiecePlugin::TaskPiecePlugin(std::shared_ptr<StorageRegistration> registration)
    : registration_(std::move(registration)) {}

void TaskPiecePlugin::on_piece_pass(lt::piece_index_t piece) { registration_->OnPiecePass(piece); }

void TaskPiecePlugin::on_files_checked() { registration_->OnFilesChecked(); }

void ApplyStorageToAddParams(const std::shared_ptr<StorageRegistration>& registration,
                             lt::add_torrent_params& params) {
  // libtorrent copies the info it is given in add_torrent and never changes
  // ours, so sharing the registered one is safe.
  params.ti = std::const_pointer_cast<lt::torrent_info>(registration->Info());
  // The path and priorities set here are what StorageRegistration::CheckBinding compares with its
  // own records when the storage is bound.
  params.save_path = registration->SavePath();
  params.file_priorities = registration->FilePriorities();
  params.have_pieces.clear();
  // For any other skip reason have_pieces stays empty, so no piece is claimed as held before
  // libtorrent's own check.
  if (registration->InitialVerificationSkipReason() == SkipReason::kTrustedResume) {
    const std::vector<bool> completed = registration->Store()->CompletedPieces();
    // Sized before any bit is set: completed pieces {true, false, true} give three bits with 0 and
    // 2 set.
    params.have_pieces.resize(static_cast<int>(completed.size()), false);
    for (size_t p = 0; p < completed.size(); ++p) {
      if (completed[p]) params.have_pieces.set_bit(lt::piece_index_t(static_cast<int>(p)));
    }
  }
  params.renamed_files.clear();
  params.flags |= lt::torrent_flags::duplicate_is_error;
  params.flags &= ~(lt::torrent_flags::seed_mode | lt::torrent_flags::upload_mode);
  params.flags &= ~lt::torrent_flags::no_verify_files;
  params.extensions.push_back(
      [registration](const lt::torrent_handle&, lt::client_data_t) -> std::shared_ptr<lt::torrent_plugin> {
        return std::make_shared<TaskPiecePlugin>(registration);
      });
}

}  // namespace qorv::torrent
