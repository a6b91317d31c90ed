#pragma once
// Resolver: name resolution for the dialler. The default is a c-ares stub
// resolver (the process's own DNS client, not the system's name service)
// that reads /etc/hosts and the name servers of /etc/resolv.conf, or the
// servers it is given; each query to a server times out after 5 s.
//
// Thread-safe: every lookup runs its own c-ares channel on the calling
// thread; cancelling the context ends the lookup at once.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qorv::network {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of `host` as IP text, in answer order; an IP literal
  // gives itself.
  virtual Result<std::vector<std::string>> LookupHost(const ContextPtr& ctx, const std::string& host) = 0;
};

// `servers`: "ip[:port],..." ("" for the system's). `timeout`: per query.
std::shared_ptr<Resolver> NewStubResolver(std::string servers = {},
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace qorv::network
