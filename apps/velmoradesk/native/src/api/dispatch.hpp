// Dispatch of one call: the operation number and its encoded arguments in, the encoded Reply
// out. Arguments are decoded strictly; whatever goes wrong (bad input, an unknown operation,
// the wrong way of calling, an exception from a body) ends as a fault report, never as an
// exception out of here.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core_slot.hpp"
#include "event_stream.hpp"
#include "operation_bodies.hpp"
#include "worker_pool.hpp"

namespace velm::bridge {

inline constexpr std::string_view kCoreNotStarted = "the core has not been started";

// Decodes the arguments of operation `op` exactly as dispatch does, without running anything;
// on success returns their encoding as this side writes it, otherwise the fault report's text.
velm::expected<std::string, std::string> decode_arguments(uint32_t op,
                                                          std::span<const uint8_t> args);

class Dispatcher {
 public:
  // The dispatcher reads `slot` and `streams` and posts to `pool`; all three outlive it.
  Dispatcher(OperationBodies bodies, CoreSlot& slot, WorkerPool& pool, StreamTable& streams);

  // Runs a synchronous operation on the calling thread; returns the encoded Reply.
  std::string call_sync(uint32_t op, std::span<const uint8_t> args) noexcept;

  // Starts an asynchronous operation or a pool job. `deliver` gets the encoded Reply exactly
  // once, on a pool thread, never before this returns. Steps of an asynchronous body that come
  // before its wait run on the calling thread.
  void call_async(uint32_t op, std::span<const uint8_t> args,
                  std::function<void(std::string reply)> deliver) noexcept;

  // Answers a call that cannot even be dispatched with a fault report, on a pool thread.
  void post_fault(std::function<void(std::string reply)> deliver,
                  std::string_view message) noexcept;

 private:
  template <Op op>
  std::string run_sync(std::span<const uint8_t> args);
  template <Op op>
  void run_async(std::span<const uint8_t> args, const std::function<void(std::string)>& deliver);

  // Posts `reply` to `deliver` on a pool thread.
  void post_reply(std::function<void(std::string)> deliver, std::string reply);

  OperationBodies bodies_;
  CoreSlot& slot_;
  WorkerPool& pool_;
  StreamTable& streams_;
};

}  // namespace velm::bridge
