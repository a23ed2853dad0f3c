#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "linux/x_connection.hpp"

#include "support/xvfb_server.hpp"

namespace velm::media::linux_platform {
namespace {

TEST(XConnection, ProtocolErrorIsRecordedOnItsConnectionAndNamesTheCall) {
  VELM_START_XVFB_OR_SKIP(server, 320, 240);
  auto first = XConnection::open(server->display_name());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = XConnection::open(server->display_name());
  ASSERT_TRUE(second.has_value()) << second.error().message();

  // A window id nobody created: BadWindow, which Xlib's default handler would exit on.
  XMapWindow((*first)->get(), 0x7fffff);
  auto result = (*first)->sync("XMapWindow");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "XMapWindow: BadWindow");
  EXPECT_TRUE((*second)->sync("XSync").has_value());
  EXPECT_FALSE((*first)->take_error().has_value());
  EXPECT_TRUE((*first)->sync("XSync").has_value());
}

TEST(XConnection, LostServerBecomesAnErrorAndTheProcessGoesOn) {
  VELM_START_XVFB_OR_SKIP(server, 320, 240);
  auto connection = XConnection::open(server->display_name());
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  ASSERT_TRUE((*connection)->sync("XSync").has_value());

  server.reset();
  auto result = (*connection)->sync("XSync");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), x_connection_lost());
  EXPECT_TRUE((*connection)->lost());
  // Requests on the dead display stay harmless.
  XNoOp((*connection)->get());
  EXPECT_FALSE((*connection)->sync("XNoOp").has_value());
}

TEST(XConnection, UnreachableServerIsAnError) {
  auto connection = XConnection::open(":65000");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message(), "XOpenDisplay: cannot open display \":65000\"");
}

}  // namespace
}  // namespace velm::media::linux_platform
