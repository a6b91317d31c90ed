#pragma once
// The request headers of a probe request, from a task's request options:
// browser-like defaults, the configured user agent, referer and cookie, the
// user's own headers (never the controlled ones such as Range or
// Accept-Encoding) and, always last, "Accept-Encoding: identity".
// Stateless; any thread.

#include "config/download_config.h"
#include "network/http_client.h"

namespace qorv::downloader {

void setProbeRequestHeaders(network::Request& req, const config::DownloadConfig& cfg);

}  // namespace qorv::downloader
