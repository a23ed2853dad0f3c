#include "velm/proto/version.hpp"

#include <tuple>

namespace velm::proto {

bool version_at_least(const Version& a, const Version& b) {
  return std::tuple(a.major(), a.minor(), a.patch()) >= std::tuple(b.major(), b.minor(), b.patch());
}

std::optional<Version> negotiate_version(const Version& a, const Version& b) {
  if (a.major() != b.major()) return std::nullopt;
  return version_at_least(a, b) ? b : a;
}

}  // namespace velm::proto
