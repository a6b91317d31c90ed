#include "network/ftp_registration.h"

#include "network/ftp_transport.h"

namespace qorv::network {

void RegisterFTPTransport(Client& client, const config::DownloadConfig& cfg) {
  client.RegisterProtocol("ftp", std::make_shared<FTPTransport>(cfg));
}

}  // namespace qorv::network
