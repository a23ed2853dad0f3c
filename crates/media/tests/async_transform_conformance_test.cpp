// The AsyncTransform conformance suite over FakeTransform, as the platform backends run it.
#include "support/async_transform_conformance.hpp"

#include <chrono>

#include "support/fake_encoder_backend.hpp"

namespace velm::media::testing {
namespace {

TransformConformanceSubject fake_subject(std::string label, FakeTransformOptions transform) {
  return {std::move(label),
          [transform] {
            FakeBackendOptions options;
            options.transform = transform;
            return std::unique_ptr<EncoderBackend>(std::make_unique<FakeEncoderBackend>(options));
          },
          [] { return GpuDevice{}; }};
}

FakeTransformOptions delayed() {
  FakeTransformOptions options;
  options.output_delay = std::chrono::milliseconds(3);
  options.input_requests_at_start = 2;
  return options;
}

VELM_INSTANTIATE_TRANSFORM_CONFORMANCE(Fake, fake_subject("Plain", {}),
                                       fake_subject("DelayedWithTwoRequests", delayed()));

}  // namespace
}  // namespace velm::media::testing
