// velm-nat-probe-responder: answers NatProbes on the given addresses until its lifetime ends
// or it is told to stop.
//
// usage: velm-nat-probe-responder --lifetime SECONDS [--token TOKEN] ADDRESS:PORT...
//
// Prints "listening ADDRESS:PORT" for every bound address once all are bound, and the counts
// when it ends. Exits 0 after the lifetime or SIGINT/SIGTERM, 2 on bad arguments, 1 when an
// address cannot be bound.
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "velm/testing/nat_probe_responder.hpp"

namespace {

int usage(std::string_view why) {
  std::cerr << "velm-nat-probe-responder: " << why
            << "\nusage: velm-nat-probe-responder --lifetime SECONDS [--token TOKEN] "
               "ADDRESS:PORT...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using velm::testing::NatProbeResponder;
  NatProbeResponder::Options options;
  long lifetime_s = -1;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--lifetime" || args[i] == "--token") {
      if (i + 1 == args.size()) return usage(std::string(args[i]) + " needs a value");
      const std::string_view value = args[++i];
      if (args[i - 1] == "--token") {
        options.token = std::string(value);
        continue;
      }
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), lifetime_s);
      if (ec != std::errc() || end != value.data() + value.size() || lifetime_s <= 0 ||
          lifetime_s > 3600) {
        return usage("the lifetime must be 1 to 3600 seconds");
      }
      continue;
    }
    const auto address = velm::testing::parse_udp_endpoint(args[i]);
    if (!address) return usage("not an address:port: " + std::string(args[i]));
    options.listen.push_back(*address);
  }
  if (lifetime_s < 0) return usage("--lifetime is required");
  if (options.listen.empty()) return usage("no address to listen on");

  asio::io_context context;
  auto responder = NatProbeResponder::start(context.get_executor(), options);
  if (!responder) {
    std::cerr << "velm-nat-probe-responder: bind: " << responder.error().message() << "\n";
    return 1;
  }
  for (const auto& local : (*responder)->local_endpoints()) {
    std::cout << "listening " << velm::testing::endpoint_text(local) << "\n";
  }
  std::cout.flush();

  asio::steady_timer lifetime(context, std::chrono::seconds(lifetime_s));
  asio::signal_set signals(context, SIGINT, SIGTERM);
  lifetime.async_wait([&](std::error_code) { context.stop(); });
  signals.async_wait([&](std::error_code, int) { context.stop(); });
  context.run();

  std::cerr << "velm-nat-probe-responder: answered " << (*responder)->answered() << ", ignored "
            << (*responder)->ignored() << "\n";
  return 0;
}
