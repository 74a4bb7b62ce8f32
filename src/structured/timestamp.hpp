// The time text of a structured record, made from the system clock.
#pragma once

#include <cstdint>

namespace lm::structured {

// The text datetime.now().isoformat() gives (local time, no zone:
// "2025-03-04T09:15:02.123456", without the fraction when the microseconds
// are 0), read from the system clock and the C library's local time, as
// datetime.now() reads them. The date and time of one second are worked out
// once and kept while the clock stays in that second; forget() drops them,
// for when the local zone may have changed (time.tzset()).
class Timestamps {
public:
    static constexpr int kMaxLength = 26;

    // Writes the text for now into `out` and gives its length; 0 when the
    // C library cannot convert the time or the year is one datetime does
    // not take: datetime.now() must then answer, with its own error.
    int now(char (&out)[kMaxLength]);
    void forget() { cached_ = false; }

private:
    bool cached_ = false;
    std::int64_t second_ = 0;
    char prefix_[19] = {};  // "YYYY-MM-DDTHH:MM:SS"
};

}  // namespace lm::structured
