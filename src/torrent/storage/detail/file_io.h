#pragma once
// Reads and writes of one file's share of a piece.
//
// The piece store hands each file range of a piece read or write here with
// the file's record; this decides where the bytes live: a padding file has
// none on disk and reads as zeros; a selected file is read from and written
// to its data file through the handle cache, a missing file reading as
// zeros; a skipped file is never written on disk, but its boundary ranges
// (its bytes in pieces shared with a selected file) are held in memory,
// written by writes of those pieces and laid over whatever its data file on
// disk still holds when it is read. Offsets are within the file.
//
// Called concurrently under the piece store's lock in shared mode. A
// boundary range's lock is taken alone, shared by reads, exclusive by
// writes. Nothing here builds a coded error: the piece store reports.

#include <cstdint>
#include <span>

#include "base/error.h"
#include "torrent/storage/detail/handle_cache.h"
#include "torrent/storage/detail/store_file.h"
#include "torrent/storage/io_result.h"

namespace qorv::torrent::detail {

IoResult ReadTaskStorageFileAt(HandleCache& cache, std::span<char> dst, int64_t offset, StoreFile& file);
IoResult WriteTaskStorageFileAt(HandleCache& cache, std::span<const char> src, int64_t offset, StoreFile& file);

// The selected-file routes, through the cache.
IoResult ReadTaskDataFileAt(HandleCache& cache, std::span<char> dst, int64_t offset, StoreFile& file);
IoResult WriteTaskDataFileAt(HandleCache& cache, std::span<const char> src, int64_t offset, StoreFile& file);
// The skipped-file read: its data file (opened for the call) under its
// boundary ranges; bytes beyond the data file's end read as zeros.
IoResult ReadSkippedTaskDataFileAt(std::span<char> dst, int64_t offset, const StoreFile& file);

// Positioned reads and writes that loop over short transfers; a read that
// reaches the end of the file gives ErrEndOfFile with the count.
IoResult PreadFull(int fd, std::span<char> dst, int64_t offset);
IoResult PwriteFull(int fd, std::span<const char> src, int64_t offset);

}  // namespace qorv::torrent::detail
