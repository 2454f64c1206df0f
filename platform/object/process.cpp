#include "platform/object/process.h"

namespace platform {

Process::Process(ULONG id, std::string name, ProcessOptions options)
    : id_(id), name_(std::move(name)), options_(std::move(options)) {
    ended_.type = NotificationEvent;
}

void Process::End(DWORD exitCode) {
    if (HasEnded()) return;
    exitCode_ = exitCode;
    handles_.CloseAll();
    views_.clear();
    libraries_.clear();
    statics_.clear();
    ended_.Signal();
}

}  // namespace platform
