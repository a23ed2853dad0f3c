// The conformance suite of AsyncTransform: what the encoder core relies on from every
// backend's transform (events, input requests, keyframes on request, bit-rate changes,
// shutdown waking a waiting reader). Each backend's tests instantiate it:
//   VELM_INSTANTIATE_TRANSFORM_CONFORMANCE(X264, TransformConformanceSubject{"x264", ...});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "velm/media/display_source.hpp"
#include "velm/media/encoder_factory.hpp"

namespace velm::media::testing {

// What the suite runs on. Every test makes a fresh backend and device and encodes the
// backend's probe image.
struct TransformConformanceSubject {
  std::string label;  // the test name's suffix: letters, digits and underscores
  std::function<std::unique_ptr<EncoderBackend>()> make_backend;
  std::function<GpuDevice()> make_device;
  // The longest wait for any one event; only a broken transform comes near it.
  std::chrono::milliseconds event_timeout{10'000};
  // A backend that needs hardware this machine may lack: when it cannot create its transform,
  // the tests skip with its reason instead of failing.
  bool skip_without_transform = false;
};

// Test names and ctest show the subject by its label, not as bytes.
inline void PrintTo(const TransformConformanceSubject& subject, std::ostream* out) {
  *out << subject.label;
}

class AsyncTransformConformance : public ::testing::TestWithParam<TransformConformanceSubject> {};

// The name of an instantiation's test: the subject's label.
std::string transform_conformance_name(
    const ::testing::TestParamInfo<TransformConformanceSubject>& info);

}  // namespace velm::media::testing

// Naming the function links the suite's tests into the test program. At namespace scope.
#define VELM_INSTANTIATE_TRANSFORM_CONFORMANCE(prefix, ...)                                   \
  using ::velm::media::testing::AsyncTransformConformance;                                    \
  INSTANTIATE_TEST_SUITE_P(prefix, AsyncTransformConformance, ::testing::Values(__VA_ARGS__), \
                           ::velm::media::testing::transform_conformance_name)
