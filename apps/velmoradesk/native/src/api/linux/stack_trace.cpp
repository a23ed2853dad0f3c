#include <execinfo.h>
#include <unistd.h>

#include <cstdio>

#include "fatal_handler.hpp"

namespace velm::bridge {

void write_stack_trace() noexcept {
  void* frames[64];
  const int count = backtrace(frames, 64);
  std::fputs("stack trace:\n", stderr);
  std::fflush(stderr);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

}  // namespace velm::bridge
