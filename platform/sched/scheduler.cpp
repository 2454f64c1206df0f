#include "platform/sched/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ostream>
#include <sstream>

#include "platform/sched/context_switch.h"
#include "platform/sched/timer.h"

#if defined(__SANITIZE_ADDRESS__)
#define KALDRIT_FIBER_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KALDRIT_FIBER_ANNOTATIONS 1
#endif
#endif

#ifdef KALDRIT_FIBER_ANNOTATIONS
#include <sanitizer/common_interface_defs.h>
#endif

namespace platform {
namespace {

// Finished fibers' stacks kept for the next fibers: a short thread started again and
// again then maps no memory. A few cover the threads a machine runs side by side.
constexpr std::size_t kSpareStacks = 16;
// Freed fibers leave gaps in the list of fibers; it is closed up once there are at
// least this many and they are more than half of it.
constexpr std::size_t kFiberGapsToClose = 64;

// The address sanitizer must be told about every stack switch, or it takes the
// fiber stacks for overflows of the thread's own stack.
void StartSwitch(void** fakeStackSave, const void* bottom, std::size_t size) {
#ifdef KALDRIT_FIBER_ANNOTATIONS
    __sanitizer_start_switch_fiber(fakeStackSave, bottom, size);
#endif
}
void FinishSwitch(void* fakeStack, const void** oldBottom, std::size_t* oldSize) {
#ifdef KALDRIT_FIBER_ANNOTATIONS
    __sanitizer_finish_switch_fiber(fakeStack, oldBottom, oldSize);
#endif
}

const char* StateName(FiberState state) {
    switch (state) {
        case FiberState::kReady:
            return "ready";
        case FiberState::kRunning:
            return "running";
        case FiberState::kBlocked:
            return "blocked";
        case FiberState::kFinished:
            return "finished";
    }
    return "?";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const RunOutcome& outcome) {
    static const char* const kNames[] = {"finished", "time reached", "deadlock", "fault"};
    os << kNames[static_cast<int>(outcome.end)];
    if (!outcome.report.empty()) os << ":\n" << outcome.report;
    return os;
}

SchedulerOptions SchedulerOptions::FromEnvironment() {
    SchedulerOptions options;
    if (const char* seed = std::getenv("KALDRIT_STRESS_SEED"); seed && *seed) {
        options.stressSeed = std::strtoull(seed, nullptr, 10);
    }
    return options;
}

Waitable::~Waitable() {
    if (firstWaiter_ == nullptr) return;
    // A waiter would be left holding a dangling object: end its wait and fail the run.
    Fiber& waiter = *firstWaiter_->request->fiber;
    Scheduler& scheduler = waiter.scheduler_;
    const std::string name =
        debugName_ == nullptr ? "an object" : "'" + std::string(debugName_) + "'";
    scheduler.FaultLater("fiber '" + waiter.Name() + "' waits for " + name +
                         ", which was destroyed");
    while (firstWaiter_ != nullptr) scheduler.FinishWait(*firstWaiter_->request, kWaitAborted);
}

void Waitable::OfferToWaiters() {
    firstWaiter_->request->fiber->scheduler_.OnSignaled(*this);
}

void Waitable::Enqueue(WaitBlock& block) {
    block.previous = lastWaiter_;
    block.next = nullptr;
    (lastWaiter_ != nullptr ? lastWaiter_->next : firstWaiter_) = &block;
    lastWaiter_ = &block;
}

void Waitable::Dequeue(WaitBlock& block) {
    (block.previous != nullptr ? block.previous->next : firstWaiter_) = block.next;
    (block.next != nullptr ? block.next->previous : lastWaiter_) = block.previous;
}

Fiber::Fiber(Scheduler& scheduler, std::uint64_t id, std::string name, std::function<void()> body,
             std::unique_ptr<FiberStack> stack)
    : scheduler_(scheduler),
      id_(id),
      name_(std::move(name)),
      body_(std::move(body)),
      stack_(std::move(stack)) {}

std::string Fiber::Describe() const {
    return "thread '" + name_ + "'";
}

Scheduler::Scheduler(SchedulerOptions options) : options_(options) {
    if (options_.stressSeed) random_.emplace(*options_.stressSeed);
    timerFiber_ = &Spawn(
        "timers",
        [this] {
            for (;;) {
                RunTimerCallbacks();
                Wait({}, WaitType::kAny, kNever, "waiting for due timers");
            }
        },
        /*daemon=*/true);
}

Scheduler::~Scheduler() {
    Shutdown();
}

void Scheduler::Shutdown() {
    Scheduler* previous = tCurrent_;
    tCurrent_ = this;
    faulted_ = true;
    UnwindAll();
    tCurrent_ = previous;
}

Fiber& Scheduler::Spawn(std::string name, std::function<void()> body, bool daemon) {
    return AddFiber(std::move(name), std::move(body), daemon, /*holds=*/1);
}

void Scheduler::SpawnDetached(std::string name, std::function<void()> body) {
    AddFiber(std::move(name), std::move(body), /*daemon=*/false, /*holds=*/0);
}

Scheduler::FiberCounts Scheduler::Counts() const {
    FiberCounts counts{nextFiberId_ - 1, fibers_.size() - freedFibers_, spareStacks_.size()};
    for (const auto& fiber : fibers_) {
        if (fiber != nullptr && fiber->stack_ != nullptr) ++counts.stacks;
    }
    return counts;
}

// --- fiber lifetime ---

Fiber& Scheduler::AddFiber(std::string name, std::function<void()> body, bool daemon,
                           std::uint32_t holds) {
    // Not while faulted: the unwinding walks the list by index.
    if (!faulted_ && freedFibers_ >= kFiberGapsToClose && 2 * freedFibers_ > fibers_.size()) {
        CloseFiberGaps();
    }
    fibers_.push_back(std::unique_ptr<Fiber>(
        new Fiber(*this, nextFiberId_++, std::move(name), std::move(body), TakeStack())));
    Fiber& fiber = *fibers_.back();
    fiber.slot_ = fibers_.size() - 1;
    fiber.daemon_ = daemon;
    fiber.holds_ = holds;
    MakeReady(fiber);
    return fiber;
}

std::unique_ptr<FiberStack> Scheduler::TakeStack() {
    if (spareStacks_.empty()) return std::make_unique<FiberStack>(options_.stackBytes);
    std::unique_ptr<FiberStack> stack = std::move(spareStacks_.back());
    spareStacks_.pop_back();
    return stack;
}

// Called once the scheduler has left `fiber` for good (or it never started): its stack
// becomes a spare, and the fiber goes too when nothing holds it.
void Scheduler::RetireFinished(Fiber& fiber) {
    if (fiber.stack_ != nullptr) {
        if (spareStacks_.size() < kSpareStacks) {
            fiber.stack_->ForgetFrames();
            spareStacks_.push_back(std::move(fiber.stack_));
        } else {
            fiber.stack_.reset();
        }
    }
    if (fiber.holds_ > 0) return;
    fibers_[fiber.slot_].reset();
    ++freedFibers_;
}

// Drops the gaps freed fibers left, keeping the spawn order reports and unwinding use.
void Scheduler::CloseFiberGaps() {
    std::erase(fibers_, nullptr);
    for (std::size_t i = 0; i < fibers_.size(); ++i) fibers_[i]->slot_ = i;
    freedFibers_ = 0;
}

RunOutcome Scheduler::Run(Fiber* target, VirtualTime until) {
    if (current_ != nullptr) {
        std::fprintf(stderr, "Scheduler::Run called from fiber '%s'\n", current_->Name().c_str());
        std::abort();
    }
    Scheduler* previous = tCurrent_;
    tCurrent_ = this;
    runTarget_ = target;
    runUntil_ = until;
    RunOutcome outcome;
    // A blocking fiber may take the turns of this loop that only fire timers itself
    // (ContinueInPlace, through the same FireNextTimersBy) instead of switching here.
    for (;;) {
        if (faulted_) {
            UnwindAll();
            outcome = {RunEnd::kFault, faultReport_};
            break;
        }
        if (target != nullptr && target->IsFinished()) {
            outcome = {RunEnd::kFinished, {}};
            break;
        }
        if (Fiber* next = PickReady()) {
            SwitchTo(*next);
            continue;
        }
        if (FireNextTimersBy(until)) continue;
        if (timers_.empty()) {
            if (target == nullptr) {
                // Idle: time still passes up to `until`.
                if (until != kNever) now_ = std::max(now_, until);
                outcome = {until == kNever ? RunEnd::kFinished : RunEnd::kTimeReached, {}};
                break;
            }
            faultReport_ = "deadlock at " + FormatVirtualTime(now_) +
                           ": every fiber waits and no deadline remains\n" + DescribeFibers() +
                           StressNote();
            faulted_ = true;
            UnwindAll();
            outcome = {RunEnd::kDeadlock, faultReport_};
            break;
        }
        // The next timer lies beyond `until`.
        now_ = std::max(now_, until);
        outcome = {RunEnd::kTimeReached, {}};
        break;
    }
    runTarget_ = nullptr;
    tCurrent_ = previous;
    return outcome;
}

bool Scheduler::ContinueInPlace(Fiber& self) {
    // The turns of Run's loop that only move time and fire timers, taken here until a
    // fiber is to run: when it is `self` again (a timer fiber between ticks, a sleeper
    // whose deadline is next), two stack switches and their hooks are saved. Anything
    // else (a fault, the target finished, the end of the run, another fiber to run, a
    // deadlock) goes back to Run, which finds the state as its own turns would have left
    // it. Stress mode picks fibers at random in Run alone.
    if (random_) return false;
    current_ = nullptr;
    for (;;) {
        if (faulted_ || (runTarget_ != nullptr && runTarget_->IsFinished())) break;
        if (!ready_.Empty()) {
            if (ready_.Front() != &self) break;
            ready_.Take(0);
            current_ = &self;
            self.state_ = FiberState::kRunning;
            return true;
        }
        if (!FireNextTimersBy(runUntil_)) break;
    }
    current_ = &self;
    return false;
}

bool Scheduler::FireNextTimersBy(VirtualTime until) {
    if (timers_.empty() || timers_.front().time > until) return false;
    now_ = timers_.front().time;
    FireTimersAt(now_);
    return true;
}

// --- switching ---

void Scheduler::FiberMain() {
    Scheduler& scheduler = *tCurrent_;
    Fiber& self = *scheduler.current_;
    FinishSwitch(nullptr, &scheduler.schedulerStackBottom_, &scheduler.schedulerStackSize_);
    try {
        self.body_();
    } catch (const FiberUnwind&) {
    } catch (const std::exception& e) {
        scheduler.FaultLater("fiber '" + self.Name() + "' threw: " + e.what());
    } catch (...) {
        scheduler.FaultLater("fiber '" + self.Name() + "' threw an unknown exception");
    }
    self.body_ = nullptr;
    self.state_ = FiberState::kFinished;
    scheduler.finishedFiber_ = &self;
    self.WakeWaiters();
    scheduler.SwitchToScheduler();
}

void Scheduler::SwitchTo(Fiber& fiber) {
    current_ = &fiber;
    fiber.state_ = FiberState::kRunning;
    if (!fiber.started_) {
        fiber.started_ = true;
        fiber.stackPointer_ =
            PrepareContext(fiber.stack_->Bottom(), fiber.stack_->Size(), &Scheduler::FiberMain);
    }
    higherReady_ = false;
    if (switchHook_ != nullptr) switchHook_(switchHookContext_, &fiber);
    StartSwitch(&schedulerFakeStack_, fiber.stack_->Bottom(), fiber.stack_->Size());
    KaldritSwitchContext(&schedulerStackPointer_, fiber.stackPointer_);
    FinishSwitch(schedulerFakeStack_, nullptr, nullptr);
    current_ = nullptr;
    if (switchHook_ != nullptr) switchHook_(switchHookContext_, nullptr);
    if (finishedFiber_ != nullptr) {
        Fiber& finished = *finishedFiber_;
        finishedFiber_ = nullptr;
        RetireFinished(finished);
    }
}

void Scheduler::SwitchToScheduler() {
    Fiber& self = *current_;
    const bool finished = self.state_ == FiberState::kFinished;
    StartSwitch(finished ? nullptr : &self.fakeStack_, schedulerStackBottom_, schedulerStackSize_);
    KaldritSwitchContext(&self.stackPointer_, schedulerStackPointer_);
    FinishSwitch(self.fakeStack_, &schedulerStackBottom_, &schedulerStackSize_);
}

Fiber* Scheduler::PickReady() {
    if (ready_.Empty()) return nullptr;
    std::size_t index = 0;
    if (random_) index = random_->Below(ready_.FrontPrioritySize());
    return &ready_.Take(index);
}

void Scheduler::MakeReady(Fiber& fiber) {
    fiber.state_ = FiberState::kReady;
    if (fiber.suspendCount_ > 0) {
        fiber.readyWhileSuspended_ = true;
        return;
    }
    ready_.PushBack(fiber);
    if (current_ != nullptr && &fiber != current_ && fiber.priority_ > current_->priority_) {
        higherReady_ = true;
    }
}

void Scheduler::ReadyList::PushBack(Fiber& fiber) {
    if (fiber.onReadyList_) return;  // already waiting for its turn
    fiber.onReadyList_ = true;
    // Behind every fiber of its priority or higher: from the tail, which is the place
    // when every fiber has the same priority.
    Fiber* after = tail_;
    while (after != nullptr && after->priority_ < fiber.priority_) after = after->readyPrev_;
    fiber.readyPrev_ = after;
    fiber.readyNext_ = after != nullptr ? after->readyNext_ : head_;
    (after != nullptr ? after->readyNext_ : head_) = &fiber;
    (fiber.readyNext_ != nullptr ? fiber.readyNext_->readyPrev_ : tail_) = &fiber;
    ++size_;
}

std::size_t Scheduler::ReadyList::FrontPrioritySize() const {
    if (head_ == nullptr || tail_->priority_ == head_->priority_) return size_;
    std::size_t count = 0;
    for (const Fiber* fiber = head_; fiber != nullptr && fiber->priority_ == head_->priority_;
         fiber = fiber->readyNext_) {
        ++count;
    }
    return count;
}

// --- priorities and suspension ---

void Scheduler::SetPriority(Fiber& fiber, int priority) {
    fiber.basePriority_ = priority;
    fiber.priority_ = priority;
    if (fiber.onReadyList_) {
        ready_.Remove(fiber);
        MakeReady(fiber);
    }
    // The running fiber lowered below a ready one gives way at its next point.
    if (&fiber == current_ && !ready_.Empty() && ready_.Front()->priority_ > priority) {
        higherReady_ = true;
    }
}

std::uint32_t Scheduler::Suspend(Fiber& fiber) {
    const std::uint32_t previous = fiber.suspendCount_++;
    if (fiber.IsFinished()) return previous;
    if (fiber.onReadyList_) {
        ready_.Remove(fiber);
        fiber.readyWhileSuspended_ = true;
    }
    if (&fiber == current_) {
        // Stops here until resumed; ready all along.
        fiber.state_ = FiberState::kReady;
        fiber.readyWhileSuspended_ = true;
        SwitchToScheduler();
        if (faulted_) FaultPoint();
    }
    return previous;
}

std::uint32_t Scheduler::Resume(Fiber& fiber) {
    const std::uint32_t previous = fiber.suspendCount_;
    if (previous == 0) return 0;
    if (--fiber.suspendCount_ == 0 && fiber.readyWhileSuspended_) {
        fiber.readyWhileSuspended_ = false;
        MakeReady(fiber);
    }
    return previous;
}

Fiber& Scheduler::ReadyList::Take(std::size_t index) {
    Fiber* fiber = head_;
    while (index-- > 0) fiber = fiber->readyNext_;  // only stress mode walks
    Remove(*fiber);
    return *fiber;
}

void Scheduler::ReadyList::Remove(Fiber& fiber) {
    if (!fiber.onReadyList_) return;
    (fiber.readyPrev_ != nullptr ? fiber.readyPrev_->readyNext_ : head_) = fiber.readyNext_;
    (fiber.readyNext_ != nullptr ? fiber.readyNext_->readyPrev_ : tail_) = fiber.readyPrev_;
    fiber.readyPrev_ = nullptr;
    fiber.readyNext_ = nullptr;
    fiber.onReadyList_ = false;
    --size_;
}

void Scheduler::ReadyList::Clear() {
    while (head_ != nullptr) Remove(*head_);
}

// --- waits ---

int Scheduler::FaultPoint() {
    // A wait inside a destructor that runs because of the unwinding must not throw
    // again; it fails instead.
    if (std::uncaught_exceptions() > 0) return kWaitAborted;
    throw FiberUnwind{};
}

int Scheduler::Wait(std::span<Waitable* const> objects, WaitType type, VirtualTime deadline,
                    const char* what) {
    Fiber* self = current_;
    if (faulted_) return FaultPoint();
    MaybePreempt();
    if (objects.size() > kMaxWaitObjects) {
        std::fprintf(stderr, "fiber '%s': %s waits for %zu objects, more than %zu\n",
                     self->Name().c_str(), what, objects.size(), kMaxWaitObjects);
        std::abort();
    }
    WaitBlock blocks[kMaxWaitObjects];  // set only for the objects waited on, when blocking
    WaitRequest request{self, objects, type, deadline, what, blocks};
    if (TrySatisfy(request)) return request.result;
    if (deadline <= now_) return kWaitTimedOut;
    Block(request);
    if (faulted_) {
        if (self->wait_ != nullptr) FinishWait(request, kWaitAborted);
        ready_.Remove(*self);
        self->state_ = FiberState::kRunning;
        return FaultPoint();
    }
    return request.result;
}

void Scheduler::SleepUntil(VirtualTime deadline, const char* what) {
    Wait({}, WaitType::kAny, deadline, what);
}

void Scheduler::Yield() {
    if (faulted_) {
        FaultPoint();
        return;
    }
    current_->priority_ = current_->basePriority_;  // a boost lasts one turn
    MakeReady(*current_);
    SwitchToScheduler();
    if (faulted_) FaultPoint();
}

void Scheduler::PreemptSometimes() {
    // Only a running fiber of a run that goes on is switched; only then is the seed's
    // sequence drawn from, so every seed replays the same switches.
    if (current_ == nullptr || faulted_) return;
    if (higherReady_) {
        higherReady_ = false;
        if (!ready_.Empty() && ready_.Front()->priority_ > current_->priority_) {
            Yield();
            return;
        }
    }
    if (random_ && random_->OneIn(4)) Yield();
}

void Scheduler::Block(WaitRequest& request) {
    Fiber& self = *request.fiber;
    self.priority_ = self.basePriority_;  // a boost lasts one turn
    self.wait_ = &request;
    self.state_ = FiberState::kBlocked;
    for (std::size_t i = 0; i < request.objects.size(); ++i) {
        request.blocks[i].request = &request;
        request.objects[i]->Enqueue(request.blocks[i]);
    }
    if (request.deadline != kNever) AddTimer(request.deadline, &request, nullptr);
    if (!ContinueInPlace(self)) SwitchToScheduler();
}

bool Scheduler::TrySatisfy(WaitRequest& request) {
    Fiber& fiber = *request.fiber;
    if (request.objects.empty()) return false;
    if (request.type == WaitType::kAny) {
        for (std::size_t i = 0; i < request.objects.size(); ++i) {
            if (request.objects[i]->IsSignaledFor(fiber)) {
                request.objects[i]->Acquire(fiber);
                request.result = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    for (Waitable* object : request.objects) {
        if (!object->IsSignaledFor(fiber)) return false;
    }
    for (Waitable* object : request.objects) object->Acquire(fiber);
    request.result = 0;
    return true;
}

void Scheduler::FinishWait(WaitRequest& request, int result) {
    for (std::size_t i = 0; i < request.objects.size(); ++i) {
        request.objects[i]->Dequeue(request.blocks[i]);
    }
    if (request.hasTimer) RemoveTimer(request.timerSlot);
    request.result = result;
    Fiber& fiber = *request.fiber;
    fiber.wait_ = nullptr;
    // Woken by an object, a fiber in the dynamic range runs a level higher for a turn.
    if (result >= 0 && fiber.boostEnabled_ && fiber.basePriority_ < kHighestDynamicPriority) {
        fiber.priority_ = fiber.basePriority_ + 1;
    }
    MakeReady(fiber);
}

void Scheduler::OnSignaled(Waitable& object) {
    for (WaitBlock* block = object.firstWaiter_; block != nullptr;) {
        WaitRequest& request = *block->request;
        // The next waiter that is another wait: a satisfied wait leaves every queue,
        // and it may have queued here twice when it names the object twice.
        WaitBlock* next = block->next;
        while (next != nullptr && next->request == &request) next = next->next;
        if (TrySatisfy(request)) FinishWait(request, request.result);
        block = next;
    }
}

// --- timers ---

void Scheduler::AddTimer(VirtualTime time, WaitRequest* wait, Timer* timer) {
    // A hole at the end, filled where the new entry settles. The entry travels in
    // registers, not through the heap slot it is about to leave.
    timers_.emplace_back();
    SiftTimerUp(timers_.size() - 1, {time, nextTimerSequence_++, wait, timer});
}

// Puts `entry` at `slot` and tells its owner where it is.
void Scheduler::PlaceTimer(std::size_t slot, const TimerEntry& entry) {
    timers_[slot] = entry;
    if (entry.wait != nullptr) {
        entry.wait->timerSlot = slot;
        entry.wait->hasTimer = true;
    } else {
        entry.timer->slot_ = slot;
    }
}

// Both sifts are inlined where they are used, so the entry they move stays in registers:
// passed through memory, it is written a field at a time and read back whole, which the
// processor cannot forward from its store buffer, and every (micro)frame waits for it.
__attribute__((always_inline)) inline void Scheduler::SiftTimerUp(std::size_t slot,
                                                                  const TimerEntry entry) {
    while (slot > 0) {
        const std::size_t parent = (slot - 1) / 2;
        if (!entry.Before(timers_[parent])) break;
        PlaceTimer(slot, timers_[parent]);
        slot = parent;
    }
    PlaceTimer(slot, entry);
}

__attribute__((always_inline)) inline void Scheduler::SiftTimerDown(std::size_t slot,
                                                                    const TimerEntry entry) {
    const std::size_t size = timers_.size();
    for (;;) {
        std::size_t child = 2 * slot + 1;
        if (child >= size) break;
        if (child + 1 < size && timers_[child + 1].Before(timers_[child])) ++child;
        if (!timers_[child].Before(entry)) break;
        PlaceTimer(slot, timers_[child]);
        slot = child;
    }
    PlaceTimer(slot, entry);
}

// Takes the entry at `slot` out; its owner no longer has a timer.
void Scheduler::RemoveTimer(std::size_t slot) {
    const TimerEntry removed = timers_[slot];
    if (removed.wait != nullptr) removed.wait->hasTimer = false;
    const TimerEntry last = timers_.back();
    timers_.pop_back();
    if (slot == timers_.size()) return;
    // The last entry fills the hole at `slot`, moving up or down from there.
    if (slot > 0 && last.Before(timers_[(slot - 1) / 2])) {
        SiftTimerUp(slot, last);
    } else {
        SiftTimerDown(slot, last);
    }
}

void Scheduler::FireTimersAt(VirtualTime time) {
    while (!timers_.empty() && timers_.front().time <= time) {
        const TimerEntry entry = timers_.front();
        RemoveTimer(0);
        if (entry.wait != nullptr) {
            FinishWait(*entry.wait, kWaitTimedOut);
            continue;
        }
        Timer& timer = *entry.timer;
        if (!timer.queued_) {
            timer.queued_ = true;
            dueTimers_.push_back(&timer);
        }
        if (timer.period_ > 0) {
            timer.due_ += timer.period_;
            AddTimer(timer.due_, nullptr, &timer);
        } else {
            timer.armed_ = false;
        }
    }
    if (!dueTimers_.empty() && timerFiber_->wait_ != nullptr) {
        FinishWait(*timerFiber_->wait_, 0);
    }
}

void Scheduler::RunTimerCallbacks() {
    while (!dueTimers_.empty()) {
        Timer* timer = dueTimers_.front();
        dueTimers_.erase(dueTimers_.begin());
        timer->queued_ = false;
        // Copies: the callback may re-arm or even destroy its timer.
        if (timer->plainCallback_ != nullptr) {
            const Timer::PlainCallback callback = timer->plainCallback_;
            void* const context = timer->context_;
            callback(context);
            continue;
        }
        const std::function<void()> callback = timer->callback_;
        callback();
    }
}

// --- faults ---

void Scheduler::Fault(std::string report) {
    FaultLater(std::move(report));
    if (current_ == nullptr) {
        std::fprintf(stderr, "%s\n", faultReport_.c_str());
        std::abort();
    }
    if (std::uncaught_exceptions() == 0) throw FiberUnwind{};
    // Already unwinding: this fiber cannot unwind twice, so it is abandoned.
    current_->state_ = FiberState::kFinished;
    current_->WakeWaiters();
    SwitchToScheduler();
    std::abort();  // never resumed
}

void Scheduler::FaultLater(std::string report) {
    if (faulted_) return;
    faulted_ = true;
    faultReport_ = std::move(report);
    if (current_ != nullptr) {
        faultReport_ +=
            "\n  (in fiber '" + current_->Name() + "' at " + FormatVirtualTime(now_) + ")";
    }
    faultReport_ += StressNote();
}

void Scheduler::UnwindAll() {
    // Resume every live fiber once more; its scheduling point throws FiberUnwind.
    // A fiber that never ran has nothing to unwind.
    for (bool again = true; again;) {
        again = false;
        for (std::size_t i = 0; i < fibers_.size(); ++i) {
            if (fibers_[i] == nullptr) continue;
            Fiber& fiber = *fibers_[i];
            if (fiber.IsFinished()) continue;
            if (!fiber.started_) {
                fiber.body_ = nullptr;
                fiber.state_ = FiberState::kFinished;
                ready_.Remove(fiber);
                RetireFinished(fiber);
                continue;
            }
            if (fiber.wait_ != nullptr) FinishWait(*fiber.wait_, kWaitAborted);
            ready_.Remove(fiber);
            SwitchTo(fiber);
            again = true;
        }
    }
    ready_.Clear();
    dueTimers_.clear();
}

std::string Scheduler::StressNote() const {
    if (!options_.stressSeed) return {};
    return "\n  (stress seed " + std::to_string(*options_.stressSeed) +
           ": set KALDRIT_STRESS_SEED=" + std::to_string(*options_.stressSeed) + " to replay)";
}

std::string Scheduler::DescribeFibers() const {
    std::ostringstream out;
    for (const auto& fiber : fibers_) {
        if (fiber == nullptr || fiber->IsFinished() || fiber->daemon_) continue;
        out << "  fiber '" << fiber->Name() << "': ";
        const WaitRequest* wait = fiber->wait_;
        if (wait == nullptr) {
            out << (fiber->suspendCount_ > 0 ? "suspended" : StateName(fiber->State())) << "\n";
            continue;
        }
        out << wait->what;
        if (!wait->objects.empty()) {
            out << (wait->type == WaitType::kAll ? " for all of " : " for ");
            for (std::size_t i = 0; i < wait->objects.size(); ++i) {
                if (i > 0) out << (wait->type == WaitType::kAll ? ", " : " or ");
                const Waitable& object = *wait->objects[i];
                out << object.Describe();
                if (object.DebugName() != nullptr) out << " '" << object.DebugName() << "'";
            }
        }
        if (wait->deadline == kNever) {
            out << ", no deadline\n";
        } else {
            out << ", until " << FormatVirtualTime(wait->deadline) << "\n";
        }
    }
    return out.str();
}

// --- Timer ---

Timer::Timer(Scheduler& scheduler, std::string name, std::function<void()> callback)
    : scheduler_(scheduler), name_(std::move(name)), callback_(std::move(callback)) {}

Timer::Timer(Scheduler& scheduler, std::string name, PlainCallback callback, void* context)
    : scheduler_(scheduler), name_(std::move(name)), plainCallback_(callback), context_(context) {}

Timer::~Timer() {
    Cancel();
}

void Timer::Start(VirtualTime due, VirtualTime period) {
    Cancel();
    due_ = due;
    period_ = period;
    armed_ = true;
    scheduler_.AddTimer(due_, nullptr, this);
}

void Timer::Cancel() {
    if (armed_) {
        scheduler_.RemoveTimer(slot_);
        armed_ = false;
    }
    if (queued_) {
        auto& due = scheduler_.dueTimers_;
        due.erase(std::remove(due.begin(), due.end(), this), due.end());
        queued_ = false;
    }
}

std::string FormatVirtualTime(VirtualTime time) {
    char text[40];
    const char* sign = time < 0 ? "-" : "";
    const auto magnitude = static_cast<unsigned long long>(time < 0 ? -time : time);
    std::snprintf(text, sizeof text, "%s%llu.%07llu s", sign, magnitude / kSecond,
                  magnitude % kSecond);
    return text;
}

}  // namespace platform
