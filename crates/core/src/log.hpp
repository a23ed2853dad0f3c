// One spdlog logger per module of this crate, sharing the default logger's sinks.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace velm::core::detail {

// The logger named `name` ("velm_core::auth"), created on first use. Thread-safe.
inline std::shared_ptr<spdlog::logger> module_logger(const std::string& name) {
  if (auto existing = spdlog::get(name)) return existing;
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace velm::core::detail
