#include "fatal_handler.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace velm::bridge {
namespace {

TEST(FatalHandler, BacktraceSettingTurnsTracesOffOnlyWhenAsked) {
  struct Case {
    const char* setting;
    bool enabled;
  };
  const Case cases[] = {{nullptr, true}, {"1", true},    {"full", true},   {"", true},
                        {"0", false},    {"off", false}, {"false", false}, {"no", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(backtrace_enabled(c.setting), c.enabled) << (c.setting ? c.setting : "(unset)");
  }
}

[[noreturn]] void previous_handler() {
  std::fputs("previous handler reached\n", stderr);
  std::fflush(stderr);
  std::_Exit(3);
}

TEST(FatalHandlerDeathTest, WritesReasonAndTraceThenCallsThePreviousHandler) {
  EXPECT_EXIT(
      {
        std::set_terminate(previous_handler);
        install_fatal_handler();
        install_fatal_handler();  // a second call changes nothing
        try {
          throw std::runtime_error("lost invariant");
        } catch (...) {
          std::terminate();
        }
      },
      testing::ExitedWithCode(3),
      "fatal error: lost invariant(.|\n)*stack trace:(.|\n)*previous handler reached");
}

}  // namespace
}  // namespace velm::bridge
