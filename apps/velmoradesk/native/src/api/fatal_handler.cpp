#include "fatal_handler.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>

namespace velm::bridge {
namespace {

std::terminate_handler previous_handler = nullptr;
bool traces_on = true;

void write_reason() noexcept {
  const std::exception_ptr in_flight = std::current_exception();
  if (!in_flight) {
    std::fputs("velm_bridge: fatal error: terminate called without an exception\n", stderr);
    return;
  }
  try {
    std::rethrow_exception(in_flight);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velm_bridge: fatal error: %s\n", e.what());
  } catch (...) {
    std::fputs("velm_bridge: fatal error: an exception that is not a std::exception\n", stderr);
  }
}

[[noreturn]] void on_terminate() noexcept {
  write_reason();
  if (traces_on) write_stack_trace();
  std::fflush(stderr);
  if (previous_handler != nullptr) previous_handler();
  std::abort();
}

}  // namespace

bool backtrace_enabled(const char* setting) {
  if (setting == nullptr) return true;
  const std::string_view value(setting);
  return !(value == "0" || value == "off" || value == "false" || value == "no");
}

void install_fatal_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    traces_on = backtrace_enabled(std::getenv("VELM_BACKTRACE"));
    previous_handler = std::set_terminate(on_terminate);
  });
}

}  // namespace velm::bridge
