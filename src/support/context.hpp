#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "support/error.hpp"

namespace kestrova::support {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class Context;
class CancelableContext;

// Keeps an onDone callback registered; destroying or resetting it unregisters the
// callback. If the callback is running in another thread at that moment, reset() waits
// for it to return, so a callback never outlives what it refers to.
class OnDoneHandle {
 public:
  OnDoneHandle() = default;
  OnDoneHandle(OnDoneHandle&& other) noexcept;
  OnDoneHandle& operator=(OnDoneHandle&& other) noexcept;
  OnDoneHandle(const OnDoneHandle&) = delete;
  OnDoneHandle& operator=(const OnDoneHandle&) = delete;
  ~OnDoneHandle() { reset(); }

  void reset();

 private:
  friend class Context;
  struct State;
  OnDoneHandle(std::shared_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<void> state_;
  std::uint64_t id_ = 0;
};

// A cancellation context: ended once, by its owner or when its deadline passes (a timer
// fires it, nobody has to look), and ended with its parent. Copies share one state.
class Context {
 public:
  // The empty background context: never ends.
  Context();
  static Context background() { return Context(); }

  bool done() const;
  // The reason the context ended: "context canceled" or "context deadline exceeded".
  std::optional<Error> err() const;
  bool deadlineExceeded() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends or the time passes; true when it ended.
  bool waitFor(Clock::duration d) const;
  void wait() const;

  // Runs fn once when the context ends (at once, in this thread, if it already has).
  // Callbacks run in the thread that ends the context and must not block for long.
  [[nodiscard]] OnDoneHandle onDone(std::function<void()> fn) const;

  struct State;

 private:
  friend class CancelableContext;
  friend CancelableContext withCancel(const Context& parent);
  friend CancelableContext withDeadline(const Context& parent, Clock::duration d);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Owns a child context. Destroying it releases the child (cancelling it and detaching it
// from its parent and from the deadline timer), which is what a scoped deadline needs.
class CancelableContext {
 public:
  CancelableContext(CancelableContext&&) noexcept = default;
  CancelableContext& operator=(CancelableContext&&) noexcept;
  CancelableContext(const CancelableContext&) = delete;
  CancelableContext& operator=(const CancelableContext&) = delete;
  ~CancelableContext();

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT: reads like Go's ctx
  void cancel() const;
  // Gives the context a deadline d from now, unless it has an earlier one: for a limit
  // that starts when something else happens, later than the context was made.
  void expireAfter(Clock::duration d) const;

 private:
  friend CancelableContext withCancel(const Context& parent);
  friend CancelableContext withDeadline(const Context& parent, Clock::duration d);
  explicit CancelableContext(Context c) : ctx_(std::move(c)) {}
  void release();
  Context ctx_;
};

CancelableContext withCancel(const Context& parent);
CancelableContext withDeadline(const Context& parent, Clock::duration d);

}  // namespace kestrova::support
