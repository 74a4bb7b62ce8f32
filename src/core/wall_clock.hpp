// The system clock and the local calendar, read without the interpreter.
#pragma once

#include <cstdint>

namespace lm {

// A reading of the system clock, the one datetime.now() and time.time()
// read: whole seconds since the epoch and the microseconds of that second,
// rounded down (as datetime.now() rounds).
struct WallTime {
    std::int64_t seconds;
    int microseconds;  // 0 to 999999
};
WallTime wall_clock_now();

// The local date and time of a second since the epoch, by the C library's
// localtime (localtime_r, localtime_s on Windows), which is what the
// interpreter's datetime and time modules use: it follows the zone the C
// library was last told of (by tzset(), which time.tzset() calls).
struct LocalTime {
    int year;    // 1 for year 1
    int month;   // 1 to 12
    int day;     // 1 to 31
    int hour, minute, second;
};
// False when the C library cannot convert the second.
bool local_time(std::int64_t seconds, LocalTime& out);

}  // namespace lm
