#include "network/dial_candidates.h"

#include <gtest/gtest.h>

#include <map>

namespace qorv::network {
namespace {

using Strings = std::vector<std::string>;

TEST(FilterIPsByProtocol, OrdersFamiliesAndDropsNonIPs) {
  Strings answer = {"2001:db8::1", "10.0.0.1", "::ffff:10.0.0.3", "not-an-ip", "2001:db8::2", "10.0.0.2"};
  struct Case {
    std::string protocol;
    Strings want;
  } cases[] = {
      {"auto", {"10.0.0.1", "::ffff:10.0.0.3", "10.0.0.2", "2001:db8::1", "2001:db8::2"}},
      {"ipv4", {"10.0.0.1", "::ffff:10.0.0.3", "10.0.0.2"}},
      {"ipv6", {"2001:db8::1", "2001:db8::2"}},
      {"", {"10.0.0.1", "::ffff:10.0.0.3", "10.0.0.2", "2001:db8::1", "2001:db8::2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filterIPsByProtocol(answer, c.protocol), c.want) << c.protocol;
}

TEST(SplitOverrideTargets, TrimsAndDropsEmptyItems) {
  EXPECT_EQ(splitOverrideTargets(" 10.0.0.1 ,, host.test ,"), (Strings{"10.0.0.1", "host.test"}));
  EXPECT_TRUE(splitOverrideTargets(" , ,").empty());
}

TEST(ResolveOverrideCandidates, Table) {
  std::map<std::string, Strings> dns = {{"v6only.test", {"2001:db8::7"}}, {"both.test", {"2001:db8::8", "10.0.0.8"}}};
  LookupFunc lookup = [&](const ContextPtr&, const std::string& host) -> Result<Strings> {
    auto it = dns.find(host);
    if (it == dns.end()) return Fail(Error::New("lookup " + host + ": no such host"));
    return it->second;
  };
  struct Case {
    std::string text, protocol;
    Strings want;
    std::string err;
  } cases[] = {
      {" , , ", "auto", {}, "override target is empty: \" , , \""},
      {"10.0.0.1, 10.0.0.1", "auto", {"10.0.0.1"}, ""},
      {"::1, 10.0.0.2", "ipv4", {"10.0.0.2"}, ""},
      {"::1", "ipv4", {}, "override IP is not IPv4: ::1"},
      {"10.0.0.1", "ipv6", {}, "override IP is not IPv6: 10.0.0.1"},
      {"both.test", "auto", {"10.0.0.8", "2001:db8::8"}, ""},
      {"v6only.test", "ipv4", {}, "no ipv4 address for override host v6only.test"},
      {"missing.test, 10.0.0.9", "auto", {"10.0.0.9"}, ""},
      {"missing.test, ::1", "ipv4", {}, "域名覆盖解析失败 missing.test: lookup missing.test: no such host"},
      {"10.0.0.1, both.test", "ipv4", {"10.0.0.1", "10.0.0.8"}, ""},
  };
  for (const auto& c : cases) {
    auto got = resolveOverrideCandidates(nullptr, c.text, c.protocol, lookup);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(FilterExcludedIPs, KeepsOrder) {
  EXPECT_EQ(filterExcludedIPs({"a", "b", "c"}, {"b"}), (Strings{"a", "c"}));
}

}  // namespace
}  // namespace qorv::network
