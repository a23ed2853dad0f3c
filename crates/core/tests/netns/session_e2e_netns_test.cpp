// Whole sessions between two cores: connect, both handshakes, the running session and its end,
// with what both users see and what the rendezvous service is told.
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns/two_core_fixture.hpp"
#include "velm/core/session/session_handle.hpp"

namespace velm::core::testing {
namespace {

using Kind = proto::SessionReportEvent;
using EndCode = proto::SessionEndCode;

const std::string kPermanent = "correct horse battery";

DeviceOptions protected_by(const std::string& password) {
  DeviceOptions options;
  options.permanent_password = password;
  return options;
}

bool is_sas(const std::string& text) {
  return std::regex_match(text, std::regex("[0-9]{3} [0-9]{3}"));
}

proto::ServerMessage operator_command(uint64_t command_id,
                                      const std::function<void(proto::OperatorCommand&)>& action) {
  proto::ServerMessage message;
  message.mutable_operatorcommand()->set_command_id(command_id);
  action(*message.mutable_operatorcommand());
  return message;
}

// The service's record of the answer to operator command `command_id`.
std::optional<proto::OperatorCommandResult> command_result(
    const velm::testing::RendezvousService& service, uint64_t command_id) {
  for (const auto& received : service.received()) {
    if (received.message.has_operatorcommandresult() &&
        received.message.operatorcommandresult().command_id() == command_id) {
      return received.message.operatorcommandresult();
    }
  }
  return std::nullopt;
}

bool same_permissions(const proto::Permissions& a, const proto::Permissions& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

TEST_F(TwoCores, PasswordAndApprovalSessionsRunOnBothEndsWithOneVerificationCode) {
  Device& controlled = start_device("controlled", protected_by(kPermanent));
  Device& controller = start_device("controller");

  enum class Way { OneTimePassword, PermanentPassword, Approval };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {
      {"one-time password", Way::OneTimePassword},
      {"permanent password", Way::PermanentPassword},
      {"owner's approval", Way::Approval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> otp_before = one_time_password_text(*controlled.core);
    ASSERT_TRUE(otp_before);
    std::optional<std::string> password;
    if (c.way == Way::OneTimePassword) password = *otp_before;
    if (c.way == Way::PermanentPassword) password = kPermanent;
    const bool by_password = password.has_value();

    auto connecting = connect_async(controller, controlled, password);
    if (c.way == Way::Approval) {
      auto request = controlled.events->wait_for<EngineEvent::IncomingRequest>();
      ASSERT_TRUE(request);
      EXPECT_EQ(request->controller_id, controller.id);
      EXPECT_EQ(request->controller_name, "controller");
      EXPECT_EQ(request->platform, proto::DevicePlatform::Linux);
      EXPECT_TRUE(request->requested.control());
      EXPECT_EQ(request->expires_in, 60s);
      EXPECT_TRUE(is_sas(request->sas)) << request->sas;
      auto awaiting = controller.events->wait_for<EngineEvent::AwaitingApproval>(
          [&](const EngineEvent::AwaitingApproval& e) {
            return e.session_id == request->session_id;
          });
      ASSERT_TRUE(awaiting);
      EXPECT_EQ(awaiting->sas, request->sas) << "the owner and the controller see one code";
      EXPECT_TRUE(
          answer_incoming_request(*controlled.core, request->session_id, true, std::nullopt));
    }
    auto result = result_of(connecting);
    ASSERT_TRUE(result) << result.error().debug();
    const SessionSnapshot handle = snapshot_session(**result);
    const SessionId id = handle.session_id;

    auto mine = started_event(controller, id);
    auto theirs = started_event(controlled, id);
    ASSERT_TRUE(mine && theirs);
    const SessionSnapshot& a = mine->snapshot;
    const SessionSnapshot& b = theirs->snapshot;
    EXPECT_EQ(a.sas, b.sas) << "both ends show the same verification code";
    EXPECT_TRUE(is_sas(a.sas)) << a.sas;
    EXPECT_EQ(handle.sas, a.sas);
    EXPECT_EQ(a.role, proto::PeerRole::Controller);
    EXPECT_EQ(b.role, proto::PeerRole::Controlled);
    EXPECT_EQ(a.peer_id, controlled.id);
    EXPECT_EQ(b.peer_id, controller.id);
    EXPECT_EQ(a.peer_name, "controlled");
    EXPECT_EQ(b.peer_name, "controller");
    EXPECT_EQ(a.peer_platform, proto::DevicePlatform::Linux);
    EXPECT_EQ(b.peer_platform, proto::DevicePlatform::Linux);
    EXPECT_EQ(a.by_password, by_password);
    EXPECT_EQ(b.by_password, by_password);
    // What the UI asks for lies within what a device grants by default.
    EXPECT_TRUE(same_permissions(a.permissions, ui_permissions()))
        << a.permissions.ShortDebugString();
    EXPECT_TRUE(same_permissions(b.permissions, a.permissions));
    // Both cores sit on 127.0.0.1, so the controlled side's address answers at once.
    EXPECT_EQ(a.path, proto::PathKind::DirectLan);
    EXPECT_EQ(b.path, proto::PathKind::DirectLan);
    EXPECT_TRUE(find_session(*controlled.core, id));

    EXPECT_EQ(end_all_sessions(*controller.core, EndCode::LocalDisconnect), 1u);
    EXPECT_EQ(end_code(controller, id), EndCode::LocalDisconnect);
    EXPECT_EQ(end_code(controlled, id), EndCode::RemoteDisconnect);

    ASSERT_TRUE(wait_for_ended_reports(id));
    const std::vector<Kind> expected = {Kind::PathChosen, Kind::Started, Kind::Ended};
    EXPECT_EQ(report_events(id, proto::PeerRole::Controller), expected);
    EXPECT_EQ(report_events(id, proto::PeerRole::Controlled), expected);

    if (c.way == Way::OneTimePassword) {
      // The used password opens nothing more: a new one is made and announced.
      auto renewed = controlled.events->wait_for<EngineEvent::OneTimePasswordChanged>(
          [&](const EngineEvent::OneTimePasswordChanged& e) { return e.text != *otp_before; });
      ASSERT_TRUE(renewed);
      EXPECT_EQ(one_time_password_text(*controlled.core), renewed->text);
    } else {
      EXPECT_EQ(one_time_password_text(*controlled.core), otp_before);
    }
  }
}

TEST_F(TwoCores, DeclinedApprovalStartsNoSession) {
  Device& controlled = start_device("controlled");
  Device& controller = start_device("controller");

  auto connecting = connect_async(controller, controlled, std::nullopt);
  auto request = controlled.events->wait_for<EngineEvent::IncomingRequest>();
  ASSERT_TRUE(request);
  EXPECT_TRUE(answer_incoming_request(*controlled.core, request->session_id, false, std::nullopt));
  auto result = result_of(connecting);
  ASSERT_FALSE(result);
  const auto* failed = result.error().get_if<OutgoingConnectError::AuthFailed>();
  ASSERT_TRUE(failed) << result.error().debug();
  EXPECT_EQ(failed->reason, proto::AuthFailureReason::RejectedByOwner);

  EXPECT_TRUE(controller.events->all<EngineEvent::SessionStarted>().empty());
  EXPECT_TRUE(controlled.events->all<EngineEvent::SessionStarted>().empty());
  EXPECT_FALSE(find_session(*controlled.core, request->session_id));
}

TEST_F(TwoCores, EveryWayToEndGivesEachSideItsEndCode) {
  Device& controlled = start_device("controlled", protected_by(kPermanent));
  Device& controller = start_device("controller");

  struct Sides {
    Device& controller;
    Device& controlled;
    SessionHandle& controller_handle;
    const SessionId& id;
  };
  uint64_t next_command = 1;
  struct Case {
    const char* name;
    std::function<void(Sides&)> end;
    EndCode::Value controller_code;
    EndCode::Value controlled_code;
  };
  const Case cases[] = {
      {"end_all_sessions on the controller",
       [](Sides& s) {
         EXPECT_EQ(end_all_sessions(*s.controller.core, EndCode::LocalDisconnect), 1u);
       },
       EndCode::LocalDisconnect, EndCode::RemoteDisconnect},
      {"end_all_sessions for the operator on the controlled side",
       [](Sides& s) {
         EXPECT_EQ(end_all_sessions(*s.controlled.core, EndCode::TerminatedByOperator), 1u);
       },
       EndCode::TerminatedByOperator, EndCode::TerminatedByOperator},
      {"local end request on the controlled side",
       [](Sides& s) {
         auto handle = find_session(*s.controlled.core, s.id);
         ASSERT_TRUE(handle);
         request_session_end(*handle, EndCode::LocalDisconnect);
       },
       EndCode::RemoteDisconnect, EndCode::LocalDisconnect},
      {"end request with a time-out on the controller",
       [](Sides& s) { request_session_end(s.controller_handle, EndCode::Timeout); },
       EndCode::Timeout, EndCode::Timeout},
      {"the controller's connection closed without a SessionEnd",
       [](Sides& s) { s.controller_handle.connection->close(0, ""); }, EndCode::LocalDisconnect,
       EndCode::RemoteDisconnect},
      {"the controller's connection closed with an internal error",
       [](Sides& s) { s.controller_handle.connection->close(3, ""); }, EndCode::LocalDisconnect,
       EndCode::InternalError},
      {"TerminateSession from the operator through the service",
       [&](Sides& s) {
         const uint64_t command = next_command++;
         ASSERT_TRUE(service->push(
             s.controlled.id, operator_command(command, [&](proto::OperatorCommand& c) {
               c.mutable_terminatesession()->set_session_id(std::string(s.id.begin(), s.id.end()));
             })));
         ASSERT_TRUE(service->wait_until(
             [&] { return command_result(*service, command).has_value(); }, 10s));
         const auto answer = command_result(*service, command);
         EXPECT_TRUE(answer->success());
         EXPECT_EQ(answer->detail(), "");
       },
       EndCode::TerminatedByOperator, EndCode::TerminatedByOperator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = connect(controller, controlled, kPermanent);
    ASSERT_TRUE(result) << result.error().debug();
    const SessionId id = snapshot_session(**result).session_id;
    ASSERT_TRUE(started_event(controlled, id));

    Sides sides{controller, controlled, **result, id};
    c.end(sides);
    EXPECT_EQ(end_code(controller, id), c.controller_code);
    EXPECT_EQ(end_code(controlled, id), c.controlled_code);
    EXPECT_TRUE(session_has_ended(**result));
    EXPECT_FALSE(find_session(*controller.core, id));
    EXPECT_FALSE(find_session(*controlled.core, id));

    ASSERT_TRUE(wait_for_ended_reports(id));
    for (const auto& report : reports_of(id)) {
      if (report.event != Kind::Ended) continue;
      EXPECT_EQ(report.end_reason,
                report.role == proto::PeerRole::Controller ? c.controller_code : c.controlled_code);
    }
  }
}

TEST_F(TwoCores, FiveWrongPasswordsLockTheControllerOut) {
  Device& controlled = start_device("controlled", protected_by(kPermanent));
  Device& controller = start_device("controller");

  for (uint32_t attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto result = connect(controller, controlled, "wrong " + std::to_string(attempt));
    ASSERT_FALSE(result);
    const auto* failed = result.error().get_if<OutgoingConnectError::AuthFailed>();
    ASSERT_TRUE(failed) << result.error().debug();
    EXPECT_EQ(failed->reason, proto::AuthFailureReason::WrongPassword);
    EXPECT_EQ(failed->attempts_remaining, 5 - attempt);
    if (attempt < 5) {
      EXPECT_EQ(failed->retry_after, 0ms);
    } else {
      // The fifth failure locks the key for a minute, counted from the failure.
      EXPECT_GT(failed->retry_after, 55s);
      EXPECT_LE(failed->retry_after, 60s);
    }
  }

  // Even the right password is refused now, with the time left.
  auto sixth = connect(controller, controlled, kPermanent);
  ASSERT_FALSE(sixth);
  const auto* locked = sixth.error().get_if<OutgoingConnectError::AuthFailed>();
  ASSERT_TRUE(locked) << sixth.error().debug();
  EXPECT_EQ(locked->reason, proto::AuthFailureReason::LockedOut);
  EXPECT_GT(locked->retry_after, 50s);
  EXPECT_LE(locked->retry_after, 60s);
  EXPECT_EQ(locked->attempts_remaining, 0u);

  EXPECT_TRUE(controller.events->all<EngineEvent::SessionStarted>().empty());
  EXPECT_TRUE(controlled.events->all<EngineEvent::SessionStarted>().empty());

  // Each refused attempt is reported by both sides as not started, with the end reason
  // AuthFailed.
  auto not_started = [&] {
    std::vector<proto::SessionReport> out;
    for (const auto& received : service->received()) {
      if (received.message.has_sessionreport() &&
          received.message.sessionreport().event() == static_cast<int32_t>(Kind::AuthFailed)) {
        out.push_back(received.message.sessionreport());
      }
    }
    return out;
  };
  ASSERT_TRUE(service->wait_until([&] { return not_started().size() >= 12; }, 10s));
  int by_role[3] = {0, 0, 0};
  for (const auto& report : not_started()) {
    EXPECT_EQ(report.end_reason(), EndCode::AuthFailed);
    if (report.role() == 1 || report.role() == 2) ++by_role[report.role()];
  }
  EXPECT_EQ(by_role[proto::PeerRole::Controller], 6);
  EXPECT_EQ(by_role[proto::PeerRole::Controlled], 6);
}

TEST_F(TwoCores, DeviceBlockedByTheServiceEndsItsSessions) {
  Device& controlled = start_device("controlled", protected_by(kPermanent));
  Device& controller = start_device("controller");
  auto result = connect(controller, controlled, kPermanent);
  ASSERT_TRUE(result) << result.error().debug();
  const SessionId id = snapshot_session(**result).session_id;
  ASSERT_TRUE(started_event(controlled, id));

  constexpr uint64_t kCommand = 77;
  ASSERT_TRUE(service->push(
      controlled.id,
      operator_command(kCommand, [](proto::OperatorCommand& c) { c.mutable_deviceblocked(); })));

  EXPECT_EQ(end_code(controlled, id), EndCode::TerminatedByOperator);
  EXPECT_EQ(end_code(controller, id), EndCode::TerminatedByOperator);
  EXPECT_TRUE(controlled.events->wait_for<EngineEvent::Status>([](const EngineEvent::Status& s) {
    return s.status.kind == RendezvousStatus::Kind::Blocked;
  }));
  ASSERT_TRUE(
      service->wait_until([&] { return command_result(*service, kCommand).has_value(); }, 10s));
  const auto answer = command_result(*service, kCommand);
  EXPECT_TRUE(answer->success());
  EXPECT_EQ(answer->detail(), "1 sessions ended");
  // A blocked device leaves the service and stays away.
  EXPECT_TRUE(service->wait_until([&] { return !service->online(controlled.id); }, 10s));
  EXPECT_FALSE(registered_device_id(*controlled.core));
  EXPECT_TRUE(service->online(controller.id));
}

}  // namespace
}  // namespace velm::core::testing
