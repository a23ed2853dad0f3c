// Comparison and negotiation of protocol and application versions.
#pragma once

#include <optional>

#include "velm/proto/common.pb.h"

namespace velm::proto {

// True when `a` is at least `b`, comparing major, minor, patch as unsigned numbers.
bool version_at_least(const Version& a, const Version& b);

// The version both sides can speak: the lower of the two when the majors agree, none
// otherwise.
std::optional<Version> negotiate_version(const Version& a, const Version& b);

}  // namespace velm::proto
