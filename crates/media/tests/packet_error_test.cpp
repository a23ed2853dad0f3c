#include "velm/media/packet/packet_error.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velm::media {
namespace {

TEST(PacketError, Texts) {
  struct Case {
    PacketError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {PacketErrorCases::TooLarge{77'069'161}, "frame of 77069161 bytes is too large",
       "TooLarge { frame_bytes: 77069161 }"},
      {PacketErrorCases::TooLarge{0}, "frame of 0 bytes is too large",
       "TooLarge { frame_bytes: 0 }"},
      {PacketErrorCases::Wire{proto::WireError::OutputTooSmall(20, 3)},
       proto::WireError::OutputTooSmall(20, 3).message(),
       "Wire(\"" + proto::WireError::OutputTooSmall(20, 3).message() + "\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_NE(PacketError(PacketErrorCases::TooLarge{1}), PacketError(PacketErrorCases::TooLarge{2}));
}

}  // namespace
}  // namespace velm::media
