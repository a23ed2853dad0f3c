// velm-udp-forwarder: passes datagrams from its address to a target and the answers back,
// with delay and loss on purpose, until its lifetime ends or it is told to stop.
//
// usage: velm-udp-forwarder --lifetime SECONDS --listen ADDRESS:PORT --target ADDRESS:PORT
//                           [--delay-ms N] [--drop P] [--drop-first N] [--open-after-ms N]
//                           [--seed N]
//
// Prints "listening ADDRESS:PORT" once bound and "seed N", and the counts on stderr when it
// ends. Exits 0 after the lifetime or SIGINT/SIGTERM, 2 on bad arguments, 1 when a socket
// cannot be bound.
#include <charconv>
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "velm/testing/nat_probe_responder.hpp"
#include "velm/testing/udp_forwarder.hpp"

namespace {

int usage(std::string_view why) {
  std::cerr << "velm-udp-forwarder: " << why
            << "\nusage: velm-udp-forwarder --lifetime SECONDS --listen ADDRESS:PORT --target "
               "ADDRESS:PORT [--delay-ms N] [--drop P] [--drop-first N] [--open-after-ms N] "
               "[--seed N]\n";
  return 2;
}

template <class T>
bool parse_number(std::string_view text, T min, T max, T& out) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using velm::testing::parse_udp_endpoint;
  velm::testing::ForwarderOptions options;
  velm::testing::ForwarderKnobs knobs;
  long lifetime_s = -1;
  long open_after_ms = 0;
  std::optional<velm::testing::UdpEndpoint> listen;
  std::optional<velm::testing::UdpEndpoint> target;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string_view arg = args[i];
    if (i + 1 == args.size()) return usage(std::string(arg) + " needs a value");
    const std::string_view value = args[i + 1];
    long number = 0;
    if (arg == "--lifetime") {
      if (!parse_number(value, 1L, 3600L, lifetime_s))
        return usage("the lifetime must be 1 to 3600");
    } else if (arg == "--listen" || arg == "--target") {
      auto parsed = parse_udp_endpoint(value);
      if (!parsed) return usage("not an address:port: " + std::string(value));
      (arg == "--listen" ? listen : target) = parsed;
    } else if (arg == "--delay-ms") {
      if (!parse_number(value, 0L, 60'000L, number)) return usage("the delay must be 0 to 60000");
      knobs.delay = std::chrono::milliseconds(number);
    } else if (arg == "--drop") {
      double p = 0;
      if (!parse_number(value, 0.0, 1.0, p)) return usage("the drop probability must be 0 to 1");
      knobs.drop_probability = p;
    } else if (arg == "--drop-first") {
      if (!parse_number(value, uint64_t{0}, uint64_t{1'000'000}, knobs.drop_first)) {
        return usage("--drop-first takes 0 to 1000000");
      }
    } else if (arg == "--open-after-ms") {
      if (!parse_number(value, 0L, 3'600'000L, open_after_ms)) {
        return usage("--open-after-ms takes 0 to 3600000");
      }
    } else if (arg == "--seed") {
      if (!parse_number(value, uint64_t{0}, ~uint64_t{0}, options.seed)) {
        return usage("the seed must be an unsigned number");
      }
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  if (lifetime_s < 0) return usage("--lifetime is required");
  if (!listen || !target) return usage("--listen and --target are required");
  options.listen = *listen;
  options.target = *target;
  options.lifetime = std::chrono::seconds(lifetime_s);
  knobs.closed_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(open_after_ms);

  asio::io_context context;
  auto forwarder = velm::testing::UdpForwarder::start(context.get_executor(), options, knobs);
  if (!forwarder) {
    std::cerr << "velm-udp-forwarder: bind: " << forwarder.error().message() << "\n";
    return 1;
  }
  std::cout << "listening " << velm::testing::endpoint_text((*forwarder)->address()) << "\nseed "
            << options.seed << std::endl;

  asio::steady_timer lifetime(context, std::chrono::seconds(lifetime_s));
  asio::signal_set signals(context, SIGINT, SIGTERM);
  lifetime.async_wait([&](std::error_code) { context.stop(); });
  signals.async_wait([&](std::error_code, int) { context.stop(); });
  context.run();

  const velm::testing::ForwarderCounters counts = (*forwarder)->counters();
  std::cerr << "velm-udp-forwarder: to target " << counts.to_target << ", to client "
            << counts.to_client << ", dropped " << counts.dropped << "\n";
  return 0;
}
