// GCC 12 takes the frames of coroutines awaited in a function, once inlined,
// for memory from another allocator and warns (-Wmismatched-new-delete): a
// known false positive with coroutines. The two macros bracket such a function.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define TOLVO_COROUTINE_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define TOLVO_COROUTINE_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define TOLVO_COROUTINE_FRAME_WARNING_OFF
#define TOLVO_COROUTINE_FRAME_WARNING_ON
#endif
