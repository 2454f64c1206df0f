// The logged-on user's session of a machine: who is logged on (an administrator or a
// standard user), what the elevation prompt answers for them, and the shutdowns asked
// of the machine. Programs started by the user run with the user's token; one started
// with the "runas" verb runs elevated once the prompt has been answered yes (an
// administrator's consent, or a standard user's administrator credentials): the
// machine's setting decides the answer, as a person would.
//
// The machine owns one; Win32 calls find it as the running machine's.
#pragma once

#include <string>
#include <vector>

#include "platform/sched/virtual_time.h"
#include "platform/win32/win32_types.h"

namespace platform {

// A shutdown InitiateSystemShutdown asked for, as the machine recorded it.
struct ShutdownRequest {
    VirtualTime at = 0;  // when it was asked for
    std::string message;
    DWORD timeoutSeconds = 0;
    bool forceAppsClosed = false;
    bool rebootAfterShutdown = false;
    std::string process;  // the process that asked
};

class Session {
  public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The session of the running machine; a call outside any aborts.
    static Session& Current();
    class Scope {
      public:
        explicit Scope(Session& session);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        Session* previous_;
    };

    // Whether the logged-on user is an administrator (default) or a standard user.
    bool UserIsAdministrator() const { return administrator_; }
    void SetUserIsAdministrator(bool administrator) { administrator_ = administrator; }
    // What the elevation prompt answers: yes (default) or no.
    bool ConsentGranted() const { return consent_; }
    void SetConsentGranted(bool granted) { consent_ = granted; }

    // The shutdowns asked for, oldest first; one pending refuses another.
    const std::vector<ShutdownRequest>& Shutdowns() const { return shutdowns_; }
    void RecordShutdown(ShutdownRequest request) { shutdowns_.push_back(std::move(request)); }

  private:
    bool administrator_ = true;
    bool consent_ = true;
    std::vector<ShutdownRequest> shutdowns_;
};

}  // namespace platform
