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
      paced(SEAM::DEFAULT_PACED()) {
    // An engine's object holds no block until bytes come (idle-blocks.cpp).
    if (engine != nullptr) {
        inbound.block = NO_BLOCK();
        recv_data = NO_BLOCK();
        send_data = NO_BLOCK();
        engine_place.core = engine->core;
        engine_place.slot = engine_place.core->ATTACH(this);
        return;
    }
    // The buffers come first, so that a failure leaves no thread behind.
    inbound.block = static_cast<std::uint8_t*>(std::malloc(INITIAL_CAPACITY));
    recv_data = inbound.block;
    send_data = static_cast<std::uint8_t*>(std::malloc(INITIAL_CAPACITY));
    inbound.allocated = INITIAL_CAPACITY;
    outbound.allocated = INITIAL_CAPACITY;
    if (recv_data == nullptr || send_data == nullptr) {
        std::free(inbound.block);
        std::free(send_data);
        throw std::bad_alloc();
    }
    if (!START_WORKER(recv_thread, &RECEIVE_WORKER, this)) {
        std::free(inbound.block);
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
        std::free(inbound.block);
        std::free(send_data);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start the send worker");
    }
}

SOCKET::~SOCKET() {
    SET_HOLD(0);
    CLOSE();
    if (engine_place.slot != nullptr) {
        // Its thread lets go of the object before this returns.
        engine_place.core->DETACH(engine_place.slot);
    } else {
        stopping.store(-1);
        WAKE_WORKERS();
        PLATFORM::JOIN_THREAD(recv_thread);
        PLATFORM::JOIN_THREAD(send_thread);
    }
    FREE_BLOCK(inbound.block);
    FREE_BLOCK(send_data);
    std::free(outbound.copy);
    std::free(inbound.datagram_chunk);
    TLS_DESTROY();
}

}  // namespace TESK
