#pragma once
// The candidate IP lists of failover dialling: address-family filtering,
// override targets and exclusions. Pure functions (the lookup is passed
// in); called on the dialling thread.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qorv::network {

// Gives every address of a host name (answer order).
using LookupFunc = std::function<Result<std::vector<std::string>>(const ContextPtr&, const std::string&)>;

// True when `text` is an IPv4 or IPv6 literal; `is_v4` also for IPv4-mapped
// IPv6 ("::ffff:1.2.3.4").
bool parseIPLiteral(std::string_view text, bool* is_v4 = nullptr);

// Drops texts that are not IPs; "ipv4" gives the IPv4 ones, "ipv6" the
// IPv6 ones, anything else IPv4 then IPv6, each in input order.
std::vector<std::string> filterIPsByProtocol(const std::vector<std::string>& ips, std::string_view protocol);

// Splits at commas, trims, drops empty items.
std::vector<std::string> splitOverrideTargets(std::string_view text);

// The candidates of an override list (IP literals and host names).
Result<std::vector<std::string>> resolveOverrideCandidates(const ContextPtr& ctx, std::string_view override_text,
                                                           std::string_view protocol, const LookupFunc& lookup);

// `ips` without the members of `excluded`, in order.
std::vector<std::string> filterExcludedIPs(const std::vector<std::string>& ips,
                                           const std::unordered_set<std::string>& excluded);

}  // namespace qorv::network
