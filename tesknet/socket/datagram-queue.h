// Datagram boundaries beside the byte buffers. Both queues hold lengths (and
// senders or destinations), never buffer indices, so that the buffers may be
// grown, compacted and shifted without telling them. Each is guarded by its
// direction's mutex: SEND_SEGMENTS by send_mutex, RECEIVED_DATAGRAMS by
// recv_mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "tesknet/net.h"

namespace TESK {

// A queue that holds no memory until its first entry: an empty std::deque
// already holds a map and a block, which every stream object would carry for
// nothing. Made by the first push_back, under the lock of the queue that
// owns it (each use is), and kept until the queue is destroyed.
template <typename ENTRY>
class QUEUE_MADE_ON_FIRST_USE {
  public:
    bool empty() const { return entries_ == nullptr || entries_->empty(); }
    std::size_t size() const { return entries_ == nullptr ? 0 : entries_->size(); }
    // Only when not empty.
    ENTRY& front() { return entries_->front(); }
    const ENTRY& front() const { return entries_->front(); }
    ENTRY& back() { return entries_->back(); }
    void pop_front() { entries_->pop_front(); }
    // Throws std::bad_alloc as std::deque's does.
    void push_back(const ENTRY& entry) {
        if (entries_ == nullptr) entries_ = std::make_unique<std::deque<ENTRY>>();
        entries_->push_back(entry);
    }
    void clear() {
        if (entries_ != nullptr) entries_->clear();
    }

  private:
    std::unique_ptr<std::deque<ENTRY>> entries_;
};

// What the send worker's next send takes from the front of the pending range.
struct OUTGOING {
    std::int32_t length = 0;  // bytes
    bool datagram = false;    // one whole datagram: it goes alone, whole or not at all
    bool addressed = false;   // `to` is its destination (kind 2)
    ENDPOINT to{};
};

// The pending send range as runs: stream bytes (any number of puts, which may
// travel together) and whole datagrams between them. Only the datagrams are
// recorded, each with the count of stream bytes queued before it; stream
// bytes behind the last datagram are implicit, so stream puts need no hook.
class SEND_SEGMENTS {
  public:
    // A datagram of `length` bytes (0 allowed) is being appended behind
    // `pending` queued bytes (send_end - send_start before the append); `to`
    // is its destination, or null to use send_to when it goes.
    void ADD_DATAGRAM(std::int32_t pending, std::int32_t length, const ENDPOINT* to);
    // The next send out of `pending` bytes: the stream run before the first
    // datagram, that datagram, or, with none queued, every pending byte.
    OUTGOING NEXT(std::int32_t pending) const;
    // `sent` bytes of `what` (as NEXT gave it) have gone; a datagram counts
    // as gone when `sent` is its length, also 0 for an empty one.
    void SENT(const OUTGOING& what, std::int32_t sent);
    // The pending range was dropped.
    void CLEAR();
    // True while any datagram is queued, empty ones included. Needs no lock.
    bool HOLDS_DATAGRAMS() const { return count_.load() != 0; }

  private:
    struct SEGMENT {
        std::int32_t before;  // stream bytes queued before it, not yet sent
        std::int32_t length;  // its bytes not yet sent
        bool addressed;
        ENDPOINT to;
    };
    void POP();
    QUEUE_MADE_ON_FIRST_USE<SEGMENT> queue_;
    std::int64_t accounted_ = 0;  // sum of before + length
    std::atomic<std::int32_t> count_{0};
};

// One message at the front of the receive buffer.
struct INCOMING {
    std::int32_t length = 0;
    bool datagram = false;  // false: stream bytes with no boundary, sender zero
    ENDPOINT from{};
};

// The received datagrams in the receive buffer, oldest first, as (length,
// sender). They describe the newest bytes of the buffer; unread bytes in front
// of them that nobody recorded as datagrams are stream bytes. Stream gets need
// no hook: the queue learns what they consumed from AVAILABLE() at its next
// call, and drops the datagrams they read whole; a datagram they read in part
// keeps its unread rest as its length, so every byte is read once, by one
// way or the other.
class RECEIVED_DATAGRAMS {
  public:
    // `n` bytes (0 allowed) were appended as one datagram from `sender`, or
    // as stream bytes when `sender` is null; `unread_before` is AVAILABLE()
    // before the append.
    void RECORD(std::int32_t n, const ENDPOINT* sender, std::int32_t unread_before);
    // The front message of the `unread` bytes; false when there is none.
    bool FRONT(std::int32_t unread, INCOMING& message);
    // The front message (as FRONT gave it) was read whole; `unread` is
    // AVAILABLE() after that.
    void TAKEN(const INCOMING& message, std::int32_t unread);
    // Datagrams recorded and not yet read, as of the last call.
    std::size_t SIZE() const { return queue_.size(); }
    // Forgets every entry (the receive buffer was emptied).
    void CLEAR();
    // What the `unread` bytes and the datagrams among them cost against a
    // backlog bound: each datagram ENTRY_BYTES beyond its bytes, so that
    // empty ones, which hold no byte, count too.
    std::int64_t COST(std::int32_t unread);
    // True while any entry is queued. Needs no lock.
    bool HOLDS_ENTRIES() const { return count_.load() != 0; }
    // About what one entry takes in memory, rounded up.
    static constexpr std::int32_t ENTRY_BYTES = 64;

  private:
    void SYNC(std::int32_t unread);
    void COUNT() { count_.store(static_cast<std::int32_t>(queue_.size())); }
    QUEUE_MADE_ON_FIRST_USE<INCOMING> queue_;
    std::int64_t covered_ = 0;  // sum of the lengths in queue_
    std::atomic<std::int32_t> count_{0};
};

}  // namespace TESK
