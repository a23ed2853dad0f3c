// How often the host media thread submits a captured image to the encoder.
#pragma once

#include <cstdint>
#include <optional>

namespace velm::stream {

// Microseconds between two submissions at `fps` (0 counts as 1): 16,666 at 60.
uint64_t pacing_interval_us(uint32_t fps);

// True when a submission at `now_us` keeps the rate: nothing was submitted in this pipeline
// yet, or at least nine tenths of the interval have passed since `last_submit_us` (a clock
// that went back counts as no time passed). The tenth absorbs capture jitter.
bool submission_due(uint64_t now_us, std::optional<uint64_t> last_submit_us, uint64_t interval_us);

}  // namespace velm::stream
