// Construction and destruction of the SOCKET object.
#include <cstdlib>
#include <new>
#include <system_error>

#include "tesknet/engine.h"
#include "tesknet/engine/engine-core.h"
#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace TESK {
namespace {

constexpr std::int32_t INITIAL_CAPACITY = 4096;

// false when the worker did not start, whether the platform refused or the
// start threw: the constructor then has only what it started itself to undo.
bool START_WORKER(PLATFORM::THREAD_HANDLE& thread, void (*procedure)(void*), void* object) {
    try {
        return PLATFORM::START_THREAD(thread, procedure, object, SOCKET::WORKER_STACK_BYTES);
    } catch (...) {
        return false;
    }
}

}  // namespace

SOCKET::SOCKET() : SOCKET(SEAM::DEFAULT_ENGINE()) {}

SOCKET::SOCKET(ENGINE& engine) : SOCKET(&engine) {}

SOCKET::SOCKET(ENGINE* engine)
    : hold_state(0),
      send_capacity(INITIAL_CAPACITY),
      send_data(nullptr),
      send_start(0),
      send_end(0),
      send_thread(0),
      send_limit(0),
      send_window_count(0),
      send_window_time(0.0),
      send_rate_time(0.0),
      send_rate_count(0),
      send_to(nullptr),
      recv_capacity(INITIAL_CAPACITY),
      recv_data(nullptr),
      recv_start(0),
      recv_end(0),
      recv_thread(0),
      recv_limit(0),
      recv_window_count(0),
      recv_window_time(0.0),
      recv_rate_time(0.0),
      recv_rate_count(0),
      recv_from{},
      address{},
      handle(-1),
      listener(-1),
      stopping(0),
      kind(0),
      destination{},
      paced(SEAM::DEFAULT_PACED()),
      recv_block(nullptr),
      recv_allocated(INITIAL_CAPACITY),
      send_allocated(INITIAL_CAPACITY),
      send_copy(nullptr),
      send_copy_allocated(0),
      recv_using(-1),
      send_using(-1),
      reader_using(-1),
      reader_turns(0),
      send_progress(0),
      closes_made(0),
      closing(-1),
      room_wanted(false),
      buffered_needed(0),
      news(0),
      news_waiters(0),
      receives_stored(0),
      sent_receive_mark(0),
      last_sent_at(0.0),
      leave_waiters(0),
      listener_users(nullptr),
      park_generation(0),
      parked_generation(0),
      release_generation(0),
      wakes(0),
      refusal_held(0),
      sends_refused(0),
      last_refusal(0),
      send_window_bytes(0),
      recv_window_bytes(0),
      datagram_chunk(nullptr),
      tls(nullptr),
      tls_flags(0),
      connect_timeout(0.0) {
    // An engine's object holds no block until bytes come (idle-blocks.cpp).
    if (engine != nullptr) {
        recv_block = NO_BLOCK();
        recv_data = NO_BLOCK();
        send_data = NO_BLOCK();
        recv_allocated = 0;
        send_allocated = 0;
        engine_core = engine->core;
        engine_slot = engine_core->ATTACH(this);
        return;
    }
    // The buffers come first, so that a failure leaves no thread behind.
    recv_block = static_cast<std::uint8_t*>(std::malloc(INITIAL_CAPACITY));
    recv_data = recv_block;
    send_data = static_cast<std::uint8_t*>(std::malloc(INITIAL_CAPACITY));
    if (recv_data == nullptr || send_data == nullptr) {
        std::free(recv_block);
        std::free(send_data);
        throw std::bad_alloc();
    }
    if (!START_WORKER(recv_thread, &RECEIVE_WORKER, this)) {
        std::free(recv_block);
        std::free(send_data);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start the receive worker");
    }
    if (!START_WORKER(send_thread, &SEND_WORKER, this)) {
        // The receive worker runs on this object: it must be gone before the
        // memory is.
        stopping.store(-1);
        WAKE_WORKERS();
        PLATFORM::JOIN_THREAD(recv_thread);
        std::free(recv_block);
        std::free(send_data);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start the send worker");
    }
}

SOCKET::~SOCKET() {
    SET_HOLD(0);
    CLOSE();
    if (engine_slot != nullptr) {
        // Its thread lets go of the object before this returns.
        engine_core->DETACH(engine_slot);
    } else {
        stopping.store(-1);
        WAKE_WORKERS();
        PLATFORM::JOIN_THREAD(recv_thread);
        PLATFORM::JOIN_THREAD(send_thread);
    }
    FREE_BLOCK(recv_block);
    FREE_BLOCK(send_data);
    std::free(send_copy);
    std::free(datagram_chunk);
    TLS_DESTROY();
}

}  // namespace TESK
