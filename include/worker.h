// The worker thread's body.
#ifndef WORKER_H
#define WORKER_H

// Waits up to uiSeconds for the worker to write its last lines; true when it has ended.
[[nodiscard]] bool UPDATE_WaitWorkerEnd(unsigned int uiSeconds);

#endif
