#include "driver_options.hpp"

#include <charconv>
#include <functional>
#include <limits>
#include <map>

#include "velm/net/crypto/hex.hpp"
#include "velm/testing/nat_probe_responder.hpp"

namespace velm::testing {
namespace {

velm::unexpected<std::string> bad(std::string_view option, std::string_view why) {
  return velm::unexpected(std::string(option) + ": " + std::string(why));
}

bool parse_u64(std::string_view text, uint64_t max, uint64_t& out) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = value;
  return true;
}

bool parse_millis(std::string_view text, std::chrono::milliseconds& out) {
  uint64_t value = 0;
  // A day is far beyond any run; the bound keeps the count inside the duration's range.
  if (!parse_u64(text, 86'400'000, value)) return false;
  out = std::chrono::milliseconds(static_cast<int64_t>(value));
  return true;
}

}  // namespace

bool parse_end_code(std::string_view text, proto::SessionEndCode::Value& out) {
  for (int n = proto::SessionEndCode::Value_MIN; n <= proto::SessionEndCode::Value_MAX; ++n) {
    if (!proto::SessionEndCode::Value_IsValid(n)) continue;
    const auto code = static_cast<proto::SessionEndCode::Value>(n);
    if (proto::SessionEndCode::Value_Name(code) == text) {
      out = code;
      return true;
    }
  }
  return false;
}

velm::expected<DriverOptions, std::string> parse_driver_options(
    std::span<const std::string_view> args) {
  DriverOptions options;
  bool have_key = false;

  using Flag = std::function<void(DriverOptions&)>;
  const std::map<std::string_view, Flag> flags = {
      {"--relay-only", [](DriverOptions& o) { o.relay_only = true; }},
      {"--no-accept", [](DriverOptions& o) { o.accept_incoming = false; }},
      {"--no-approval", [](DriverOptions& o) { o.allow_approval = false; }},
      {"--connect-relay-only", [](DriverOptions& o) { o.connect_relay_only = true; }},
      {"--exit-when-done", [](DriverOptions& o) { o.exit_when_done = true; }},
      {"--commands", [](DriverOptions& o) { o.commands = true; }},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = args[i];
    if (auto flag = flags.find(option); flag != flags.end()) {
      flag->second(options);
      continue;
    }
    if (i + 1 >= args.size()) return bad(option, "needs a value (or is unknown)");
    const std::string_view value = args[++i];

    if (option == "--state") {
      if (value.empty()) return bad(option, "empty folder");
      options.state_dir = value;
    } else if (option == "--server") {
      if (value.find(':') == std::string_view::npos) return bad(option, "not host:port");
      options.server = value;
    } else if (option == "--server-key") {
      if (!net::from_hex_into(value, options.server_key)) return bad(option, "not 64 hex digits");
      have_key = true;
    } else if (option == "--bind") {
      auto bind = parse_udp_endpoint(value);
      if (!bind) return bad(option, "not address:port");
      options.bind = *bind;
    } else if (option == "--name") {
      options.device_name = value;
    } else if (option == "--permanent-password") {
      if (value.empty()) return bad(option, "empty password");
      options.permanent_password = std::string(value);
    } else if (option == "--connect") {
      uint64_t id = 0;
      if (!parse_u64(value, std::numeric_limits<uint64_t>::max(), id) || id == 0) {
        return bad(option, "not a device ID");
      }
      options.connect_to = id;
    } else if (option == "--password") {
      if (value.empty()) return bad(option, "empty password (leave it out to ask for approval)");
      options.passwords.emplace_back(value);
    } else if (option == "--connect-interval-ms") {
      if (!parse_millis(value, options.connect_interval)) return bad(option, "not milliseconds");
    } else if (option == "--approve") {
      if (value == "accept") {
        options.approval = ApprovalPolicy::Accept;
      } else if (value == "decline") {
        options.approval = ApprovalPolicy::Decline;
      } else {
        return bad(option, "neither accept nor decline");
      }
    } else if (option == "--approve-delay-ms") {
      if (!parse_millis(value, options.approval_delay)) return bad(option, "not milliseconds");
    } else if (option == "--end-after-ms") {
      std::chrono::milliseconds after{0};
      if (!parse_millis(value, after)) return bad(option, "not milliseconds");
      options.end_after = after;
    } else if (option == "--end-code") {
      if (!parse_end_code(value, options.end_code)) return bad(option, "not a SessionEndCode");
    } else if (option == "--lifetime-ms") {
      if (!parse_millis(value, options.lifetime) || options.lifetime.count() == 0) {
        return bad(option, "not a positive number of milliseconds");
      }
    } else if (option == "--x-display") {
      if (value.empty()) return bad(option, "empty display name");
      options.x_display = std::string(value);
    } else if (option == "--exit-after-ended") {
      uint64_t count = 0;
      if (!parse_u64(value, std::numeric_limits<uint32_t>::max(), count) || count == 0) {
        return bad(option, "not a positive count");
      }
      options.exit_after_ended = count;
    } else {
      return bad(option, "unknown option");
    }
  }

  if (options.state_dir.empty()) return bad("--state", "missing");
  if (options.server.empty()) return bad("--server", "missing");
  if (!have_key) return bad("--server-key", "missing");
  if (!options.passwords.empty() && !options.connect_to) {
    return bad("--password", "given without --connect");
  }
  if (options.exit_when_done && !options.connect_to) {
    return bad("--exit-when-done", "given without --connect");
  }
  return options;
}

std::string driver_usage() {
  return "usage: velm-test-driver --state DIR --server HOST:PORT --server-key HEX64\n"
         "  [--bind ADDRESS:PORT] [--name TEXT] [--relay-only] [--no-accept] [--no-approval]\n"
         "  [--permanent-password TEXT]\n"
         "  [--connect DEVICE_ID [--password TEXT]... [--connect-relay-only]\n"
         "   [--connect-interval-ms N]]\n"
         "  [--approve accept|decline [--approve-delay-ms N]]\n"
         "  [--end-after-ms N [--end-code NAME]]\n"
         "  [--lifetime-ms N] [--exit-when-done] [--exit-after-ended N]\n"
         "  [--x-display NAME] [--commands]\n";
}

}  // namespace velm::testing
