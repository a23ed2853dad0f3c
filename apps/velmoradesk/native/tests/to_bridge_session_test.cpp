#include "to_bridge_session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velm::bridge {
namespace {

velm::core::SessionSnapshot snapshot() {
  velm::core::SessionSnapshot s;
  s.session_id = {0x0A, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                  0x06, 0x07, 0x08, 0x09, 0x10, 0x20, 0x30, 0x40};
  s.peer_id = 123456789;
  s.peer_name = "Office PC";
  s.sas = "012 345";
  s.role = velm::proto::PeerRole::Controller;
  s.peer_platform = velm::proto::DevicePlatform::Linux;
  s.path = velm::proto::PathKind::RelayTcp;
  s.permissions.set_view(true);
  s.permissions.set_files(true);
  s.permissions.set_chat(true);
  s.by_password = true;
  return s;
}

TEST(ToBridgeSession, CopiesEveryFieldInOrder) {
  const wire::BridgeSession session = to_bridge_session(snapshot());
  EXPECT_EQ(session.session_id(), "0aff0001020304050607080910203040");
  EXPECT_EQ(session.role(), "controller");
  EXPECT_EQ(session.peer_id(), "123456789");
  EXPECT_EQ(session.peer_name(), "Office PC");
  EXPECT_EQ(session.platform(), "linux");
  EXPECT_EQ(session.path(), "relayTcp");
  EXPECT_EQ(session.sas(), "012 345");
  EXPECT_TRUE(session.via_password());
  const auto& p = session.permissions();
  EXPECT_EQ((std::array{p.view(), p.control(), p.clipboard(), p.files(), p.audio(), p.restart(),
                        p.chat()}),
            (std::array{true, false, false, true, false, false, true}));
}

TEST(ToBridgeSession, EdgeValuesReadTheirFallbacks) {
  struct Case {
    const char* what;
    void (*change)(velm::core::SessionSnapshot&);
    std::string (*field)(const wire::BridgeSession&);
    std::string expected;
  };
  const Case cases[] = {
      {"role 2", [](auto& s) { s.role = velm::proto::PeerRole::Controlled; },
       [](const auto& b) { return b.role(); }, "controlled"},
      {"role 0", [](auto& s) { s.role = velm::proto::PeerRole::Unspecified; },
       [](const auto& b) { return b.role(); }, "controlled"},
      {"path 0", [](auto& s) { s.path = velm::proto::PathKind::Unspecified; },
       [](const auto& b) { return b.path(); }, "directLan"},
      {"path 9", [](auto& s) { s.path = static_cast<velm::proto::PathKind::Value>(9); },
       [](const auto& b) { return b.path(); }, "directLan"},
      {"platform 7",
       [](auto& s) { s.peer_platform = static_cast<velm::proto::DevicePlatform::Value>(7); },
       [](const auto& b) { return b.platform(); }, "unknown"},
      {"no peer name", [](auto& s) { s.peer_name.clear(); },
       [](const auto& b) { return b.peer_name(); }, ""},
      {"peer name with invalid UTF-8", [](auto& s) { s.peer_name = "PC\xff"; },
       [](const auto& b) { return b.peer_name(); }, "PC\xEF\xBF\xBD"},
      {"largest device ID", [](auto& s) { s.peer_id = std::numeric_limits<uint64_t>::max(); },
       [](const auto& b) { return b.peer_id(); }, "18446744073709551615"},
      {"approved, not by password", [](auto& s) { s.by_password = false; },
       [](const auto& b) { return std::string(b.via_password() ? "true" : "false"); }, "false"},
  };
  for (const auto& c : cases) {
    auto s = snapshot();
    c.change(s);
    EXPECT_EQ(c.field(to_bridge_session(s)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velm::bridge
