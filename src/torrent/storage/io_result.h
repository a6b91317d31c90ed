#pragma once
// The result of a positioned read or write of the task storage: how many
// bytes moved and why it stopped early. End of data and short writes are
// sentinel errors tested with Is(), so a caller tells them apart from real
// failures (which the store reports as coded BT_STORAGE_ERRORs).

#include <cstdint>

#include "base/error.h"

namespace qorv::torrent {

// The read reached the end of the data ("EOF").
extern const Error ErrEndOfFile;
// Fewer bytes were written than given ("short write").
extern const Error ErrShortWrite;
// A read that had to fill its buffer ended early ("unexpected EOF").
extern const Error ErrUnexpectedEndOfFile;

struct IoResult {
  int64_t n = 0;
  Error err;  // empty on full success

  bool ok() const { return !err; }
};

// True when err is ErrEndOfFile, or a join whose members all are (an empty
// join does not count).
bool IsOnlyEndOfFile(const Error& err);

}  // namespace qorv::torrent
