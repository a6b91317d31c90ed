#include "network/transfer_errors.h"

#include <fmt/format.h>

namespace qorv::network {

const Error ErrRemoteFileChanged = Error::New(ErrorCode::kRemoteFileChanged, "远程文件已变更，无法继续断点下载，请重置任务后重试");
const Error ErrNoUntriedCandidateIP = Error::New("没有尚未尝试的候选 IP");

Error NewHTTPStatusError(int status_code, std::string status) {
  std::string text = fmt::format("HTTP {}: {}", status_code, status);
  return Error::Typed(ErrorCode::kHTTPStatus, HTTPStatusError{status_code, std::move(status)}, std::move(text));
}

Error NewRangeResponseError(std::string message) {
  std::string text = message.empty() ? std::string("Range 响应无效") : message;
  return Error::Typed(ErrorCode::kBadRangeResponse, RangeResponseError{std::move(message)}, std::move(text));
}

Error NewRemoteIPError(std::string remote_ip, Error cause) {
  std::string text = cause.valid() ? cause.Message() : std::string("连接远端 IP 时失败");
  std::vector<Error> causes;
  if (cause.valid()) causes.push_back(std::move(cause));
  return Error::Typed(RemoteIPError{std::move(remote_ip)}, std::move(text), std::move(causes));
}

std::string RemoteIPFromError(const Error& err) {
  if (const auto* p = err.As<RemoteIPError>()) return p->RemoteIP;
  return {};
}

}  // namespace qorv::network
