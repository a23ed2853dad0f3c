// One spdlog logger per module target ("velm_core::session"), sharing the default logger's
// sinks and level. A file names its module once:
//   constexpr velm::ModuleLog<"velm_core::session"> kLog;
//   kLog->debug("incoming offer expired session={}", id);
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace velm {

// The logger of `target`, created and registered on first use with the default logger's
// sinks and level; later calls return the same one. Thread-safe.
inline std::shared_ptr<spdlog::logger> module_logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  auto base = spdlog::default_logger();
  auto logger =
      std::make_shared<spdlog::logger>(target, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return logger;
}

// A module target as a template argument.
template <std::size_t N>
struct ModuleTarget {
  constexpr ModuleTarget(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N]{};
};

// The logger of `Target`, looked up once per target for the whole program.
template <ModuleTarget Target>
struct ModuleLog {
  spdlog::logger* operator->() const {
    static const std::shared_ptr<spdlog::logger> logger = module_logger(std::string(Target.view()));
    return logger.get();
  }
};

}  // namespace velm
