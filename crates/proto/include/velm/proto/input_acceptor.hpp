// The host's side of input numbering: which events of a decoded InputBatch are new, and what
// to acknowledge. Numbering and order are those of input_sequence.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "velm/proto/input.pb.h"

namespace velm::proto {

// The verdict on one batch.
struct InputAcceptance {
  // events[first_new ..] are new and are to be applied in order; the events before are
  // repeats. Equal to the batch's event count when nothing is new.
  size_t first_new = 0;
  // The highest number taken in so far, for the InputAck. Empty until the first event has
  // been seen: no InputAck is sent then, since an acknowledgement of 0 would name the real
  // event 0 after a wrap and release it on the viewer unapplied.
  std::optional<uint32_t> acknowledge;

  friend bool operator==(const InputAcceptance&, const InputAcceptance&) = default;
};

// One per host stream; not thread-safe (owned by the task that receives the datagrams).
//
// The highest number taken in moves only forward, to the batch's last event when that is
// later; exactly the events after the old highest and up to the new one are applied. So an
// event is applied at most once however often its batch repeats, also across the 2^32 wrap,
// and a batch whose last event is not later than the highest applies nothing (a sender that
// restarted its numbering far behind is ignored rather than applied twice).
class InputAcceptor {
 public:
  InputAcceptance accept(const InputBatch& batch);

  // The highest number taken in, or nothing before the first event.
  std::optional<uint32_t> highest() const;

 private:
  bool seen_any_ = false;
  uint32_t highest_ = 0;  // meaningful only when seen_any_
};

}  // namespace velm::proto
