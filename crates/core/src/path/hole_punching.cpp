#include "velm/core/path/hole_punching.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "path/stop_signal.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/crypto/check_mac.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/proto/demux.hpp"

namespace velm::core {

namespace {

// Checks carry the first half of the request MAC.
constexpr std::size_t kRequestMacLength = 16;

// An IPv4-mapped IPv6 address as its IPv4 address, so that a dual-stack socket's view of a
// source compares equal to the IPv4 address a check was sent to.
UdpEndpoint plain_endpoint(const UdpEndpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return UdpEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()),
                       endpoint.port());
  }
  return endpoint;
}

// Whole microseconds from `start` to `now`; 0 when `now` is earlier, saturating at the u64
// maximum.
uint64_t elapsed_us(CheckClock::Instant start, CheckClock::Instant now) {
  if (now <= start) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  return us < 0 ? UINT64_MAX : static_cast<uint64_t>(us);
}

// The role as the one byte the MAC covers; a number outside a byte counts as 0, as the
// answering router reads it.
uint8_t role_byte(proto::PeerRole::Value role) {
  const auto number = static_cast<int32_t>(role);
  return static_cast<uint8_t>(number >= 0 && number <= 255 ? number : 0);
}

}  // namespace

std::vector<CheckScheduleEntry> build_check_schedule(std::span<const UdpEndpoint> peers) {
  std::vector<CheckScheduleEntry> entries;
  entries.reserve(peers.size() * kCheckOffsets.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto stagger = kCheckStagger * static_cast<int64_t>(i);
    for (const std::chrono::milliseconds offset : kCheckOffsets) {
      entries.push_back(CheckScheduleEntry{stagger + offset, peers[i]});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  // Sorted, so the first entry past the limit ends the schedule.
  const auto late = std::find_if(entries.begin(), entries.end(),
                                 [](const auto& e) { return e.offset > kLatestCheckOffset; });
  entries.erase(late, entries.end());
  return entries;
}

void SentChecks::record(const SentCheck& check) {
  std::lock_guard lock(mutex_);
  checks_.push_back(check);
}

bool SentChecks::matches(uint32_t transaction_id, uint64_t sent_us,
                         const UdpEndpoint& answered_from) const {
  const UdpEndpoint from = plain_endpoint(answered_from);
  std::lock_guard lock(mutex_);
  return std::any_of(checks_.begin(), checks_.end(), [&](const SentCheck& check) {
    return check.transaction_id == transaction_id && check.sent_us == sent_us &&
           EndpointEqual{}(plain_endpoint(check.destination), from);
  });
}

std::vector<SentCheck> SentChecks::snapshot() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

CheckClock CheckClock::steady() {
  return CheckClock{[] { return std::chrono::steady_clock::now(); }, net::sleep_until};
}

asio::awaitable<void> send_connectivity_checks(
    std::shared_ptr<DemuxSocket> socket, std::vector<uint8_t> session_id,
    std::vector<uint8_t> check_key, proto::PeerRole::Value role, std::vector<UdpEndpoint> peers,
    net::WatchReceiver<bool> stop, CheckTaskOptions options) {
  const CheckClock::Instant start = options.clock.now();
  const std::vector<CheckScheduleEntry> schedule = build_check_schedule(peers);
  const std::string padding(kCheckPaddingLength, '\0');
  std::array<uint8_t, proto::kTransportDatagramBufferSize> buffer{};

  for (const CheckScheduleEntry& entry : schedule) {
    if (detail::stop_has_fired(stop)) co_return;
    // An absolute moment: a slow send or a late wake-up does not shift later checks.
    const auto woke = co_await net::select(options.clock.sleep_until(start + entry.offset),
                                           detail::stop_fired(stop));
    if (woke.index() == 1) co_return;

    std::array<uint8_t, 4> id_bytes{};
    if (!net::fill_random(id_bytes)) co_return;
    const uint32_t transaction_id =
        static_cast<uint32_t>(id_bytes[0]) | static_cast<uint32_t>(id_bytes[1]) << 8 |
        static_cast<uint32_t>(id_bytes[2]) << 16 | static_cast<uint32_t>(id_bytes[3]) << 24;
    const CheckClock::Instant now = options.clock.now();
    const uint64_t sent_us = elapsed_us(start, now);
    const net::Digest mac =
        net::check_request_mac(check_key, session_id, role_byte(role), transaction_id, sent_us);

    proto::TransportPacket packet;
    proto::ConnectivityCheck& check = *packet.mutable_connectivitycheck();
    check.set_session_id(session_id.data(), session_id.size());
    check.set_sender_role(role);
    check.set_transaction_id(transaction_id);
    check.set_sent_us(sent_us);
    check.set_mac(mac.data(), kRequestMacLength);
    check.set_padding(padding);

    buffer.fill(0);
    const auto length = proto::encode_transport_datagram(packet, buffer);
    // Only an unusually long session ID makes a check too large: skip it like a failed send.
    if (!length) continue;

    if (options.sent)
      options.sent->record(SentCheck{transaction_id, entry.destination, sent_us, now});
    // A send error (unreachable network, a refused port) must not end the schedule.
    (void)co_await socket->send_datagram_to(std::span<const uint8_t>(buffer.data(), *length),
                                            entry.destination);
  }
}

}  // namespace velm::core
