#include "velm/net/async/task_failure.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "velm/net/async/task.hpp"

namespace velm::net {
namespace {

TEST(FailedTaskText, NamesTheTaskAndQuotesTheCarriedTextWithEscapes) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string text;
  };
  const Case cases[] = {
      {"no exception", nullptr, "task 7 panicked"},
      {"std::exception", std::make_exception_ptr(std::runtime_error("boom")),
       R"(task 7 panicked with message "boom")"},
      {"escapes", std::make_exception_ptr(std::logic_error("a \"b\"\n\\c")),
       R"(task 7 panicked with message "a \"b\"\n\\c")"},
      {"empty text", std::make_exception_ptr(std::runtime_error("")),
       R"(task 7 panicked with message "")"},
      {"thrown string", std::make_exception_ptr(std::string("from a string")),
       R"(task 7 panicked with message "from a string")"},
      {"thrown C string", std::make_exception_ptr("from a literal"),
       R"(task 7 panicked with message "from a literal")"},
      {"no text", std::make_exception_ptr(42), "task 7 panicked"},
  };
  for (const auto& c : cases) EXPECT_EQ(failed_task_text(7, c.failure), c.text) << c.name;
  EXPECT_EQ(failed_task_text(18'446'744'073'709'551'615u, nullptr),
            "task 18446744073709551615 panicked");
}

TEST(FailedTaskText, DescribesTheFailureATaskHandleKept) {
  asio::io_context io;
  auto handle = spawn_task(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("invariant \"x\" broken");
    co_return;
  }());
  io.run();
  ASSERT_EQ(handle.outcome(), TaskOutcome::Failed);
  EXPECT_EQ(failed_task_text(3, handle.failure()),
            R"(task 3 panicked with message "invariant \"x\" broken")");
}

}  // namespace
}  // namespace velm::net
