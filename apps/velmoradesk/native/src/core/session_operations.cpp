#include "session_operations.hpp"

#include <limits>
#include <utility>

#include "bridge_texts.hpp"
#include "to_bridge_session.hpp"
#include "wipe_text.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/one_time_password.hpp"
#include "velm/core/state/permanent_password.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/proto/device_id.hpp"
#include "velm/proto/quoted_text.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::bridge {
namespace {

std::shared_ptr<velm::core::SessionHandle> session_of(velm::core::CoreShared& core,
                                                      std::string_view text) {
  auto id = parse_session_id(text);
  if (!id) return nullptr;
  return velm::core::find_session(core, *id);
}

velm::proto::QualityPreference::Value quality_preference(std::string_view mode) {
  switch (quality_mode(mode)) {
    case QualityMode::BestQuality:
      return velm::proto::QualityPreference::BestQuality;
    case QualityMode::BestSpeed:
      return velm::proto::QualityPreference::BestSpeed;
    case QualityMode::Auto:
      break;
  }
  return velm::proto::QualityPreference::Auto;
}


}  // namespace

velm::proto::Permissions core_permissions(const wire::BridgePermissions& p) {
  velm::proto::Permissions out;
  out.set_view(p.view());
  out.set_control(p.control());
  out.set_clipboard(p.clipboard());
  out.set_files(p.files());
  out.set_audio(p.audio());
  out.set_restart(p.restart());
  out.set_chat(p.chat());
  return out;
}

bool respond(velm::core::CoreShared& core, const wire::RespondArgs& args) {
  auto id = parse_session_id(args.session_id());
  if (!id) return false;
  std::optional<velm::proto::Permissions> granted;
  if (args.has_granted()) {
    granted = core_permissions(args.granted());
    granted->set_view(true);
  }
  return velm::core::answer_incoming_request(core, *id, args.accept(), std::move(granted));
}

void end_session(velm::core::CoreShared& core, std::string_view session_id) {
  if (auto session = session_of(core, session_id)) {
    velm::core::request_session_end(*session, velm::proto::SessionEndCode::LocalDisconnect);
  }
}

bool set_quality(velm::core::CoreShared& core, std::string_view session_id, std::string_view mode) {
  auto session = session_of(core, session_id);
  if (!session) return false;
  velm::proto::SetQuality quality;
  quality.set_mode(quality_preference(mode));
  return velm::core::queue_control_message(*session,
                                           velm::proto::make_control_message(std::move(quality)));
}

wire::SessionsResult sessions(const velm::core::CoreShared& core) {
  wire::SessionsResult out;
  for (const auto& session : velm::core::list_sessions(core)) {
    *out.add_sessions() = to_bridge_session(velm::core::snapshot_session(*session));
  }
  return out;
}

std::string device_id(const velm::core::CoreShared& core) {
  auto id = velm::core::checked_device_id(core);
  return id ? std::to_string(*id) : std::string();
}

std::string one_time_password(const velm::core::CoreShared& core) {
  return velm::core::one_time_password_text(core).value_or(std::string());
}

velm::expected<uint64_t, velm::net::CryptoError> random_query_id() {
  return velm::net::random_range(1, std::numeric_limits<uint64_t>::max());
}

std::vector<uint64_t> readable_device_ids(
    const google::protobuf::RepeatedPtrField<std::string>& texts) {
  std::vector<uint64_t> ids;
  for (const auto& text : texts) {
    if (auto id = velm::proto::parse_device_id(text)) ids.push_back(id->value());
  }
  return ids;
}

asio::awaitable<Outcome<Op::presence>> presence(std::shared_ptr<velm::core::CoreShared> core,
                                                std::vector<uint64_t> ids, QueryIdSource draw,
                                                std::chrono::milliseconds wait) {
  if (!velm::core::registered_device_id(*core)) {
    co_return velm::unexpected(std::string("NotRegistered"));
  }
  auto query_id = draw();
  if (!query_id) {
    co_return velm::unexpected("Failed(" + velm::proto::quoted_debug_text(query_id.error().message()) +
                               ")");
  }
  auto [sender, receiver] =
      velm::net::make_oneshot<std::vector<velm::proto::DevicePresence>>(core->executor);
  // Removes this query's waiter however the wait ends (a later query under the same
  // identifier keeps its own).
  auto waiter = core->presence_waiters.insert(*query_id, std::move(sender));

  velm::proto::ClientMessage message;
  auto& query = *message.mutable_presencequery();
  query.set_query_id(*query_id);
  for (std::size_t i = 0; i < ids.size() && i < kPresenceMaxIds; ++i) query.add_device_ids(ids[i]);
  velm::core::queue_client_message(*core, std::move(message));

  auto answer = co_await velm::net::with_timeout(receiver.receive(), wait);
  if (!answer || !*answer) co_return velm::unexpected(std::string("Timeout"));

  wire::PresenceResult out;
  for (const auto& device : **answer) {
    const int state = device.state();
    if (state == velm::proto::PresenceState::Online ||
        state == velm::proto::PresenceState::InSession) {
      out.add_online(std::to_string(device.device_id()));
    }
  }
  co_return out;
}

asio::awaitable<Outcome<Op::rotate_one_time_password>> rotate_one_time_password(
    std::shared_ptr<velm::core::CoreShared> core) {
  auto renewed = co_await velm::core::renew_one_time_password(std::move(core));
  if (!renewed) co_return velm::unexpected(std::move(renewed.error().text));
  wire::RotateOneTimePasswordResult out;
  out.set_password(std::move(*renewed));
  co_return out;
}

asio::awaitable<Outcome<Op::set_permanent_password>> set_permanent_password(
    std::shared_ptr<velm::core::CoreShared> core, std::optional<std::string> password) {
  std::optional<std::string> handed;
  if (password) handed.emplace(*password);
  if (password) wipe_text(*password);
  auto set = co_await velm::core::set_permanent_password(std::move(core), std::move(handed));
  if (!set) co_return velm::unexpected(std::move(set.error().text));
  co_return wire::SetPermanentPasswordResult{};
}

}  // namespace velm::bridge
