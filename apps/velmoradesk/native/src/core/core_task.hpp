// Running an asynchronous operation's work as a task on the core's runtime and answering its
// completion with the outcome, or, when the task threw, with "task N panicked …".
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "operation_bodies.hpp"
#include "velm/net/async/task_failure.hpp"

namespace velm::bridge {

// The number of the next task the bridge starts on the core's runtime: from 1, process-wide.
uint64_t next_task_number();

// Spawns `work` on `executor` and answers `completion` when it ends. For operations whose
// failure is a text.
template <Op op>
void answer_from_task(const asio::any_io_executor& executor, asio::awaitable<Outcome<op>> work,
                      Completion<op> completion) {
  const uint64_t number = next_task_number();
  asio::co_spawn(executor, std::move(work),
                 [completion = std::move(completion), number](std::exception_ptr failure,
                                                               Outcome<op> outcome) {
                   if (failure) {
                     completion(velm::unexpected(velm::net::failed_task_text(number, failure)));
                   } else {
                     completion(outcome);
                   }
                 });
}

}  // namespace velm::bridge
