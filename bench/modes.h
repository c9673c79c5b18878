// Measurements of group 9 that other groups repeat beside objects of
// another kind (engine objects), so that both come from the same code.
#pragma once

#include <cmath>
#include <cstdint>

#include "tesknet/engine.h"

namespace BENCH {

// Median and 99th percentile of a round trip, in seconds.
struct TRIPS {
    double median = NAN;
    double p99 = NAN;
};

// Bytes per second through the typed GET in 64 KiB pieces from a plain peer
// sending as fast as it can (the bytes group 9 moves in `mode`), on an object of
// `engine` or, when it is null, with workers of its own; NaN when the stream
// fell short.
double OBJECT_RECEIVE_RATE(std::int32_t mode, TESK::ENGINE* engine);
// The same bytes through a plain blocking recv loop.
double PLAIN_RECEIVE_RATE();
// 64-byte round trips between two objects in `mode` (500 paced, 20,000
// unpaced), on `engine` when it is not null: one side PUTs and waits in the
// typed GET for the echo, the other GETs and PUTs back.
TRIPS OBJECT_ROUND_TRIPS(std::int32_t mode, TESK::ENGINE* engine);
// 20,000 of the same between two plain blocking sockets.
TRIPS PLAIN_ROUND_TRIPS();

}  // namespace BENCH
