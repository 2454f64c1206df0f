/*
 * Keeps the running machine's session in a thread-local pointer. A Scope installs a session for
 * its lifetime and puts back the one before it when destroyed, so scopes nest. Current aborts when
 * no scope is open on the thread.
 */
#include "platform/win32/session.h"

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {
thread_local Session* tCurrent = nullptr;
}

Session& Session::Current() {
    if (tCurrent == nullptr) {
        std::fprintf(stderr, "session call outside a running machine\n");
        std::abort();
    }
    return *tCurrent;
}

Session::Scope::Scope(Session& session) : previous_(tCurrent) {
    tCurrent = &session;
}

Session::Scope::~Scope() {
    tCurrent = previous_;
}

}  // namespace platform
