// How many threads are inside an object's code right now (a dispatch, a cancel routine,
// a tick). An unplugged device's objects are kept until the count is back to zero, so
// that no thread parked in them by a switch returns into freed memory.
#pragma once

namespace platform {

class ThreadsInside {
  public:
    bool None() const { return count_ == 0; }

    // Counts the calling thread for its lifetime.
    class Scope {
      public:
        explicit Scope(ThreadsInside& inside) : inside_(inside) { ++inside_.count_; }
        ~Scope() { --inside_.count_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        ThreadsInside& inside_;
    };

  private:
    int count_ = 0;
};

}  // namespace platform
