// The line formats of a Logger, stated once: the construction sets them on
// the handlers, and the direct road recognises them.
#pragma once

namespace lm::logger {

// simple_format: the console and the file at INFO and above.
constexpr char kSimpleFormat[] = "[%(asctime)s] [%(levelname)s] %(message)s";
// detailed_format: the console and the file below INFO.
constexpr char kDetailedFormat[] =
    "[%(asctime)s] [%(threadName)s] [%(levelname)s] [%(filename)s:%(funcName)s:%(lineno)d] "
    "%(message)s";
// The callback's line and its time format.
constexpr char kCallbackFormat[] = "[%(asctime)s] %(message)s";
constexpr char kCallbackDateFormat[] = "%H:%M:%S";

}  // namespace lm::logger
