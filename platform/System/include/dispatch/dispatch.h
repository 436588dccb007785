#pragma once

// The global concurrent dispatch queue, the part of dispatch that a plug-in needs to call its
// host back after a property call has returned. It is platform::DispatchQueue::global()
// (Dispatch/Dispatch.hpp): work submitted with dispatch_async_f runs on the process's one pool of
// worker threads, in no particular order between items. A test waits for the pool to drain with
// VelmoDispatchGlobalQueueDrain (System/EmulatedSystem.h).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VelmoDispatchQueue* dispatch_queue_t;
typedef void (*dispatch_function_t)(void* context);

enum {
  DISPATCH_QUEUE_PRIORITY_HIGH = 2,
  DISPATCH_QUEUE_PRIORITY_DEFAULT = 0,
  DISPATCH_QUEUE_PRIORITY_LOW = -2,
  DISPATCH_QUEUE_PRIORITY_BACKGROUND = -32768,
};

// Every priority answers the same queue. Any thread.
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
// Runs work(context) later on the queue (any dispatch_queue_t is a platform::DispatchQueue).
// Any thread except the real-time IO thread (it allocates).
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

#ifdef __cplusplus
}
#endif
