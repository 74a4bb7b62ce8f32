// Hints to the compiler about the hot path, spelled once for each compiler.
#pragma once

// A function kept out of its callers: the rare branch of a small function
// that should itself be inlined, which its body would make too large.
#if defined(_MSC_VER)
#define LM_NOINLINE __declspec(noinline)
#else
#define LM_NOINLINE __attribute__((noinline))
#endif
