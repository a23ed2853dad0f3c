#include "velm/media/encoder_factory.hpp"

#include <array>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>

#include "encoder/encoder_log.hpp"
#include "velm/media/media_log.hpp"

namespace velm::media {
namespace {

// More than one frame, for transforms that want a little input before their first output.
constexpr uint32_t kProofFrames = 4;

// Shuts the transform down when the proof takes too long, which wakes the proof's wait for
// events; stops watching when dropped.
class ProofWatchdog {
 public:
  ProofWatchdog(AsyncTransform& transform, std::chrono::milliseconds timeout)
      : thread_([this, &transform, timeout] {
          std::unique_lock lock(mutex_);
          if (!done_changed_.wait_for(lock, timeout, [&] { return done_; })) {
            fired_ = true;
            lock.unlock();
            transform.shutdown();
          }
        }) {}
  ProofWatchdog(const ProofWatchdog&) = delete;
  ProofWatchdog& operator=(const ProofWatchdog&) = delete;
  ~ProofWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }

  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;   // guarded by mutex_
  bool fired_ = false;  // guarded by mutex_
  std::thread thread_;  // last: it uses the members above
};

MediaError proof_failure(std::string why) {
  return platform_failure("proving the encoder", std::move(why));
}

bool same_device(const GpuDevice& device, const std::string& name, uint32_t vendor_id,
                 const AdapterLuid& luid) {
  return device.name == name && device.vendor_id == vendor_id && device.luid == luid;
}

}  // namespace

MediaResult<void> prove_encoder_backend(EncoderBackend& backend, const GpuDevice& device,
                                        std::chrono::milliseconds timeout) {
  const EncoderSettings settings{EncoderFactory::kProofWidth, EncoderFactory::kProofHeight, 30,
                                 1'000'000};
  auto image = backend.create_probe_image(device, settings.width, settings.height);
  if (!image) return velm::unexpected(std::move(image.error()));
  auto transform = backend.create_transform(device, settings);
  if (!transform) return velm::unexpected(std::move(transform.error()));
  if (*transform == nullptr) return velm::unexpected(unavailable("encoder transform"));
  AsyncTransform& encoder = **transform;
  auto converter =
      backend.create_converter(device, **image, settings.width, settings.height, settings);
  if (!converter) {
    encoder.shutdown();
    return velm::unexpected(std::move(converter.error()));
  }
  std::array<std::unique_ptr<EncoderInputSlot>, kProofFrames> slots;
  for (auto& slot : slots) {
    auto created = (*converter)->create_slot();
    if (!created) {
      encoder.shutdown();
      return velm::unexpected(std::move(created.error()));
    }
    slot = std::move(*created);
  }

  MediaResult<void> result = velm::unexpected(proof_failure("no output"));
  {
    ProofWatchdog watchdog(encoder, timeout);
    if (auto started = encoder.begin_streaming(); !started) {
      result = velm::unexpected(std::move(started.error()));
    } else {
      encoder.force_keyframe();
      const uint64_t duration = encoder_frame_duration(settings.fps);
      uint32_t submitted = 0;
      std::vector<uint8_t> bytes;
      bool waiting = true;
      while (waiting) {
        switch (encoder.wait_event()) {
          case TransformEvent::Ended:
            result = velm::unexpected(proof_failure(
                watchdog.fired() ? "no output within " + std::to_string(timeout.count()) + " ms"
                                 : std::string("the encoder ended before its first output")));
            waiting = false;
            break;
          case TransformEvent::InputWanted: {
            if (submitted == kProofFrames) break;
            EncoderInputSlot& slot = *slots[submitted];
            if (auto converted = (*converter)->convert(slot); !converted) {
              result = velm::unexpected(std::move(converted.error()));
              waiting = false;
              break;
            }
            if (auto fed = encoder.submit_input(slot, submitted * duration, duration); !fed) {
              result = velm::unexpected(std::move(fed.error()));
              waiting = false;
              break;
            }
            ++submitted;
            break;
          }
          case TransformEvent::OutputReady: {
            auto output = encoder.take_output(bytes);
            if (!output) {
              result = velm::unexpected(std::move(output.error()));
              waiting = false;
            } else if (!output->has_value()) {
              // needs more input first
            } else if (bytes.empty()) {
              result = velm::unexpected(proof_failure("an empty output"));
              waiting = false;
            } else if (!(*output)->keyframe) {
              result = velm::unexpected(proof_failure("the first output is not a keyframe"));
              waiting = false;
            } else {
              result = {};
              waiting = false;
            }
            break;
          }
        }
      }
    }
    encoder.shutdown();
  }
  return result;
}

EncoderFactory::EncoderFactory(std::vector<std::unique_ptr<EncoderBackend>> backends,
                               std::chrono::milliseconds proof_timeout)
    : backends_(std::move(backends)), proof_timeout_(proof_timeout) {}

MediaResult<EncoderBackend*> EncoderFactory::choose_backend(const GpuDevice& device) {
  // Held while proving, so that two pipelines starting at once prove a backend once.
  std::lock_guard lock(mutex_);
  for (const Choice& choice : choices_) {
    if (same_device(device, choice.device_name, choice.vendor_id, choice.luid)) {
      return choice.backend;
    }
  }
  std::string skipped;
  for (const auto& backend : backends_) {
    auto proven = prove_encoder_backend(*backend, device, proof_timeout_);
    if (proven) {
      media_log(MediaLogLevel::Info, kEncoderLogTarget, "encoder backend chosen",
                {{"backend", backend->name()}, {"device", device.name}, {"skipped", skipped}});
      choices_.push_back({device.name, device.vendor_id, device.luid, backend.get()});
      return backend.get();
    }
    if (!skipped.empty()) skipped += "; ";
    skipped += backend->name() + ": " + proven.error().message();
  }
  if (backends_.empty()) skipped = "no backend";
  return velm::unexpected(unavailable("H.264 encoder on " + device.name + " (" + skipped + ")"));
}

}  // namespace velm::media
