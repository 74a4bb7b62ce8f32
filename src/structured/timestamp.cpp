/*
 * Formats the current local time as ISO text, redoing the calendar conversion only when the second
 * changes or the cache was dropped. The fraction is written fresh on each call.
 */
#include "structured/timestamp.hpp"

#include <cstring>

#include "core/wall_clock.hpp"

namespace lm::structured {

namespace {

// Fills from the right with leading zeros, so 7 at width 2 gives "07"; higher digits that do not
// fit are dropped.
void digits(char* at, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

int Timestamps::now(char (&out)[kMaxLength]) {
    const WallTime t = wall_clock_now();
    if (!cached_ || t.seconds != second_) {
        LocalTime local{};
        if (!local_time(t.seconds, local) || local.year < 1 || local.year > 9999) {
            cached_ = false;
            return 0;
        }
        // A leap second from the C library is shown as :59, as datetime does.
        const int second = local.second > 59 ? 59 : local.second;
        digits(prefix_, local.year, 4);
        prefix_[4] = '-';
        digits(prefix_ + 5, local.month, 2);
        prefix_[7] = '-';
        digits(prefix_ + 8, local.day, 2);
        prefix_[10] = 'T';
        digits(prefix_ + 11, local.hour, 2);
        prefix_[13] = ':';
        digits(prefix_ + 14, local.minute, 2);
        prefix_[16] = ':';
        digits(prefix_ + 17, second, 2);
        second_ = t.seconds;
        cached_ = true;
    }
    // No terminating null is written, so callers must rely on the returned length.
    std::memcpy(out, prefix_, sizeof prefix_);
    if (t.microseconds == 0) {
        return static_cast<int>(sizeof prefix_);
    }
    out[19] = '.';
    // 1234 microseconds become "001234", filling out[20] to out[25].
    digits(out + 20, t.microseconds, 6);
    return kMaxLength;
}

}  // namespace lm::structured
