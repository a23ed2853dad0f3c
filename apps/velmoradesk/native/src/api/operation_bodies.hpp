// The registration point of the operation bodies: one slot per operation of bridge_ops.def,
// typed by its way of calling and failure form. Dispatch decodes the arguments, reads the
// process-wide core slot and calls the body with the core; bodies never read the slot.
//
//   Sync   Outcome (Core&, Args)                  on the caller's thread
//   Async  void (Core&, Args, Completion)         answer through the completion, from any
//                                                  thread; steps that must happen before the
//                                                  call returns run in the body itself
//   Pool   Outcome (Args)                          on a bridge worker thread
//   start  Outcome (CoreSlot&, Args, EventSink)    on a bridge worker thread
//
// Before the core has started, dispatch answers the operations that need it itself (the
// neutral value, or "the core has not been started"), so bodies always get a running core.
// An empty slot answers with a fault report.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core_slot.hpp"
#include "event_stream.hpp"
#include "velm/base/expected.hpp"
#include "velm/bridge/operations.hpp"

namespace velm::bridge {

// What a body gives back, by failure form: the result itself (None, Never), the result or an
// error text (ErrorText), the result or a typed connect failure (ConnectError).
template <class Result, Failure failure>
struct OutcomeFor {
  using type = Result;
};
template <class Result>
struct OutcomeFor<Result, Failure::ErrorText> {
  using type = velm::expected<Result, std::string>;
};
template <class Result>
struct OutcomeFor<Result, Failure::ConnectError> {
  using type = velm::expected<Result, wire::BridgeConnectError>;
};

template <Op op>
using Args = typename OpTypes<op>::Args;
template <Op op>
using Result = typename OpTypes<op>::Result;
template <Op op>
using Outcome = typename OutcomeFor<Result<op>, kOps[static_cast<uint32_t>(op)].failure>::type;

// Encodes the Reply of a finished operation.
template <Op op>
std::string encode_outcome(const Outcome<op>& outcome);

// Encodes a fault report as a Reply.
std::string encode_fault(std::string_view message);

// The one answer of an asynchronous operation. Calling it delivers the reply (on a library
// thread, whatever thread calls it); a second call is ignored. A completion dropped without
// an answer delivers a fault report, so a reply always comes. Thread-safe.
template <Op op>
class Completion {
 public:
  using Deliver = std::function<void(std::string reply)>;

  explicit Completion(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

  void operator()(const Outcome<op>& outcome) const {
    std::string reply;
    try {
      reply = encode_outcome<op>(outcome);
    } catch (...) {
      reply = encode_fault("internal fault: the answer could not be encoded");
    }
    state_->send(std::move(reply));
  }

  // Answers with the bridge's fault report instead of a result.
  void fault(std::string_view message) const { state_->send(encode_fault(message)); }

 private:
  struct State {
    explicit State(Deliver d) : deliver(std::move(d)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      try {
        send(encode_fault(std::string(kOps[static_cast<uint32_t>(op)].name) +
                          " ended without an answer"));
      } catch (...) {
      }
    }
    void send(std::string reply) {
      std::function<void(std::string)> once;
      {
        std::lock_guard guard(lock);
        if (!deliver) return;
        once = std::move(deliver);
        deliver = nullptr;
      }
      once(std::move(reply));
    }
    std::mutex lock;
    Deliver deliver;  // guarded by lock; empty once the answer went out
  };
  std::shared_ptr<State> state_;
};

template <Op op, Way way = kOps[static_cast<uint32_t>(op)].way>
struct BodyFor;
template <Op op>
struct BodyFor<op, Way::Sync> {
  using type = std::function<Outcome<op>(Core&, Args<op>)>;
};
template <Op op>
struct BodyFor<op, Way::Async> {
  using type = std::function<void(Core&, Args<op>, Completion<op>)>;
};
template <Op op>
struct BodyFor<op, Way::Pool> {
  using type = std::conditional_t<op == Op::start,
                                  std::function<Outcome<op>(CoreSlot&, Args<op>, EventSink)>,
                                  std::function<Outcome<op>(Args<op>)>>;
};

template <Op op>
using Body = typename BodyFor<op>::type;

// Every operation's body; an empty member is an operation this library does not serve.
struct OperationBodies {
#define VELM_BRIDGE_OP(name, Message, way, failure) Body<Op::name> name;
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP
};

// The member of `bodies` that holds operation `op`'s body.
template <Op op>
const Body<op>& body_of(const OperationBodies& bodies);
#define VELM_BRIDGE_OP(name, Message, way, failure)                               \
  template <>                                                                     \
  inline const Body<Op::name>& body_of<Op::name>(const OperationBodies& bodies) { \
    return bodies.name;                                                           \
  }
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP

// The bodies that need no core: init_app and default_permissions.
OperationBodies coreless_bodies();

// The library's bodies: coreless_bodies() with the core side's bodies plugged in. Defined by
// the core side of the library (src/core/operation_bodies.cpp).
OperationBodies bridge_operation_bodies();

}  // namespace velm::bridge
