#include "velm/proto/input_acceptor.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/datagram_bytes.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/input_window.hpp"
#include "velm/proto/media_datagram.hpp"

namespace velm::proto {
namespace {

InputBatch batch_of(uint32_t first_sequence, size_t count) {
  InputBatch batch;
  batch.set_first_sequence(first_sequence);
  for (size_t i = 0; i < count; ++i) batch.add_events()->mutable_releaseall();
  return batch;
}

TEST(InputAcceptor, AppliesEachNumberOnce) {
  struct Case {
    const char* name;
    std::optional<uint32_t> highest;  // taken in before the batch; none for a fresh host
    uint32_t first;
    size_t count;
    size_t want_first_new;
    std::optional<uint32_t> want_ack;
  };
  const Case cases[] = {
      {"fresh host, empty batch: nothing to acknowledge", {}, 0, 0, 0, {}},
      {"fresh host takes the whole batch", {}, 1, 3, 0, 3},
      {"fresh host, batch starting anywhere", {}, 0xFFFFFFFE, 3, 0, 0},
      {"10..12 after 11 applies 12", 11, 10, 3, 2, 12},
      {"10..12 again after 12 applies nothing", 12, 10, 3, 3, 12},
      {"empty batch acknowledges the unchanged highest", 12, 0, 0, 0, 12},
      {"right after the highest", 12, 13, 2, 0, 14},
      {"gap after the highest (events lost for good)", 12, 20, 2, 0, 21},
      {"stale batch", 100, 50, 10, 10, 100},
      {"across the wrap, all new", 0xFFFFFFFD, 0xFFFFFFFE, 4, 0, 1},
      {"across the wrap, partly seen", 0xFFFFFFFF, 0xFFFFFFFE, 3, 2, 0},
      {"highest 0 is a real number: repeat of event 0", 0, 0, 1, 1, 0},
      {"highest 0, batch 2^32-1 .. 1", 0, 0xFFFFFFFF, 3, 2, 1},
      {"last event half the space ahead is not taken", 5, 5 + (1u << 31) - 10, 20, 20, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputAcceptor acceptor;
    if (c.highest) {
      const auto seeded = acceptor.accept(batch_of(*c.highest, 1));
      ASSERT_EQ(seeded.acknowledge, c.highest);
    }
    const auto verdict = acceptor.accept(batch_of(c.first, c.count));
    EXPECT_EQ(verdict.first_new, c.want_first_new);
    EXPECT_EQ(verdict.acknowledge, c.want_ack);
    EXPECT_EQ(acceptor.highest(), c.want_ack);
  }
}

// The viewer's window and the host's acceptor over a lossy, duplicating link, with numbers
// running through 2^32 - 1, 0 and 1: every event arrives exactly once and in order.
TEST(InputAcceptor, WindowAndAcceptorAgreeAcrossTheWrap) {
  InputWindow window(0xFFFFFFFB);
  InputAcceptor acceptor;
  InputBatch received;  // reused, as the host does
  std::vector<int32_t> applied;
  uint16_t counter = 0;

  auto send = [&](bool lose_datagram, bool lose_ack) {
    std::vector<uint8_t> datagram(kDefaultInputDatagramSize);
    const auto written = window.write_datagram(counter++, datagram);
    ASSERT_TRUE(written.has_value());
    if (lose_datagram) return;
    datagram.resize(*written);
    for (int copy = 0; copy < 2; ++copy) {  // every delivered datagram arrives twice
      ASSERT_TRUE(decode_input_datagram(datagram, received).has_value());
      const InputAcceptance verdict = acceptor.accept(received);
      for (int i = static_cast<int>(verdict.first_new); i < received.events_size(); ++i) {
        applied.push_back(received.events(i).pointermove().x());
      }
      if (!verdict.acknowledge || lose_ack) continue;
      std::vector<uint8_t> ack(kMediaHeaderSize + kInputAckSize);
      ASSERT_TRUE(write_datagram_header(0, DatagramKind::InputAck, ack).has_value());
      ASSERT_TRUE(write_input_ack(*verdict.acknowledge, std::span(ack).subspan(4)).has_value());
      const auto header = parse_datagram_header(ack);
      ASSERT_TRUE(header.has_value());
      window.acknowledge(*read_input_ack(header->payload));
    }
  };

  constexpr int kEvents = 12;
  for (int i = 0; i < kEvents; ++i) {
    InputEvent e;
    e.mutable_pointermove()->set_x(i);
    ASSERT_TRUE(window.push(e, kDefaultInputDatagramSize));
    send(/*lose_datagram=*/i % 3 == 1, /*lose_ack=*/i % 4 == 2);
  }
  // The periodic resend delivers whatever is still unacknowledged.
  for (int resend = 0; resend < 3 && !window.empty(); ++resend) send(false, false);

  std::vector<int32_t> want(kEvents);
  for (int i = 0; i < kEvents; ++i) want[i] = i;
  EXPECT_EQ(applied, want);
  EXPECT_TRUE(window.empty());
  EXPECT_EQ(acceptor.highest(), 0xFFFFFFFBu + kEvents - 1);  // 6, past the wrap
}

}  // namespace
}  // namespace velm::proto
