// velm-test-relay: the test relay as a program. It opens the allocations it is asked for and
// prints them with tokens signed by its own key, serves a shared port for tokens of another
// issuer (a rendezvous service's key), and ends after its lifetime or on SIGINT/SIGTERM.
//
// usage: velm-test-relay --lifetime SECONDS [--address IP] [--port N] [--trust-key HEX]...
//                        [--allocate N] [--status NAME] [--silent] [--answer-delay-ms N]
//                        [--drop-probability P] [--drop-seed N] [--commands]
//
// --drop-probability loses each datagram it would forward between a session's two sides with
// probability P (0 to 1), drawn from --drop-seed (default 1). With --commands it reads stdin
// (a pipe or FIFO), one command a line: "drop P" changes the probability at once ("drop 1"
// starts a period of total loss, "drop 0" ends it) and is answered with the line
// {"relay":"drop","probability":P}; a bad line with {"relay":"error","error":"..."}, a blank
// one with nothing. EOF on stdin ends the commands, not the relay.
//
// Prints "key HEX" (the relay's key), "shared ADDRESS:PORT" with --port, and one line
// "allocation HEX" per allocation: a serialized RelayAllocation for a session of its own,
// valid for the lifetime. The counts go to stderr at the end. Exits 0 after the lifetime or
// a signal, 2 on bad arguments, 1 when a socket cannot be bound.
#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>

#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/hex.hpp"
#include "velm/testing/nat_probe_responder.hpp"
#include "velm/testing/relay_command.hpp"
#include "velm/testing/test_relay.hpp"

namespace {

int usage(std::string_view why) {
  std::cerr << "velm-test-relay: " << why
            << "\nusage: velm-test-relay --lifetime SECONDS [--address IP] [--port N] "
               "[--trust-key HEX]... [--allocate N] [--status NAME] [--silent] "
               "[--answer-delay-ms N] [--drop-probability P] [--drop-seed N] [--commands]\n";
  return 2;
}

bool parse_number(std::string_view text, long min, long max, long& out) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

// `text` inside a JSON string: quotes, backslashes and control characters escaped.
std::string json_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

// Prints and flushes one line, so that a script sees it while the relay runs.
void print_line(const std::string& line) { std::cout << line << std::endl; }

// Reads stdin's commands one line after the other until EOF or an error; each changes the
// relay's loss knob or is refused, with one line of answer.
class CommandReader {
 public:
  CommandReader(asio::io_context& context, velm::testing::TestRelay& relay)
      : input_(context), relay_(relay) {}

  // False when stdin cannot be read without blocking the relay (a regular file, say).
  bool start() {
    std::error_code ec;
    input_.assign(::dup(STDIN_FILENO), ec);
    if (ec) return false;
    read_next();
    return true;
  }
  void stop() {
    std::error_code ignored;
    input_.close(ignored);
  }

 private:
  void read_next() {
    asio::async_read_until(input_, buffer_, '\n', [this](std::error_code ec, std::size_t n) {
      if (ec) return;  // EOF or closed: no more commands
      std::string line(asio::buffers_begin(buffer_.data()),
                       asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(n));
      buffer_.consume(n);
      handle(line);
      read_next();
    });
  }

  void handle(std::string_view line) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return;  // no command
    auto probability = velm::testing::parse_relay_drop_command(line);
    if (!probability) {
      print_line(R"({"relay":"error","error":")" + json_escaped(probability.error()) + "\"}");
      return;
    }
    relay_.configure([&](velm::testing::RelayKnobs& k) { k.drop_probability = *probability; });
    std::array<char, 32> number{};
    const auto written = std::to_chars(number.data(), number.data() + number.size(), *probability);
    print_line(R"({"relay":"drop","probability":)" + std::string(number.data(), written.ptr) + "}");
  }

  asio::posix::stream_descriptor input_;
  asio::streambuf buffer_;
  velm::testing::TestRelay& relay_;
};

}  // namespace

