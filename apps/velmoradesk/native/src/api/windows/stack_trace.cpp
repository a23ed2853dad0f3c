#include <windows.h>

#include <cstdio>

#include "fatal_handler.hpp"

namespace velm::bridge {

void write_stack_trace() noexcept {
  void* frames[64];
  const USHORT count = CaptureStackBackTrace(0, 64, frames, nullptr);
  std::fputs("stack trace:\n", stderr);
  for (USHORT i = 0; i < count; ++i) std::fprintf(stderr, "  #%u %p\n", i, frames[i]);
}

}  // namespace velm::bridge
