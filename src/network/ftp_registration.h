#pragma once
// Routes the "ftp" scheme of a Client to an FTPTransport built from the
// task's request options. Called by the client factory for every client it
// builds, before the client is shared.

#include "config/download_config.h"
#include "network/http_client.h"

namespace qorv::network {

void RegisterFTPTransport(Client& client, const config::DownloadConfig& cfg);

}  // namespace qorv::network
