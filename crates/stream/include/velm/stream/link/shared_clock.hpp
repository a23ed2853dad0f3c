// The link's clock as a shared handle, so that tasks still winding down after the link is
// gone keep it alive.
#pragma once

#include <memory>

#include "velm/media/time_base.hpp"

namespace velm::stream {

// The process-wide system media clock behind a handle that owns nothing (it is never
// destroyed).
std::shared_ptr<media::MediaClock> shared_system_media_clock();

}  // namespace velm::stream
