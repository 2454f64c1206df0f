// Something a fiber can wait for: the common part of events, mutexes, semaphores,
// threads and every other object a platform wait takes. Each kind says when a fiber
// may take it and what taking it does; the scheduler does the queueing.
#pragma once

#include <string>

namespace platform {

class Fiber;
struct WaitRequest;

// A wait's place in one object's queue of waiters; a wait on several objects has one
// for each. It lives with the wait on the waiting fiber's stack, so an object owns no
// memory for its waiters: kernel objects sit in pool memory that is freed without
// their destructors running, and nothing may be lost with it.
struct WaitBlock {
    WaitRequest* request;
    WaitBlock* previous;
    WaitBlock* next;
};

class Waitable {
  public:
    Waitable() = default;
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    virtual ~Waitable();

    // True when a wait by `fiber` on this object would be satisfied now.
    virtual bool IsSignaledFor(const Fiber& fiber) const = 0;
    // A wait by `fiber` was satisfied: a synchronisation event resets, a mutex
    // becomes owned. Nothing for objects that stay signalled.
    virtual void Acquire(Fiber& fiber) {}
    // What the object is and its state, for deadlock reports.
    virtual std::string Describe() const = 0;

    // An optional name for reports ("idle event"); a literal, or text that outlives
    // the object.
    void SetDebugName(const char* name) { debugName_ = name; }
    const char* DebugName() const { return debugName_; }

    // To be called after any change that may satisfy a waiter. Inline: every spin-lock
    // release calls it, and nearly always nobody waits.
    void WakeWaiters() {
        if (firstWaiter_ != nullptr) OfferToWaiters();
    }

  private:
    friend class Scheduler;
    void OfferToWaiters();
    void Enqueue(WaitBlock& block);
    void Dequeue(WaitBlock& block);

    WaitBlock* firstWaiter_ = nullptr;  // oldest first
    WaitBlock* lastWaiter_ = nullptr;
    const char* debugName_ = nullptr;
};

}  // namespace platform
