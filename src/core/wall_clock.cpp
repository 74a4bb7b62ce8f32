/*
 * Takes one system clock reading apart into seconds and microseconds, and separately breaks a
 * count of seconds into local calendar fields.
 */
#include "core/wall_clock.hpp"

#include <chrono>
#include <ctime>

namespace lm {

WallTime wall_clock_now() {
    using namespace std::chrono;
    // floor, not truncation: a time before the epoch keeps a non-negative fraction
    const auto since_epoch = floor<microseconds>(system_clock::now().time_since_epoch());
    // Floored again: -1.25 s gives -2 whole seconds and 750000 microseconds.
    const auto whole = floor<seconds>(since_epoch);
    return {static_cast<std::int64_t>(whole.count()), static_cast<int>((since_epoch - whole).count())};
}

bool local_time(std::int64_t seconds, LocalTime& out) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    // A narrower time_t would change the value; the round trip catches that before `out` is
    // written.
    if (static_cast<std::int64_t>(t) != seconds) {
        return false;
    }
    std::tm fields{};
#if defined(_WIN32)
    if (localtime_s(&fields, &t) != 0) {
        return false;
    }
#else
    if (localtime_r(&t, &fields) == nullptr) {
        return false;
    }
#endif
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    out = {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
           fields.tm_hour,        fields.tm_min,     fields.tm_sec};
    return true;
}

}  // namespace lm
