// The command line of velm-test-driver: which core to start and what to do with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/proto/common.pb.h"

namespace velm::testing {

// How the driver answers an approval request.
enum class ApprovalPolicy { Ignore, Accept, Decline };

struct DriverOptions {
  std::string state_dir;
  std::string server;  // "host:port"
  net::PublicKey server_key{};
  asio::ip::udp::endpoint bind{asio::ip::make_address_v4("0.0.0.0"), 0};
  std::string device_name = "velm-test-driver";
  bool relay_only = false;
  bool accept_incoming = true;
  bool allow_approval = true;

  // Written as the permanent-password record before the core starts.
  std::optional<std::string> permanent_password;

  // Outgoing connections to `connect_to`, one per entry of `passwords` in order (none: one
  // approval request), each after the previous one returned and `connect_interval` passed.
  std::optional<uint64_t> connect_to;
  std::vector<std::string> passwords;
  bool connect_relay_only = false;
  std::chrono::milliseconds connect_interval{0};

  ApprovalPolicy approval = ApprovalPolicy::Ignore;
  std::chrono::milliseconds approval_delay{0};

  // end_all_sessions with `end_code` this long after each SessionStarted.
  std::optional<std::chrono::milliseconds> end_after;
  proto::SessionEndCode::Value end_code = proto::SessionEndCode::LocalDisconnect;

  // The driver stops after `lifetime`, on SIGINT/SIGTERM, and (when asked) once its connects
  // are over and no session runs, or after `exit_after_ended` SessionEnded events.
  std::chrono::milliseconds lifetime{60'000};
  bool exit_when_done = false;
  std::optional<uint64_t> exit_after_ended;

  // Media as the app runs it, on this X display (":7"): a host stream for each controlled
  // session, a viewer for each controller session. None: no media at all.
  std::optional<std::string> x_display;
  // Commands are read from stdin, one a line (driver_command.hpp); EOF ends only the reading.
  bool commands = false;
};

// Reads the arguments after the program name. The error names the offending argument.
velm::expected<DriverOptions, std::string> parse_driver_options(
    std::span<const std::string_view> args);

// The SessionEndCode named `text`; false, and `out` untouched, when none is.
bool parse_end_code(std::string_view text, proto::SessionEndCode::Value& out);

// The usage text, one option per line.
std::string driver_usage();

}  // namespace velm::testing
