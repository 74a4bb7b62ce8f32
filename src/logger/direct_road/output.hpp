// The handlers of a planned logger (output.cpp).
#pragma once

#include "logger/direct_road/builder.hpp"
#include "logger/direct_road/record.hpp"

namespace lm::logger::direct_road {

// ---- handlers (output.cpp) ----------------------------------------------------

// Logger.handle(record) -> callHandlers(record) for `logger`, whose plan
// `plan` is. `quiet`: the global layer and the plan were found holding, and
// nothing has run since.
void call_handlers(Record& record, const Plan& plan, PyObject* logger, PyObject* level,
                   bool quiet);

}  // namespace lm::logger::direct_road
