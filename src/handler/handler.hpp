// WindowsSafeRotatingFileHandler: the method bodies, shared between the
// class table (handler_class.cpp) and the files that implement them.
#pragma once

#include "core/function.hpp"

namespace lm::handler {

// stream.cpp: construction, the active file's stream, emit and close.
extern const FunctionSpec kInit;
extern const FunctionSpec kOpenFile;
extern const FunctionSpec kCloseFile;
extern const FunctionSpec kEmit;
extern const FunctionSpec kClose;

// rollover.cpp: the size test, the rollover and the pruning of backups.
extern const FunctionSpec kShouldRollover;
extern const FunctionSpec kDoRollover;
extern const FunctionSpec kCleanupOldBackups;

// The io classes that the size test recognises (rollover.cpp); once, as
// the class is defined.
void init_write_stack();

// False while a rollover that failed waits for its pause to end (see
// rollover.cpp): emit then writes on into the full file.
bool rollover_due(PyObject* self);

}  // namespace lm::handler
