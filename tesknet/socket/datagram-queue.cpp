// Datagram boundaries beside the byte buffers.
#include "tesknet/socket/datagram-queue.h"

#include <algorithm>

namespace TESK {

// Stream bytes queued since the last datagram are never recorded; they show up here as `pending`
// beyond accounted_. With 30 stream bytes pending, a first datagram of 5 gets before 30 and
// accounted_ becomes 35; 10 more stream bytes make pending 45, so the next datagram gets before
// 10.
void SEND_SEGMENTS::ADD_DATAGRAM(std::int32_t pending, std::int32_t length, const ENDPOINT* to) {
    const auto before = static_cast<std::int32_t>(std::max<std::int64_t>(0, pending - accounted_));
    queue_.push_back(SEGMENT{before, length, to != nullptr, to != nullptr ? *to : ENDPOINT{}});
    accounted_ += static_cast<std::int64_t>(before) + length;
    count_.store(static_cast<std::int32_t>(queue_.size()));
}

OUTGOING SEND_SEGMENTS::NEXT(std::int32_t pending) const {
    OUTGOING next;
    if (queue_.empty()) {
        next.length = pending;
        return next;
    }
    const SEGMENT& front = queue_.front();
    if (front.before > 0) {
        next.length = std::min(front.before, pending);
        return next;
    }
    // An empty datagram gives length 0 with datagram set, which is how the sender tells it from
    // having nothing to send.
    next.length = std::min(front.length, pending);
    next.datagram = true;
    next.addressed = front.addressed;
    next.to = front.to;
    return next;
}

void SEND_SEGMENTS::SENT(const OUTGOING& what, std::int32_t sent) {
    if (queue_.empty() || sent < 0) return;
    SEGMENT& front = queue_.front();
    // Comparing with >= lets an empty datagram go with sent 0.
    if (what.datagram && front.before == 0 && sent >= front.length) {
        POP();
        return;
    }
    // A stream run, or (in a stream kind after a reopening) part of a datagram.
    const std::int32_t from_before = std::min(sent, front.before);
    // For a datagram of 10 of which 4 went, length and accounted_ both drop by 4, and NEXT offers
    // the remaining 6.
    front.before -= from_before;
    const std::int32_t from_length = std::min(sent - from_before, front.length);
    front.length -= from_length;
    accounted_ -= from_before + from_length;
    // A stream run that drains `before` must not pop the entry: an empty datagram behind it then
    // has both counts at 0 but is still to be sent.
    if (what.datagram && front.before == 0 && front.length == 0) POP();
}

void SEND_SEGMENTS::POP() {
    accounted_ -= static_cast<std::int64_t>(queue_.front().before) + queue_.front().length;
    queue_.pop_front();
    count_.store(static_cast<std::int32_t>(queue_.size()));
}

void SEND_SEGMENTS::CLEAR() {
    queue_.clear();
    accounted_ = 0;
    count_.store(0);
}

// Entries of 10 and 20 with 15 unread mean 15 were consumed: the first is dropped and the second
// keeps 15. A negative result means unrecorded stream bytes still lie in front, and nothing
// changes.
void RECEIVED_DATAGRAMS::SYNC(std::int32_t unread) {
    // Whatever the stream gets consumed came off the front.
    std::int64_t consumed = covered_ - unread;
    while (consumed > 0 && !queue_.empty()) {
        INCOMING& front = queue_.front();
        if (front.length <= consumed) {
            consumed -= front.length;
            covered_ -= front.length;
            queue_.pop_front();
            COUNT();
        } else {
            front.length -= static_cast<std::int32_t>(consumed);
            covered_ -= consumed;
            consumed = 0;
        }
    }
}

void RECEIVED_DATAGRAMS::CLEAR() {
    queue_.clear();
    covered_ = 0;
    COUNT();
}

void RECEIVED_DATAGRAMS::RECORD(std::int32_t n, const ENDPOINT* sender,
                                std::int32_t unread_before) {
    // Must run before the new bytes are counted, or they would hide what stream gets have consumed
    // since the last call.
    SYNC(unread_before);
    if (sender == nullptr) {
        // Stream bytes: in front of every datagram they need no entry, and
        // none at all is no message.
        if (queue_.empty() || n == 0) return;
        if (!queue_.back().datagram) {
            queue_.back().length += n;
        } else {
            queue_.push_back(INCOMING{n, false, {}});
        }
    } else {
        queue_.push_back(INCOMING{n, true, *sender});
    }
    COUNT();
    // Added after push_back, so that a throw there leaves covered_ equal to the sum of the queued
    // lengths.
    covered_ += n;
}

bool RECEIVED_DATAGRAMS::FRONT(std::int32_t unread, INCOMING& message) {
    SYNC(unread);
    if (unread > covered_) {
        message = INCOMING{static_cast<std::int32_t>(unread - covered_), false, {}};
        return true;
    }
    if (queue_.empty()) return false;
    message = queue_.front();
    return true;
}

void RECEIVED_DATAGRAMS::TAKEN(const INCOMING& message, std::int32_t unread) {
    SYNC(unread);
    // An empty datagram consumed no byte, so SYNC left it in front.
    if (message.datagram && message.length == 0 && !queue_.empty() && queue_.front().datagram &&
        queue_.front().length == 0) {
        queue_.pop_front();
        COUNT();
    }
}

std::int64_t RECEIVED_DATAGRAMS::COST(std::int32_t unread) {
    SYNC(unread);
    return unread + static_cast<std::int64_t>(queue_.size()) * ENTRY_BYTES;
}

}  // namespace TESK
