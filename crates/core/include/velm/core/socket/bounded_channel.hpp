// The bounded channels of the shared socket's router queue and of a session's PathEvent
// channel: net's channel with a capacity, whose senders never wait (a full channel drops).
#pragma once

#include "velm/net/async/channel.hpp"

namespace velm::core {

using net::make_bounded_channel;
using net::TrySendError;
template <class T>
using BoundedSender = net::Sender<T>;
template <class T>
using BoundedReceiver = net::Receiver<T>;

}  // namespace velm::core
