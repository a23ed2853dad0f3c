#include "dispatch.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "velm/bridge/strict_decode.hpp"

namespace velm::bridge {
namespace {

template <Op op>
constexpr OpInfo info() {
  return kOps[static_cast<uint32_t>(op)];
}

// The text of the exception in flight, for a fault report.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

std::string fault_text(std::string_view op, std::string_view what) {
  return "internal fault in " + std::string(op) + ": " + std::string(what);
}

std::string fault_in(std::string_view op, std::string_view what) {
  return encode_fault(fault_text(op, what));
}

std::string not_served(std::string_view op) {
  return encode_fault(std::string(op) + " is not available in this library");
}

// The answer of an operation that needs the core when there is none.
template <Op op>
Outcome<op> before_start() {
  constexpr Failure failure = info<op>().failure;
  if constexpr (failure == Failure::ErrorText) {
    return velm::unexpected(std::string(kCoreNotStarted));
  } else if constexpr (failure == Failure::ConnectError) {
    wire::BridgeConnectError error;
    error.mutable_failed()->set_message(std::string(kCoreNotStarted));
    return velm::unexpected(std::move(error));
  } else {
    return Result<op>{};
  }
}

template <Op op>
velm::expected<Args<op>, std::string> decode_args(std::span<const uint8_t> args) {
  auto decoded = decode_strict<Args<op>>(args);
  if (!decoded) {
    return velm::unexpected("bad arguments for " + std::string(info<op>().name) + ": " +
                            decoded.error());
  }
  return decoded;
}

}  // namespace

std::string encode_fault(std::string_view message) {
  wire::Reply reply;
  reply.mutable_fault()->set_message(to_valid_utf8(message));
  return encode(reply);
}

template <Op op>
std::string encode_outcome(const Outcome<op>& outcome) {
  wire::Reply reply;
  constexpr Failure failure = info<op>().failure;
  if constexpr (failure == Failure::None || failure == Failure::Never) {
    reply.set_value(encode(outcome));
  } else {
    if (outcome) {
      reply.set_value(encode(*outcome));
    } else if constexpr (failure == Failure::ErrorText) {
      reply.set_error(to_valid_utf8(outcome.error()));
    } else {
      *reply.mutable_connect_error() = outcome.error();
    }
  }
  return encode(reply);
}

#define VELM_BRIDGE_OP(name, Message, way, failure) \
  template std::string encode_outcome<Op::name>(const Outcome<Op::name>&);
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP

velm::expected<std::string, std::string> decode_arguments(uint32_t op,
                                                          std::span<const uint8_t> args) {
  switch (op) {
#define VELM_BRIDGE_OP(name, Message, way, failure)         \
  case static_cast<uint32_t>(Op::name): {                   \
    auto decoded = decode_args<Op::name>(args);             \
    if (!decoded) return velm::unexpected(decoded.error()); \
    return encode(*decoded);                                \
  }
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP
    default:
      return velm::unexpected("unknown operation " + std::to_string(op));
  }
}

Dispatcher::Dispatcher(OperationBodies bodies, CoreSlot& slot, WorkerPool& pool,
                       StreamTable& streams)
    : bodies_(std::move(bodies)), slot_(slot), pool_(pool), streams_(streams) {}

template <Op op>
std::string Dispatcher::run_sync(std::span<const uint8_t> args) {
  constexpr std::string_view name = info<op>().name;
  if constexpr (info<op>().way != Way::Sync) {
    return encode_fault(std::string(name) + " is not a synchronous operation");
  } else {
    auto decoded = decode_args<op>(args);
    if (!decoded) return encode_fault(decoded.error());
    try {
      Core* core = slot_.get();
      if (core == nullptr) return encode_outcome<op>(before_start<op>());
      const Body<op>& body = body_of<op>(bodies_);
      if (!body) return not_served(name);
      return encode_outcome<op>(body(*core, std::move(*decoded)));
    } catch (...) {
      return fault_in(name, current_exception_text());
    }
  }
}

void Dispatcher::post_reply(std::function<void(std::string)> deliver, std::string reply) {
  pool_.post([deliver = std::move(deliver), reply = std::move(reply)]() mutable {
    deliver(std::move(reply));
  });
}

template <Op op>
void Dispatcher::run_async(std::span<const uint8_t> args,
                           const std::function<void(std::string)>& deliver) {
  constexpr std::string_view name = info<op>().name;
  constexpr Way way = info<op>().way;
  if constexpr (way == Way::Sync) {
    post_reply(deliver, encode_fault(std::string(name) + " is a synchronous operation"));
  } else {
    auto decoded = decode_args<op>(args);
    if (!decoded) return post_reply(deliver, encode_fault(decoded.error()));

    if constexpr (way == Way::Async) {
      const Body<op>& body = body_of<op>(bodies_);
      Core* core = slot_.get();
      if (core == nullptr) return post_reply(deliver, encode_outcome<op>(before_start<op>()));
      if (!body) return post_reply(deliver, not_served(name));
      // The completion always answers through the pool, so an answer given inside the body
      // still reaches the client after this call has returned.
      Completion<op> completion(
          [this, deliver](std::string reply) { post_reply(deliver, std::move(reply)); });
      try {
        body(*core, std::move(*decoded), completion);
      } catch (...) {
        completion.fault(fault_text(name, current_exception_text()));
      }
    } else {
      // The job owns its arguments. start's event sink is made on the worker, so a start that
      // fails (or cannot run at all) releases it there and the stream gets its end notice.
      auto job = [this, deliver, args_value = std::move(*decoded)]() mutable {
        std::string reply;
        try {
          const Body<op>& job_body = body_of<op>(bodies_);
          if constexpr (op == Op::start) {
            EventSink sink = streams_.sink(args_value.events());
            reply =
                job_body
                    ? encode_outcome<op>(job_body(slot_, std::move(args_value), std::move(sink)))
                    : not_served(info<op>().name);
          } else if (!job_body) {
            reply = not_served(info<op>().name);
          } else {
            reply = encode_outcome<op>(job_body(std::move(args_value)));
          }
        } catch (...) {
          reply = fault_in(info<op>().name, current_exception_text());
        }
        deliver(std::move(reply));
      };
      pool_.post(std::move(job));
    }
  }
}

std::string Dispatcher::call_sync(uint32_t op, std::span<const uint8_t> args) noexcept {
  try {
    switch (op) {
#define VELM_BRIDGE_OP(name, Message, way, failure) \
  case static_cast<uint32_t>(Op::name):             \
    return run_sync<Op::name>(args);
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP
      default:
        return encode_fault("unknown operation " + std::to_string(op));
    }
  } catch (...) {
    // Only allocation can fail here; an empty answer tells the entry point so.
    return {};
  }
}

void Dispatcher::post_fault(std::function<void(std::string reply)> deliver,
                            std::string_view message) noexcept {
  try {
    post_reply(std::move(deliver), encode_fault(message));
  } catch (...) {
    // Out of memory before the reply was queued.
  }
}

void Dispatcher::call_async(uint32_t op, std::span<const uint8_t> args,
                            std::function<void(std::string reply)> deliver) noexcept {
  try {
    switch (op) {
#define VELM_BRIDGE_OP(name, Message, way, failure) \
  case static_cast<uint32_t>(Op::name):             \
    return run_async<Op::name>(args, deliver);
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP
      default:
        return post_reply(deliver, encode_fault("unknown operation " + std::to_string(op)));
    }
  } catch (...) {
    // Out of memory before the reply was queued: nothing more can be done safely.
  }
}

}  // namespace velm::bridge