int main(int argc, char** argv) {
  velm::testing::RelayOptions options;
  velm::testing::RelayKnobs knobs;
  long lifetime_s = -1;
  long allocations = 0;
  bool commands = false;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--silent") {
      knobs.silent = true;
      continue;
    }
    if (arg == "--commands") {
      commands = true;
      continue;
    }
    if (i + 1 == args.size()) return usage(std::string(arg) + " needs a value");
    const std::string_view value = args[++i];
    long number = 0;
    if (arg == "--lifetime") {
      if (!parse_number(value, 1, 3600, lifetime_s)) return usage("the lifetime must be 1 to 3600");
    } else if (arg == "--address") {
      std::error_code ec;
      options.address = asio::ip::make_address(std::string(value), ec);
      if (ec) return usage("not an IP address: " + std::string(value));
    } else if (arg == "--port") {
      if (!parse_number(value, 0, 65535, number)) return usage("the port must be 0 to 65535");
      options.shared_port = static_cast<uint16_t>(number);
    } else if (arg == "--trust-key") {
      auto key = velm::net::parse_hex_key(value);
      if (!key) return usage("not a 64-digit hex key: " + std::string(value));
      options.trusted_keys.push_back(*key);
    } else if (arg == "--allocate") {
      if (!parse_number(value, 0, 64, allocations)) return usage("--allocate takes 0 to 64");
    } else if (arg == "--status") {
      velm::proto::RelayBindStatus::Value status{};
      if (!velm::proto::RelayBindStatus::Value_Parse(std::string(value), &status)) {
        return usage("not a RelayBindStatus name: " + std::string(value));
      }
      knobs.forced_status = status;
    } else if (arg == "--answer-delay-ms") {
      if (!parse_number(value, 0, 60'000, number)) return usage("the delay must be 0 to 60000");
      knobs.answer_delay = std::chrono::milliseconds(number);
    } else if (arg == "--drop-probability") {
      auto probability = velm::testing::parse_relay_drop_command("drop " + std::string(value));
      if (!probability) return usage("--drop-probability: " + probability.error());
      knobs.drop_probability = *probability;
    } else if (arg == "--drop-seed") {
      unsigned long long seed = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return usage("the drop seed must be a whole number");
      }
      options.drop_seed = seed;
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  if (lifetime_s < 0) return usage("--lifetime is required");
  options.lifetime = std::chrono::seconds(lifetime_s);

  asio::io_context context;
  auto relay = velm::testing::TestRelay::start(context.get_executor(), options);
  if (!relay) {
    std::cerr << "velm-test-relay: " << relay.error() << "\n";
    return 1;
  }
  (*relay)->configure([&](velm::testing::RelayKnobs& k) { k = knobs; });
  const auto& key = (*relay)->identity().public_key();
  std::cout << "key " << velm::net::to_hex(key) << "\n";
  if (auto shared = (*relay)->shared_address()) {
    std::cout << "shared " << velm::testing::endpoint_text(*shared) << "\n";
  }
  for (long n = 0; n < allocations; ++n) {
    std::string session_id(16, '\0');
    if (!velm::net::fill_random(
            std::span(reinterpret_cast<uint8_t*>(session_id.data()), session_id.size()))) {
      std::cerr << "velm-test-relay: the random generator failed\n";
      return 1;
    }
    auto allocation = (*relay)->issue_allocation((*relay)->identity(), session_id,
                                                 std::chrono::seconds(lifetime_s));
    if (!allocation) {
      std::cerr << "velm-test-relay: " << allocation.error() << "\n";
      return 1;
    }
    std::cout << "allocation " << velm::net::to_hex(allocation->SerializeAsString()) << "\n";
  }
  std::cout.flush();

  asio::steady_timer lifetime(context, std::chrono::seconds(lifetime_s));
  asio::signal_set signals(context, SIGINT, SIGTERM);
  lifetime.async_wait([&](std::error_code) { context.stop(); });
  signals.async_wait([&](std::error_code, int) { context.stop(); });
  CommandReader reader(context, **relay);
  if (commands && !reader.start()) {
    print_line(R"({"relay":"error","error":"stdin cannot be read as a pipe"})");
  }
  context.run();
  reader.stop();

  const velm::testing::RelayCounters counts = (*relay)->counters();
  std::cerr << "velm-test-relay: binds " << counts.binds << ", answers " << counts.answers
            << ", forwarded " << counts.forwarded << ", dropped " << counts.dropped << ", lost "
            << counts.lost << "\n";
  return 0;
}
