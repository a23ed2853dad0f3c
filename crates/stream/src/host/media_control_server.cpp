#include "velm/stream/host/media_control_server.hpp"

#include <random>
#include <variant>

#include "velm/base/log.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/framing/framing.hpp"
#include "velm/proto/media_control.hpp"
#include "velm/proto/stream_header.hpp"

namespace velm::stream {
namespace {

// Debug lines that let a test count what the viewers asked for.
constexpr ModuleLog<"velm_stream::host"> kLog;

using ViewerFrame = velm::expected<std::optional<proto::MediaControlMessage>, net::FramedError>;
using OutboxItem = std::optional<proto::MediaControlMessage>;

// What ends one served stream: go back to accepting, or end the task.
enum class StreamEnd { NextStream, EndTask };

struct ServedStream {
  net::FramedReader reader;
  net::FramedWriter writer;
};

class MediaControlServer {
 public:
  MediaControlServer(core::SharedSessionConnection connection,
                     std::shared_ptr<std::atomic<bool>> keyframe_wanted, MediaOutboxReceiver outbox)
      : connection_(std::move(connection)),
        keyframe_wanted_(std::move(keyframe_wanted)),
        outbox_(std::move(outbox)),
        rng_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    for (;;) {
      auto stream = co_await connection_->accept_stream();
      if (!stream) co_return;
      ServedStream served{
          net::FramedReader(std::move(stream->receive), proto::kStreamHeaderMaxFrameLen),
          net::FramedWriter(std::move(stream->send), proto::kMediaControlMaxFrameLen)};
      auto header = co_await served.reader.read_message<proto::StreamHeader>();
      if (!header) co_return;
      if (!*header) continue;  // ended before its first byte
      if ((*header)->kind() != static_cast<int32_t>(proto::StreamKind::MediaControl)) continue;
      served.reader.set_max_frame_len(proto::kMediaControlMaxFrameLen);
      if (last_config_) {
        auto written = co_await served.writer.write_message(*last_config_);
        if (!written) continue;
      }
      keyframe_wanted_->store(true);
      const StreamEnd end = co_await serve(served);
      if (end == StreamEnd::EndTask) co_return;
    }
  }

 private:
  asio::awaitable<StreamEnd> serve(ServedStream& served) {
    for (;;) {
      // select prefers the first ready branch; a random order lets neither side starve.
      const bool outbox_first = std::bernoulli_distribution(0.5)(rng_);
      std::optional<ViewerFrame> frame;
      std::optional<OutboxItem> item;
      if (outbox_first) {
        auto receive = outbox_.receive();
        auto read = served.reader.read_message<proto::MediaControlMessage>();
        auto won = co_await net::select(std::move(receive), std::move(read));
        if (won.index() == 0) {
          item = std::move(std::get<0>(won));
        } else {
          frame = std::move(std::get<1>(won));
        }
      } else {
        auto read = served.reader.read_message<proto::MediaControlMessage>();
        auto receive = outbox_.receive();
        auto won = co_await net::select(std::move(read), std::move(receive));
        if (won.index() == 0) {
          frame = std::move(std::get<0>(won));
        } else {
          item = std::move(std::get<1>(won));
        }
      }
      if (frame) {
        if (!*frame || !**frame) co_return StreamEnd::NextStream;
        if ((**frame)->has_keyframerequest()) {
          const auto& request = (**frame)->keyframerequest();
          kLog->debug("keyframe request stream_id={} reason={}", request.stream_id(),
                      proto::KeyframeReason::Value_Name(request.reason()));
          keyframe_wanted_->store(true);
        }
        continue;
      }
      if (!*item) co_return StreamEnd::EndTask;
      proto::MediaControlMessage& message = **item;
      if (message.has_videostreamconfig()) last_config_ = message;
      auto written = co_await served.writer.write_message(message);
      if (!written) co_return StreamEnd::NextStream;
    }
  }

  core::SharedSessionConnection connection_;
  std::shared_ptr<std::atomic<bool>> keyframe_wanted_;
  MediaOutboxReceiver outbox_;
  // The last configuration that passed through, as the message that carried it.
  std::optional<proto::MediaControlMessage> last_config_;
  std::mt19937 rng_;
};

}  // namespace

asio::awaitable<void> serve_media_control(core::SharedSessionConnection connection,
                                          std::shared_ptr<std::atomic<bool>> keyframe_wanted,
                                          MediaOutboxReceiver outbox) {
  MediaControlServer server(std::move(connection), std::move(keyframe_wanted), std::move(outbox));
  co_await server.run();
}

}  // namespace velm::stream
