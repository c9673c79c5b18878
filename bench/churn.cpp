// Connection churn: connect to a plain server, 64 bytes, close, one
// connection after another, from an object (with workers or on an engine)
// or from plain sockets. Groups W and E.
#include <cmath>
#include <string>

#include "bench/connections.h"
#include "bench/contenders.h"
#include "bench/sections.h"
#include "tesknet/net.h"

namespace BENCH {

std::thread CHURN_SERVER(PLAIN_LISTENER& listener, int count) {
    return std::thread([&listener, count] {
        char bytes[256];
        for (int i = 0; i < count; ++i) {
            int fd = listener.ACCEPT_WITHIN(ACCEPT_GIVE_UP_SECONDS);
            if (fd < 0) return;
            while (RECEIVE_SOME(fd, bytes, sizeof(bytes)) > 0) {
            }
            CLOSE_FD(fd);
        }
    });
}

double OBJECT_CHURN(TESK::ENGINE* engine, std::int32_t paced, int count) {
    PLAIN_LISTENER listener;
    std::thread server = CHURN_SERVER(listener, count);
    TESK::SOCKET object = OBJECT_ON(engine);
    object.SET_PACED(paced);
    const std::string bytes(64, 'c');
    const double start = NOW();
    int done = 0;
    for (; done < count; ++done) {
        if (object.OPEN_CLIENT(LOOPBACK, listener.PORT()) != TESK::ERROR_NONE) break;
        object.PUT_RAW(bytes.data(), 64);
        object.CLOSE();
    }
    const double seconds = NOW() - start;
    server.join();  // after a failure, once no connection came for a while
    return done == count ? count / seconds : NAN;
}

double PLAIN_CHURN(int count) {
    PLAIN_LISTENER listener;
    std::thread server = CHURN_SERVER(listener, count);
    const std::string bytes(64, 'c');
    const double start = NOW();
    int done = 0;
    for (; done < count; ++done) {
        // The library's own plain connect (address reuse set, as an object
        // connects), so the ports left waiting cost both sides the same.
        std::int32_t fd = -1;
        TESK::ADDRESS_RECORD record{};
        if (TESK::CONNECT_ADDRESS(fd, record, LOOPBACK, listener.PORT()) != TESK::ERROR_NONE) {
            break;
        }
        SEND_ALL(fd, bytes.data(), 64);
        TESK::CLOSE_HANDLE(fd);
    }
    const double seconds = NOW() - start;
    server.join();
    return done == count ? count / seconds : NAN;
}

}  // namespace BENCH
