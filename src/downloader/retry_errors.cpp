#include "downloader/retry_errors.h"

namespace qorv::downloader {

const Error ErrChunkWriteUnconfirmed = Error::New("分块写入未确认，必须停止当前 worker");

}  // namespace qorv::downloader
