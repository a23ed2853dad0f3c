// The description of a task that ended with an exception, as an operation that ran it reports
// it: "task 7 panicked", or "task 7 panicked with message \"…\"" when the exception carries a
// text.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace velm::net {

// "task N panicked" for the task numbered `task_number`. When `failure` carries a text (a
// std::exception's what(), a thrown std::string or C string) " with message " follows with
// that text quoted and escaped by proto::quoted_debug_text; any other exception, or none,
// adds nothing. Throws nothing but std::bad_alloc.
std::string failed_task_text(uint64_t task_number, const std::exception_ptr& failure);

}  // namespace velm::net
