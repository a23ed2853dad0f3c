#include "to_bridge_session.hpp"

#include <string>

#include "bridge_texts.hpp"
#include "velm/bridge/strict_decode.hpp"

namespace velm::bridge {

wire::BridgePermissions to_bridge_permissions(const velm::proto::Permissions& permissions) {
  wire::BridgePermissions out;
  out.set_view(permissions.view());
  out.set_control(permissions.control());
  out.set_clipboard(permissions.clipboard());
  out.set_files(permissions.files());
  out.set_audio(permissions.audio());
  out.set_restart(permissions.restart());
  out.set_chat(permissions.chat());
  return out;
}

wire::BridgeSession to_bridge_session(const velm::core::SessionSnapshot& snapshot) {
  wire::BridgeSession out;
  out.set_session_id(velm::core::session_id_hex(snapshot.session_id));
  out.set_role(std::string(role_text(snapshot.role)));
  out.set_peer_id(std::to_string(snapshot.peer_id));
  // The peer chose its name; it must still cross as valid UTF-8.
  out.set_peer_name(to_valid_utf8(snapshot.peer_name));
  out.set_platform(std::string(platform_text(snapshot.peer_platform)));
  *out.mutable_permissions() = to_bridge_permissions(snapshot.permissions);
  out.set_path(std::string(path_text(snapshot.path)));
  out.set_sas(to_valid_utf8(snapshot.sas));
  out.set_via_password(snapshot.by_password);
  return out;
}

}  // namespace velm::bridge
