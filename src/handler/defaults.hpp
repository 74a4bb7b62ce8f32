// The file handler's defaults, stated once: its __init__'s defaults and the
// file handler a Logger attaches.
#pragma once

namespace lm::handler {

constexpr long kDefaultMaxBytes = 10485760;  // 10 MiB
constexpr long kDefaultBackupCount = 50;
constexpr char kDefaultEncoding[] = "utf-8";

}  // namespace lm::handler
