/*
 * Implements contexts that share one State: a context ends once, by cancel, release, its parent
 * ending or a deadline, and ending runs its registered callbacks outside the lock. A child copies
 * the parent's deadline and registers an onDone callback on the parent, so ending flows downward
 * with the parent's reason. One process-wide timer thread holds deadlines by weak reference, so a
 * destroyed context is skipped. An OnDoneHandle unregisters its callback, or waits for running
 * callbacks to finish when it comes too late.
 */
#include "support/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrova::support {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  // Set only on the shared background state, which never ends and accepts no callbacks or
  // deadlines.
  bool neverEnds = false;
  bool done = false;
  // Chooses err's kind: deadlineExceeded when true, canceled otherwise.
  bool byDeadline = false;
  std::optional<Clock::time_point> deadline;
  // Ids increase, so callbacks run in registration order, and each handle erases its own by id.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  // While callbacks run, handles being reset from other threads wait for them.
  bool running = false;
  // Lets a handle reset from inside a callback skip waiting for itself.
  std::thread::id runningThread;
  // Keeps this child's callback registered on its parent until release drops it.
  OnDoneHandle parentLink;
  // The timer entry for the current deadline, so a replaced or released deadline can be withdrawn.
  std::optional<std::pair<Clock::time_point, std::uint64_t>> timerKey;
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

// Only the first call counts; later ones return at once, so the first reason sticks.
void end(const StatePtr& s, bool byDeadline) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->byDeadline = byDeadline;
    callbacks = std::move(s->callbacks);
    // A moved-from map is only valid but unspecified; clearing makes sure it is empty.
    s->callbacks.clear();
    s->running = true;
    s->runningThread = std::this_thread::get_id();
  }
  // Waiters wake before the callbacks run, not after.
  s->cv.notify_all();
  // Without the lock, a callback may use this context: onDone then runs its function at once, and
  // handle resets from this thread do not wait.
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(s->mu);
    s->running = false;
  }
  s->cv.notify_all();
}

// One thread fires every deadline of the process, so deadlines end contexts by
// themselves even when nobody is waiting on them.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // The timer's state lives until the process ends: a context may still be made or
    // destroyed while static objects go. Its thread is owned by `owner`, which ends and
    // joins it at exit, so no deadline fires into objects already destroyed.
    static DeadlineTimer* timer = new DeadlineTimer();
    static const struct Owner {
      DeadlineTimer* timer;
      ~Owner() { timer->stop(); }
    } owner{timer};
    return *timer;
  }

  // Ends the thread and waits for it; deadlines added later never fire.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // A deadline's callbacks that end the process would wait here for themselves.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::pair<Clock::time_point, std::uint64_t> add(Clock::time_point when, const StatePtr& s) {
    std::lock_guard lock(mu_);
    // The counter keeps keys distinct when two deadlines fall on the same time point.
    auto key = std::make_pair(when, nextId_++);
    // Only a new earliest entry must wake the thread, which otherwise sleeps until the current
    // first deadline.
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(key, s);
    if (earliest) cv_.notify_one();
    return key;
  }

  void remove(const std::pair<Clock::time_point, std::uint64_t>& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  DeadlineTimer() : thread_([this] { loop(); }) {}

  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = entries_.begin()->first.first;
      if (Clock::now() < when) {
        // A notify also wakes this wait; the loop then rechecks which entry comes first.
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::State> due = entries_.begin()->second;
      entries_.erase(entries_.begin());
      // The lock is dropped while the context ends, since its callbacks may add or remove
      // deadlines, which take mu_.
      lock.unlock();
      if (auto s = due.lock()) end(s, true);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<Context::State>> entries_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  // Last: it starts once the members it uses are made.
  std::thread thread_;
};

// A single shared state, the one every default-constructed Context uses.
StatePtr backgroundState() {
  static StatePtr s = [] {
    auto st = std::make_shared<Context::State>();
    st->neverEnds = true;
    return st;
  }();
  return s;
}

}  // namespace

OnDoneHandle::OnDoneHandle(OnDoneHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

OnDoneHandle& OnDoneHandle::operator=(OnDoneHandle&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void OnDoneHandle::reset() {
  if (!state_) return;
  // The handle is emptied first, so a second reset does nothing.
  auto s = std::static_pointer_cast<Context::State>(std::move(state_));
  state_.reset();
  std::unique_lock lock(s->mu);
  // Still registered: erasing it means it will never run.
  if (s->callbacks.erase(id_) > 0) return;
  // Otherwise the callback has run or is running; wait until end finishes, which returns at once
  // if it already has.
  if (s->runningThread != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return !s->running; });
  }
}

