#include "velm/proto/input_acceptor.hpp"

#include "velm/proto/input_sequence.hpp"

namespace velm::proto {

std::optional<uint32_t> InputAcceptor::highest() const {
  if (!seen_any_) return std::nullopt;
  return highest_;
}

InputAcceptance InputAcceptor::accept(const InputBatch& batch) {
  const size_t count = static_cast<size_t>(batch.events_size());
  if (count == 0) return {0, highest()};

  const uint32_t first = batch.first_sequence();
  const uint32_t last = input_sequence_at(first, count - 1);
  if (!seen_any_) {
    seen_any_ = true;
    highest_ = last;
    return {0, highest_};
  }
  if (!input_sequence_after(last, highest_)) return {count, highest_};

  // The new events run from the one after the old highest to `last`; when the batch starts
  // after the old highest, that is the whole batch.
  const size_t first_new =
      input_sequence_after(first, highest_) ? 0 : size_t{uint32_t(highest_ - first)} + 1;
  highest_ = last;
  return {first_new, highest_};
}

}  // namespace velm::proto
