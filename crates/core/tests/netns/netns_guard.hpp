// Whether this test runs in a network namespace that run_in_netns.sh made for it. The wrapper
// names the namespace it started from, and this process must be in another one. Tests that add
// interfaces, gather candidates from every interface or start cores skip otherwise, so nothing
// they send can reach the machine's own networks.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace velm::core::testing {

inline bool in_own_network_namespace() {
  const char* outer = std::getenv("VELM_OUTER_NETNS");
  if (outer == nullptr || *outer == '\0') return false;
  std::error_code error;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/net", error);
  return !error && own.string() != outer;
}

}  // namespace velm::core::testing
