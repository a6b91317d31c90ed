#include "downloader/retry_errors.h"

namespace qorv::downloader {

const Error ErrChunkWriteUnconfirmed = Error::New(ErrorCode::kWriteUnconfirmed, "分块写入未确认，必须停止当前 worker");
const Error ErrAllBytesConfirmed = Error::New("所有分块的字节均已确认");

}  // namespace qorv::downloader
