// The program's modes. Each returns the process exit code: 0 on an orderly stop, 1 on an X
// failure (after printing {"error":...}).
#pragma once

#include "screen_options.hpp"

namespace velm::screen {

int run_paint(const ScreenOptions& options);
int run_record(const ScreenOptions& options);
int run_read(const ScreenOptions& options);
int run_input(const ScreenOptions& options);
int run_randr(const ScreenOptions& options);

}  // namespace velm::screen
