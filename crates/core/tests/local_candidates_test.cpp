#include "velm/core/path/local_candidates.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velm::core {
namespace {

InterfaceEntry entry(std::string name, const char* ip) {
  return InterfaceEntry{std::move(name), asio::ip::make_address(ip)};
}

// (address text, port, priority) of each candidate.
struct Expected {
  std::string ip;
  uint32_t priority;
};

std::string ip_text(const proto::Candidate& c) {
  const std::string& ip = c.address().ip();
  if (ip.size() != 4) return "not IPv4";
  return std::to_string(static_cast<uint8_t>(ip[0])) + "." +
         std::to_string(static_cast<uint8_t>(ip[1])) + "." +
         std::to_string(static_cast<uint8_t>(ip[2])) + "." +
         std::to_string(static_cast<uint8_t>(ip[3]));
}

TEST(InterfacePreference, NamesRankByKindVirtualFirst) {
  struct Case {
    std::string name;
    uint32_t preference;
  };
  const std::vector<Case> cases = {
      // Windows display names.
      {"Ethernet", 65535},
      {"Ethernet 2", 65535},
      {"Wi-Fi", 60000},
      {"WLAN", 60000},
      {"Cellular", 30000},
      {"Local Area Connection 2", 40000},
      {"vEthernet (Default Switch)", 10000},
      {"vEthernet (WSL)", 10000},
      {"OpenVPN TAP-Windows6", 10000},
      {"VirtualBox Host-Only Network", 10000},
      {"VMware Network Adapter VMnet8", 10000},
      {"Tailscale", 10000},
      {"ZeroTier One [8056c2e21c000001]", 10000},
      // Linux and other systems' interface names.
      {"eth0", 65535},
      {"eth1", 65535},
      {"en0", 65535},
      {"enp3s0", 65535},
      {"eno1", 65535},
      {"ens33", 65535},
      {"wlan0", 60000},
      {"wlp2s0", 60000},
      {"wlx00c0ca123456", 60000},
      {"docker0", 10000},
      {"br-3f2a9c1d0e4b", 40000},
      {"virbr0", 40000},
      {"tun0", 10000},
      {"tap0", 10000},
      {"utun3", 10000},
      {"wg0", 40000},
      {"veth1a2b3c", 40000},
      {"pdp_ip0", 30000},
      {"rmnet_data0", 30000},
      {"wwan0", 30000},
      {"lo", 40000},
      {"", 40000},
      // Rule order: a virtual fragment beats a wireless or wired name.
      {"wlan-tap", 10000},
      {"ethtun", 10000},
      // "wl" and "en" count only at the start; "wifi" anywhere.
      {"owl0", 40000},
      {"lenovo-usb", 40000},
      {"my wifi", 60000},
      // ASCII letters are lowered; other characters pass unchanged.
      {"ETHERNET", 65535},
      {"WLAN-Verbindung", 60000},
      {"\xD0\x91\xD0\xB5\xD1\x81\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB2\xD0\xBE\xD0\xB4\xD0\xBD\xD0\xB0"
       "\xD1\x8F",
       40000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interface_preference(c.name), c.preference) << '"' << c.name << '"';
  }
}

TEST(InterfaceCandidate, OnlyUsableIpv4AddressesWithTheCallersPort) {
  struct Case {
    const char* ip;
    bool usable;
  };
  const Case cases[] = {
      {"192.168.1.10", true},
      {"10.0.0.1", true},
      {"172.16.5.4", true},
      {"100.64.0.1", true},
      {"8.8.8.8", true},
      {"223.255.255.255", true},
      {"240.0.0.1", true},
      {"0.0.0.0", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"169.254.10.20", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"169.253.0.1", true},
      {"fd00::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.2", false},
      {"fe80::1", false},
  };
  for (const Case& c : cases) {
    auto ranked = interface_candidate(entry("eth0", c.ip), 4321);
    ASSERT_EQ(ranked.has_value(), c.usable) << c.ip;
    if (!ranked) continue;
    EXPECT_EQ(ranked->address, net::UdpEndpoint(asio::ip::make_address(c.ip), 4321));
    EXPECT_EQ(ranked->local_preference, 65535u);
  }
}

TEST(RankLocalCandidates, OrdersDeduplicatesAndCaps) {
  struct Case {
    std::string name;
    std::vector<InterfaceEntry> entries;
    std::vector<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"loopback and link-local only give nothing",
       {entry("lo", "127.0.0.1"), entry("eth0", "169.254.3.4"), entry("eth0", "fe80::1")},
       {}},
      {"four adapters by kind",
       {entry("Cellular", "10.1.0.4"), entry("Local Area Connection 2", "10.2.0.4"),
        entry("Wi-Fi", "192.168.1.5"), entry("Ethernet", "192.168.0.5")},
       {{"192.168.0.5", 2130706431},
        {"192.168.1.5", 2129289471},
        {"10.2.0.4", 2124169471},
        {"10.1.0.4", 2121609471}}},
      {"equal preference keeps the list's order",
       {entry("eth1", "10.0.0.2"), entry("eth0", "10.0.0.1"), entry("docker0", "172.17.0.1"),
        entry("en0", "10.0.0.3")},
       {{"10.0.0.2", 2130706431},
        {"10.0.0.1", 2130706431},
        {"10.0.0.3", 2130706431},
        {"172.17.0.1", 2116489471}}},
      {"neighbouring duplicates collapse",
       {entry("eth0", "10.0.0.1"), entry("eth1", "10.0.0.1"), entry("wlan0", "10.0.0.9")},
       {{"10.0.0.1", 2130706431}, {"10.0.0.9", 2129289471}}},
      {"the same address under two preferences with another between stays twice",
       {entry("eth0", "10.0.0.1"), entry("wlan0", "10.0.0.7"), entry("tun0", "10.0.0.1")},
       {{"10.0.0.1", 2130706431}, {"10.0.0.7", 2129289471}, {"10.0.0.1", 2116489471}}},
      {"ten usable addresses give the first eight",
       {entry("eth0", "10.0.0.1"), entry("eth0", "10.0.0.2"), entry("wg0", "10.0.0.3"),
        entry("eth0", "10.0.0.4"), entry("eth0", "10.0.0.5"), entry("eth0", "10.0.0.6"),
        entry("eth0", "10.0.0.7"), entry("eth0", "10.0.0.8"), entry("eth0", "10.0.0.9"),
        entry("eth0", "10.0.0.10")},
       {{"10.0.0.1", 2130706431},
        {"10.0.0.2", 2130706431},
        {"10.0.0.4", 2130706431},
        {"10.0.0.5", 2130706431},
        {"10.0.0.6", 2130706431},
        {"10.0.0.7", 2130706431},
        {"10.0.0.8", 2130706431},
        {"10.0.0.9", 2130706431}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto candidates = rank_local_candidates(c.entries, 50123);
    ASSERT_EQ(candidates.size(), c.expected.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(candidates[i].kind(), proto::CandidateKind::Host);
      EXPECT_EQ(ip_text(candidates[i]), c.expected[i].ip) << i;
      EXPECT_EQ(candidates[i].address().port(), 50123u);
      EXPECT_EQ(candidates[i].priority(), c.expected[i].priority) << i;
    }
  }
}

TEST(CandidatePriority, MatchesTheIceFormula) {
  EXPECT_EQ(candidate_priority(kPreferenceWired), 2130706431u);
  EXPECT_EQ(candidate_priority(kPreferenceWireless), 2129289471u);
  EXPECT_EQ(candidate_priority(kPreferenceOther), 2124169471u);
  EXPECT_EQ(candidate_priority(kPreferenceCellular), 2121609471u);
  EXPECT_EQ(candidate_priority(kPreferenceVirtual), 2116489471u);
}

TEST(AddressScope, ClassifiesByAddressAlone) {
  struct Case {
    std::optional<const char*> ip;
    proto::PathKind::Value kind;
  };
  const Case cases[] = {
      {std::nullopt, proto::PathKind::RelayUdp},
      {"192.168.1.5", proto::PathKind::DirectLan},
      {"10.255.0.1", proto::PathKind::DirectLan},
      {"127.0.0.1", proto::PathKind::DirectLan},
      {"169.254.9.9", proto::PathKind::DirectLan},
      {"172.16.0.1", proto::PathKind::DirectLan},
      {"172.31.255.255", proto::PathKind::DirectLan},
      {"172.32.0.1", proto::PathKind::DirectPunched},
      {"172.15.255.255", proto::PathKind::DirectPunched},
      {"192.169.0.1", proto::PathKind::DirectPunched},
      {"100.64.0.1", proto::PathKind::DirectPunched},
      {"0.0.0.0", proto::PathKind::DirectPunched},
      {"8.8.8.8", proto::PathKind::DirectPunched},
      {"fd12::1", proto::PathKind::DirectLan},
      {"fc00::1", proto::PathKind::DirectLan},
      {"::1", proto::PathKind::DirectLan},
      {"fe80::1", proto::PathKind::DirectIpv6},
      {"2001:db8::1", proto::PathKind::DirectIpv6},
      {"::ffff:192.168.1.5", proto::PathKind::DirectIpv6},
      {"::", proto::PathKind::DirectIpv6},
  };
  for (const Case& c : cases) {
    std::optional<net::UdpEndpoint> address;
    if (c.ip) address = net::UdpEndpoint(asio::ip::make_address(*c.ip), 1234);
    EXPECT_EQ(address_scope(address), c.kind) << c.ip.value_or("none");
    // The port plays no part.
    if (address) {
      address->port(0);
      EXPECT_EQ(address_scope(address), c.kind) << *c.ip;
    }
  }
}

}  // namespace
}  // namespace velm::core
