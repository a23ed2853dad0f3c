// The test rendezvous service as a program: listens on 127.0.0.1, prints its server text and
// key, and ends after its lifetime or on SIGINT/SIGTERM. With --relay, brokered sessions get
// that relay with a token the service signs for its shared port; run velm-test-relay with
// --port and --trust-key set to the printed key to accept them.
//
//   velm-test-rendezvous [--port N] [--lifetime-s S] [--relay ADDRESS:PORT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include "velm/net/crypto/hex.hpp"
#include "velm/testing/nat_probe_responder.hpp"
#include "velm/testing/rendezvous_service.hpp"
#include "velm/testing/test_relay.hpp"

namespace {

bool parse_number(const char* text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > max) return false;
  out = value;
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: velm-test-rendezvous [--port N] [--lifetime-s S] [--relay ADDRESS:PORT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  unsigned long lifetime_s = 600;
  std::optional<velm::testing::UdpEndpoint> relay;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      if (!parse_number(argv[++i], 65535, port)) return usage();
    } else if (arg == "--lifetime-s") {
      if (!parse_number(argv[++i], 86'400, lifetime_s) || lifetime_s == 0) return usage();
    } else if (arg == "--relay") {
      relay = velm::testing::parse_udp_endpoint(argv[++i]);
      if (!relay) return usage();
    } else {
      return usage();
    }
  }

  asio::thread_pool pool(2);
  velm::testing::RendezvousServiceOptions options;
  options.bind.port(static_cast<unsigned short>(port));
  options.lifetime = std::chrono::seconds(lifetime_s);
  auto service = velm::testing::RendezvousService::start(pool.get_executor(), options);
  if (!service) {
    std::fprintf(stderr, "velm-test-rendezvous: %s\n", service.error().c_str());
    return 1;
  }
  if (relay) {
    // The service does not know the relay's own key, so the endpoint names none.
    velm::proto::RelayEndpoint endpoint = velm::testing::relay_endpoint(*relay, {});
    endpoint.clear_relay_key();
    (*service)->configure(
        [&](velm::testing::RendezvousKnobs& knobs) { knobs.session_relay = endpoint; });
  }
  const std::string key = velm::net::to_hex((*service)->public_key());
  std::printf("server %s\nkey %s\n", (*service)->server_text().c_str(), key.c_str());
  std::fflush(stdout);

  asio::signal_set signals(pool.get_executor(), SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& ec, int) {
    if (!ec) (*service)->stop();
  });
  while (!(*service)->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  signals.cancel();
  service->reset();
  pool.join();
  return 0;
}