Context::Context() : s_(backgroundState()) {}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(s_->mu);
  if (!s_->done) return std::nullopt;
  if (s_->byDeadline) return Error(std::string(kDeadlineExceeded), ErrorKind::deadlineExceeded);
  return Error(std::string(kContextCanceled), ErrorKind::canceled);
}

bool Context::deadlineExceeded() const {
  std::lock_guard lock(s_->mu);
  return s_->done && s_->byDeadline;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->done; });
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

// The background context returns an empty handle and never calls fn; an ended context calls fn
// now, on this thread, and also returns an empty handle.
OnDoneHandle Context::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->neverEnds) return {};
    if (!s_->done) {
      auto id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return OnDoneHandle(s_, id);
    }
  }
  fn();
  return {};
}

namespace {

StatePtr makeChild(const Context& parent, const std::shared_ptr<Context::State>& parentState) {
  auto child = std::make_shared<Context::State>();
  {
    std::lock_guard lock(parentState->mu);
    // The copy serves deadline() and armDeadline's comparison; no timer entry is made for it, the
    // child ends through the parent link when the parent's timer fires.
    child->deadline = parentState->deadline;
  }
  std::weak_ptr<Context::State> weakChild = child;
  std::weak_ptr<Context::State> weakParent = parentState;
  // Weak references keep the parent's callback from holding the child alive; an already ended
  // parent runs it immediately, ending the child at once.
  child->parentLink = parent.onDone([weakChild, weakParent] {
    auto c = weakChild.lock();
    auto p = weakParent.lock();
    if (!c) return;
    bool byDeadline = false;
    if (p) {
      std::lock_guard lock(p->mu);
      byDeadline = p->byDeadline;
    }
    end(c, byDeadline);
  });
  return child;
}

// Sets a deadline d from now on s, unless s has ended or has an earlier one.
void armDeadline(const StatePtr& s, Clock::duration d) {
  auto when = Clock::now() + d;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> replaced;
  {
    std::lock_guard lock(s->mu);
    // An equal or earlier deadline wins: with a parent due in 2 s, withDeadline(parent, 5 s) arms
    // nothing and the child ends with the parent at 2 s.
    if (s->done || (s->deadline && *s->deadline <= when)) return;
    s->deadline = when;
    replaced = std::exchange(s->timerKey, std::nullopt);
  }
  if (replaced) DeadlineTimer::instance().remove(*replaced);
  // Zero or negative durations end the context now, with the deadline reason and no timer entry.
  if (d <= Clock::duration::zero()) {
    end(s, true);
    return;
  }
  auto key = DeadlineTimer::instance().add(when, s);
  std::lock_guard lock(s->mu);
  s->timerKey = key;
}

}  // namespace

CancelableContext withCancel(const Context& parent) {
  return CancelableContext(Context(makeChild(parent, parent.s_)));
}

CancelableContext withDeadline(const Context& parent, Clock::duration d) {
  auto child = makeChild(parent, parent.s_);
  armDeadline(child, d);
  return CancelableContext(Context(child));
}

void CancelableContext::expireAfter(Clock::duration d) const {
  if (ctx_.s_ && !ctx_.s_->neverEnds) armDeadline(ctx_.s_, d);
}

CancelableContext& CancelableContext::operator=(CancelableContext&& other) noexcept {
  if (this != &other) {
    release();
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

CancelableContext::~CancelableContext() { release(); }

// Ends with the canceled reason; does nothing once already ended.
void CancelableContext::cancel() const {
  if (ctx_.s_ && !ctx_.s_->neverEnds) end(ctx_.s_, false);
}

// Ends the context, then detaches it from its parent and the timer so neither keeps a callback or
// entry for it.
void CancelableContext::release() {
  auto s = ctx_.s_;
  if (!s || s->neverEnds) return;
  end(s, false);
  OnDoneHandle link;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> key;
  {
    std::lock_guard lock(s->mu);
    link = std::move(s->parentLink);
    key = std::exchange(s->timerKey, std::nullopt);
  }
  // Reset outside s->mu, since it locks the parent's mutex and may wait for the parent's
  // callbacks.
  link.reset();
  if (key) DeadlineTimer::instance().remove(*key);
}

}  // namespace kestrova::support
