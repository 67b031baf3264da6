// What the library exports: the functions and classes marked TRA_UNIFORMIZE_API. Everything else
// in it is hidden, so that a program linked to the shared library sees the public interface
// alone.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define TRA_UNIFORMIZE_API __attribute__((visibility("default")))
#else
#define TRA_UNIFORMIZE_API
#endif
