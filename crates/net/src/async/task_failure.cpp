#include "velm/net/async/task_failure.hpp"

#include <optional>

#include <fmt/format.h>

#include "velm/proto/quoted_text.hpp"

namespace velm::net {

namespace {

// The text the exception carries, if any.
std::optional<std::string> carried_text(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    if (text != nullptr) return std::string(text);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::string failed_task_text(uint64_t task_number, const std::exception_ptr& failure) {
  std::string text = fmt::format("task {} panicked", task_number);
  if (auto message = carried_text(failure)) {
    text += " with message ";
    text += proto::quoted_debug_text(*message);
  }
  return text;
}

}  // namespace velm::net
