#include "support/memory_stream.hpp"

#include <algorithm>
#include <vector>

namespace velm::net::testing {

namespace {

class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}

  asio::awaitable<velm::expected<size_t, StreamError>> read_some(std::span<uint8_t> into) override {
    for (;;) {
      co_await detail::throw_if_cancelled();
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->bytes.empty()) {
          const size_t n = std::min({into.size(), state_->max_chunk, state_->bytes.size()});
          std::copy_n(state_->bytes.begin(), n, into.begin());
          state_->bytes.erase(state_->bytes.begin(), state_->bytes.begin() + static_cast<long>(n));
          ++state_->reads;
          state_->space.notify();
          co_return n;
        }
        if (state_->failure) co_return velm::unexpected(*state_->failure);
        if (state_->finished) {
          ++state_->reads;
          co_return size_t{0};
        }
      }
      co_await state_->notifier.wait();
    }
  }

 private:
  std::shared_ptr<PipeState> state_;
};

class PipeWriter final : public ByteWriter {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}

  asio::awaitable<velm::expected<size_t, StreamError>> write_some(
      std::span<const uint8_t> bytes) override {
    for (;;) {
      co_await detail::throw_if_cancelled();
      size_t n = 0;
      bool written = false;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->failure) co_return velm::unexpected(*state_->failure);
        if (state_->finished) co_return velm::unexpected(StreamError::closed());
        const size_t room =
            state_->bytes.size() < state_->capacity ? state_->capacity - state_->bytes.size() : 0;
        if (room > 0 || bytes.empty()) {
          n = std::min({bytes.size(), state_->max_chunk, room});
          state_->bytes.insert(state_->bytes.end(), bytes.begin(),
                               bytes.begin() + static_cast<long>(n));
          written = true;
        }
      }
      if (written) {
        state_->notifier.notify();
        co_return n;
      }
      co_await state_->space.wait();
    }
  }

  velm::expected<void, StreamError> finish() override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return velm::unexpected(StreamError::closed());
      state_->finished = true;
    }
    state_->notifier.notify();
    return {};
  }

 private:
  std::shared_ptr<PipeState> state_;
};

}  // namespace

void MemoryPipe::push(std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(state_->mutex);
    state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
  }
  state_->notifier.notify();
}

void MemoryPipe::finish() {
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
  }
  state_->notifier.notify();
}

void MemoryPipe::fail(StreamError error) {
  {
    std::lock_guard lock(state_->mutex);
    state_->failure = std::move(error);
  }
  state_->notifier.notify();
  state_->space.notify();
}

void MemoryPipe::set_max_chunk(size_t n) {
  std::lock_guard lock(state_->mutex);
  state_->max_chunk = n;
}

void MemoryPipe::set_capacity(size_t n) {
  std::lock_guard lock(state_->mutex);
  state_->capacity = n;
}

size_t MemoryPipe::reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->reads;
}

std::unique_ptr<ByteReader> MemoryPipe::reader() const {
  return std::make_unique<PipeReader>(state_);
}

std::unique_ptr<ByteWriter> MemoryPipe::writer() const {
  return std::make_unique<PipeWriter>(state_);
}

std::vector<uint8_t> MemoryPipe::contents() const {
  std::lock_guard lock(state_->mutex);
  return {state_->bytes.begin(), state_->bytes.end()};
}

}  // namespace velm::net::testing
