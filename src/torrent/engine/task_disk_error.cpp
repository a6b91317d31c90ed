/*
 * Gives storage failures the form libtorrent's disk callbacks expect. One shared category object
 * supplies the name and text for the numeric codes, and a coded Error is reduced to one of those
 * numbers before the caller's file and operation are attached. Aborted and unsupported jobs bypass
 * that category and carry asio's own codes instead.
 */
#include "torrent/engine/task_disk_error.h"

#include <boost/asio/error.hpp>

#include "torrent/core/error.h"
#include "torrent/engine/metadata_only_slot.h"

namespace qorv::torrent {

namespace {

class BtStorageCategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bt_storage"; }
  std::string message(int value) const override {
    switch (static_cast<BtStorageErrc>(value)) {
      case BtStorageErrc::kStorage: return "任务存储错误";
      case BtStorageErrc::kInvalidPath: return "任务存储路径无效";
      case BtStorageErrc::kPathEscape: return "任务存储路径越出保存根目录";
      case BtStorageErrc::kMetadataWriteRefused: return std::string(kMetadataOnlyWriteRefused);
      case BtStorageErrc::kMetadataMarkRefused: return std::string(kMetadataOnlyMarkRefused);
    }
    // Numbers outside the enum, such as 0 or 6, match no case and end here.
    return "未知任务存储错误";
  }
};

}  // namespace

const boost::system::error_category& BtStorageCategory() {
  // Boost tells categories apart by identity, so every code must refer to this one instance; a
  // static local is initialised once even under concurrent first calls.
  static const BtStorageCategoryImpl category;
  return category;
}

lt::error_code MakeBtStorageError(BtStorageErrc value) {
  return lt::error_code(static_cast<int>(value), BtStorageCategory());
}

lt::storage_error ToStorageError(const Error& err, lt::file_index_t file, lt::operation_t operation) {
  // Codes not matched below stay kStorage; the two metadata-only values are never produced here.
  BtStorageErrc value = BtStorageErrc::kStorage;
  // The outermost code decides: a path failure wrapped as a storage
  // failure by the reporter is a storage failure to libtorrent too.
  const std::string code = ErrorCodeOf(err);
  if (code == kErrInvalidPath) value = BtStorageErrc::kInvalidPath;
  if (code == kErrPathEscape) value = BtStorageErrc::kPathEscape;
  return lt::storage_error(MakeBtStorageError(value), file, operation);
}

lt::storage_error AbortedStorageError(lt::file_index_t file, lt::operation_t operation) {
  return lt::storage_error(boost::asio::error::operation_aborted, file, operation);
}

lt::storage_error UnsupportedStorageError(lt::file_index_t file, lt::operation_t operation) {
  return lt::storage_error(boost::asio::error::operation_not_supported, file, operation);
}

}  // namespace qorv::torrent
