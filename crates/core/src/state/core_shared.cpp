#include "velm/core/state/core_shared.hpp"

#include <utility>

#include "velm/net/async/task.hpp"
#include "velm/proto/device_id.hpp"

namespace velm::core {

proto::Permissions default_allowed_permissions() {
  proto::Permissions permissions;
  permissions.set_view(true);
  permissions.set_control(true);
  permissions.set_clipboard(true);
  permissions.set_files(true);
  permissions.set_audio(true);
  permissions.set_restart(false);
  permissions.set_chat(true);
  return permissions;
}

CoreShared::CoreShared(CoreConfig config_, CoreTimings timings_, std::filesystem::path state_dir_,
                       asio::any_io_executor executor_, asio::any_io_executor blocking_,
                       net::UnboundedSender<EngineEvent> events_,
                       net::UnboundedSender<proto::ClientMessage> outbox_)
    : config(std::move(config_)),
      timings(std::move(timings_)),
      state_dir(std::move(state_dir_)),
      executor(std::move(executor_)),
      blocking(std::move(blocking_)),
      events(std::move(events_)),
      outbox(std::move(outbox_)),
      registration(std::make_shared<RegistrationWatch>(
          net::make_watch<std::optional<Registration>>(executor, std::nullopt).first)),
      stop_flag(
          std::make_shared<net::WatchSender<bool>>(net::make_watch<bool>(executor, false).first)),
      nat_mapping(std::make_shared<NatMappingSlot>()) {}

CoreWithChannels make_test_core_shared(const asio::any_io_executor& executor,
                                       const asio::any_io_executor& blocking, CoreConfig config,
                                       CoreTimings timings) {
  auto [events_tx, events_rx] = net::make_unbounded_channel<EngineEvent>(executor);
  auto [outbox_tx, outbox_rx] = net::make_unbounded_channel<proto::ClientMessage>(executor);
  auto state_dir = config.data_dir;
  auto shared =
      std::make_shared<CoreShared>(std::move(config), std::move(timings), std::move(state_dir),
                                   executor, blocking, std::move(events_tx), std::move(outbox_tx));
  return {std::move(shared), std::move(events_rx), std::move(outbox_rx)};
}

void emit_event(const CoreShared& core, EngineEvent event) {
  // Sender::send is thread-safe; a copy keeps this usable through a const handle.
  auto events = core.events;
  events.send(std::move(event));
}

net::DeferredWake queue_event(const CoreShared& core, EngineEvent event) {
  auto events = core.events;
  return events.send_deferred(std::move(event));
}

void queue_client_message(const CoreShared& core, proto::ClientMessage message) {
  auto outbox = core.outbox;
  outbox.send(std::move(message));
}

std::optional<uint64_t> registered_device_id(const CoreShared& core) {
  const auto registration = core.registration->borrow();
  if (!registration) return std::nullopt;
  return registration->device_id;
}

std::optional<uint64_t> checked_device_id(const CoreShared& core) {
  const auto id = registered_device_id(core);
  if (!id) return std::nullopt;
  const auto checked = proto::check_device_id(*id);
  if (!checked) return std::nullopt;
  return checked->value();
}

std::optional<std::string> one_time_password_text(const CoreShared& core) {
  auto credentials = core.credentials.lock();
  if (!credentials->one_time) return std::nullopt;
  return credentials->one_time->text;
}

bool has_permanent_credential(const CoreShared& core) {
  return core.credentials.lock()->permanent.has_value();
}

bool answer_incoming_request(CoreShared& core, std::span<const uint8_t> session_id, bool accept,
                             std::optional<proto::Permissions> granted) {
  const auto id = session_id_from_bytes(session_id);
  if (!id) return false;
  auto sender = core.pending_approvals.take(*id);
  if (!sender) return false;
  // The one-shot send never waits; false when the handshake's receiver has gone.
  return sender->send(ApprovalAnswer{accept, std::move(granted)});
}

proto::NatMapping::Value current_nat_mapping(const CoreShared& core) {
  return core.nat_mapping->load();
}

proto::DeviceInfo clone_device_info(const proto::DeviceInfo& info) { return info; }

proto::Permissions merge_permissions(const proto::Permissions& a, const proto::Permissions& b) {
  proto::Permissions merged;
  merged.set_view(true);
  merged.set_control(a.control() && b.control());
  merged.set_clipboard(a.clipboard() && b.clipboard());
  merged.set_files(a.files() && b.files());
  merged.set_audio(a.audio() && b.audio());
  merged.set_restart(a.restart() && b.restart());
  merged.set_chat(a.chat() && b.chat());
  return merged;
}

}  // namespace velm::core
