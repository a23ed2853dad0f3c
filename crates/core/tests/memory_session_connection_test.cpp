// The in-memory connection pair behaves as the session code expects of a QUIC connection:
// streams reach the peer with their first byte, both ends export the same bytes per label,
// and a close is seen by both ends with the closer's code. Checks run outside the coroutines
// (GCC 12 cannot compile gtest's comparison macros inside them).
#include "support/memory_session_connection.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "velm/net/async/select.hpp"

namespace velm::core::testing {
namespace {

using namespace std::chrono_literals;

class MemoryConnection : public ::testing::Test {
 protected:
  ~MemoryConnection() override {
    pool.stop();
    pool.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto future = asio::co_spawn(pool, wrapped(std::move(task)), asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return std::move(*future.get());
  }

  asio::thread_pool pool{2};
  MemoryConnectionPair pair = make_memory_connection_pair(
      pool.get_executor(),
      {net::UdpEndpoint(asio::ip::make_address_v4("127.0.0.2"), 1001), net::PublicKey{1}},
      {net::UdpEndpoint(asio::ip::make_address_v4("127.0.0.3"), 1002), std::nullopt});
};

asio::awaitable<std::vector<net::Key32>> exports(SessionConnection& a, SessionConnection& b) {
  std::vector<net::Key32> out;
  static constexpr std::string_view kLabels[] = {"first label", "second label"};
  SessionConnection* const ends[] = {&a, &b};
  for (SessionConnection* end : ends) {
    for (std::string_view label : kLabels) {
      auto exported = co_await end->export_tls_binding(label);
      if (exported) out.push_back(*exported);
    }
  }
  co_return out;
}

TEST_F(MemoryConnection, BothEndsExportTheSameBytesPerLabel) {
  const auto exported = run(exports(*pair.first, *pair.second));
  ASSERT_EQ(exported.size(), 4u);
  EXPECT_EQ(exported[0], exported[2]);
  EXPECT_EQ(exported[1], exported[3]);
  EXPECT_NE(exported[0], exported[1]);

  // Another pair exports other bytes.
  auto other = make_memory_connection_pair(pool.get_executor());
  EXPECT_NE(run(exports(*other.first, *other.second))[0], exported[0]);

  pair.second->fail_exporter();
  EXPECT_TRUE(run(exports(*pair.first, *pair.second)).empty());
}

TEST_F(MemoryConnection, EachEndSeesThePeersAddressAndKey) {
  EXPECT_EQ(pair.first->remote_address().address().to_string(), "127.0.0.3");
  EXPECT_EQ(pair.second->remote_address().address().to_string(), "127.0.0.2");
  EXPECT_EQ(pair.second->peer_identity_key(), net::PublicKey{1});
  EXPECT_FALSE(pair.first->peer_identity_key().has_value());
}

// Opens a stream on `from` without writing, waits, then writes one byte; reports how many
// streams `to` could see before and after the write, and the byte `to` read.
struct Announcement {
  size_t before = 0;
  size_t after = 0;
  std::optional<uint8_t> byte;
};

asio::awaitable<Announcement> open_and_write(SessionConnection& from, MemorySessionConnection& to) {
  Announcement seen;
  auto opened = co_await from.open_stream();
  if (!opened) co_return seen;
  seen.before = to.streams_waiting();
  const uint8_t one[] = {0x2a};
  (void)co_await opened->send->write_some(one);
  seen.after = to.streams_waiting();
  auto accepted = co_await to.accept_stream();
  if (!accepted) co_return seen;
  uint8_t byte = 0;
  auto read = co_await accepted->receive->read_some(std::span<uint8_t>(&byte, 1));
  if (read && *read == 1) seen.byte = byte;
  co_return seen;
}

TEST_F(MemoryConnection, StreamReachesThePeerWithItsFirstByte) {
  const Announcement seen = run(open_and_write(*pair.first, *pair.second));
  EXPECT_EQ(seen.before, 0u);
  EXPECT_EQ(seen.after, 1u);
  EXPECT_EQ(seen.byte, 0x2a);
}

struct AfterClose {
  net::ConnectionError closer_sees;
  net::ConnectionError peer_sees;
  bool peer_accept_failed = false;
  bool read_failed = false;
  bool open_failed = false;
};

asio::awaitable<AfterClose> close_while_waiting(MemorySessionConnection& closer,
                                                MemorySessionConnection& peer) {
  auto stream = co_await closer.open_stream();
  const uint8_t one[] = {1};
  (void)co_await stream->send->write_some(one);
  auto accepted = co_await peer.accept_stream();
  uint8_t buffer[4];
  (void)co_await accepted->receive->read_some(buffer);

  closer.close(42, "done here");
  net::ConnectionError closer_sees = co_await closer.closed();
  net::ConnectionError peer_sees = co_await peer.closed();
  AfterClose after{std::move(closer_sees), std::move(peer_sees)};
  after.peer_accept_failed = !(co_await peer.accept_stream());
  after.read_failed = !(co_await accepted->receive->read_some(buffer));
  after.open_failed = !(co_await peer.open_stream());
  co_return after;
}

TEST_F(MemoryConnection, CloseIsSeenByBothEndsWithTheCode) {
  EXPECT_FALSE(pair.first->close_reason().has_value());
  const AfterClose after = run(close_while_waiting(*pair.first, *pair.second));
  EXPECT_EQ(after.closer_sees.kind(), net::ConnectionError::Kind::LocallyClosed);
  EXPECT_EQ(after.peer_sees.kind(), net::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(after.peer_sees.code(), 42u);
  EXPECT_EQ(after.peer_sees.reason(), "done here");
  EXPECT_EQ(pair.second->close_reason(), after.peer_sees);
  EXPECT_TRUE(after.peer_accept_failed);
  EXPECT_TRUE(after.read_failed);
  EXPECT_TRUE(after.open_failed);

  // A second close changes nothing.
  pair.second->close(7, "late");
  EXPECT_EQ(pair.second->close_reason()->code(), 42u);
}

TEST_F(MemoryConnection, DroppingAnEndClosesWithCodeZero) {
  auto second = pair.second;
  pair.first.reset();
  pair.second.reset();
  ASSERT_TRUE(second->close_reason().has_value());
  EXPECT_EQ(second->close_reason()->kind(), net::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(second->close_reason()->code(), 0u);
}

}  // namespace
}  // namespace velm::core::testing
