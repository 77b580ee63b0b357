#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "apk/device.hpp"
#include "apk/inspect.hpp"
#include "apk/verdict.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/thread_group.hpp"
#include "support/wait_group.hpp"

namespace kestrova::sources {
class relayClient;
}

namespace kestrova::service {

// The state words of the status record.
namespace state {
inline constexpr std::string_view disconnected = "disconnected";
inline constexpr std::string_view awaitingAuthorization = "awaiting_authorization";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view installing = "installing";
inline constexpr std::string_view success = "success";
inline constexpr std::string_view indeterminate = "indeterminate";
inline constexpr std::string_view actionableFailure = "actionable_failure";
inline constexpr std::string_view empty = "empty";
}  // namespace state

// Which ADB engine serves the device operations, as /health names it.
namespace engine {
inline constexpr std::string_view platformTools = "platform-tools";
inline constexpr std::string_view builtIn = "built-in";
inline constexpr std::string_view none = "none";
}  // namespace engine

inline constexpr std::string_view kReadyToConnect = "Ready to connect.";

// Which device operation the status record speaks of; the page shows each its own way.
enum class Operation { none, uploadInstall, relayInstall, shell, scan, launch };

// Where a running operation is, a closed set the page reads instead of guessing from the
// message. A progress step decides the record's state word (stateOf); once an operation
// has finished its step is done.
enum class Step {
  idle,              // nothing has run yet
  downloading,       // from the relay
  connecting,        // starting adb, dialling the TV, waiting for it to come online
  awaitingApproval,  // the TV shows its debugging prompt
  connected,         // the TV accepted the connection
  transferring,      // the APK's bytes go to the TV
  installing,        // the package manager works on it
  running,           // a shell command runs
  done,              // the operation finished; the state word tells how
};

std::string_view operationName(Operation operation);
std::string_view stepName(Step step);
// The state word of a progress step ("disconnected" while connecting or downloading).
std::string_view stateOf(Step step);

// How an operation ended: the final state word and sentence and, for a failure, what
// kind it was (and a detail such as the package manager's failure code).
struct Outcome {
  std::string state;
  std::string message;
  std::optional<support::ErrorKind> kind;
  std::optional<std::string> detail;

  static Outcome success(std::string_view message);
  // actionable_failure with the error's text, kind and detail.
  static Outcome failure(const support::Error& error);
  // actionable_failure with a sentence of its own, keeping the error's kind and detail.
  static Outcome failure(std::string_view message, const support::Error& cause);
  static Outcome failure(std::string_view message, support::ErrorKind kind);
  bool succeeded() const { return state == service::state::success; }
};

// How far a transfer has come, in bytes; total is what the whole transfer will be. When
// the relay's download feeds the TV while it runs, received is how much has come from the
// relay and done how much has gone to the TV.
struct transferProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> received;
};

// The status record the page polls: state and message, always written together, which
// operation wrote them and at which step, the progress of the transfer that is running,
// if one is, and a failure's kind.
struct status {
  std::string State;
  std::string Message;
  std::optional<transferProgress> Progress;
  Operation Op = Operation::none;
  Step CurrentStep = Step::idle;
  // Which operation since the bridge started wrote the record (1 for the first, 0 before
  // any): two operations that end the same way still read as two outcomes.
  std::uint64_t Run = 0;
  std::optional<support::ErrorKind> Kind;
  std::optional<std::string> Detail;
  // What the latest install knows of its app, of the TV and whether the one can take the
  // other; kept after it ends, until the next install starts.
  std::shared_ptr<const apk::AppDetails> App;
  std::optional<std::string> AppProblem;  // why the app's details could not be read
  std::optional<apk::DeviceProfile> Tv;
  std::optional<apk::Verdict> Verdict;
};

// The bridge state: facts fixed at start, the root context that shutdown cancels, the
// operation slot that lets one device operation run at a time, and the status record.
class app {
 public:
  // adbEngine names the engine that serves; left empty it follows adbPath (platform-tools
  // when adb was found, none otherwise).
  app(std::string adbPath, std::string csrf, std::shared_ptr<const sources::relayClient> relay,
      std::string adbEngine = {});
  // Cancels the operations still running and waits for them.
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // Fixed at start, read without a lock.
  const std::string adbPath;
  const std::string adbEngine;
  // Whether any engine can drive a device; operations refuse to start otherwise.
  bool adbServes() const { return adbEngine != engine::none; }
  const std::string csrf;
  const std::shared_ptr<const sources::relayClient> relay;
  const support::Context& ctx() const { return root_.ctx(); }

  // Takes the slot for an operation; false (and nothing changed) when it is held. The
  // status record names the operation from its first update or finish on, so an earlier
  // outcome never reads as this operation's.
  bool begin(Operation operation);
  // Sets the step (and with it the state word) and the message; a transfer's progress
  // ends with the stage it belonged to.
  void update(Step step, std::string_view message);
  // Sets step, message and the progress of a transfer that spans stages, all at once.
  void update(Step step, std::string_view message, std::optional<transferProgress> progress);
  // Publishes how far the running transfer has come; kept until the next update or finish.
  void setProgress(std::uint64_t done, std::uint64_t total);
  void setProgress(const transferProgress& progress);
  // Writes the final record and frees the slot in one step.
  void finish(const Outcome& outcome);
  void finish(std::string_view state, std::string_view message);
  status currentStatus() const;
  bool busy() const;

  // The running install's app, once read, or why it could not be.
  void setApp(std::shared_ptr<const apk::AppDetails> details);
  void setAppProblem(std::string_view problem);
  void setTv(apk::DeviceProfile tv);
  void setVerdict(apk::Verdict verdict);
  // The app of the latest install that succeeded, for opening it on the TV.
  std::shared_ptr<const apk::AppDetails> installedApp() const;

  // A background operation; move-only, so it can own what it works on (its workspace).
  using Task = std::move_only_function<void(const support::Context&)>;
  // Runs operation(root context) in a background task counted in opsWG. The operation and
  // everything it owns are destroyed when it ends, however it ends, before opsWG drops.
  void startOperation(Task task);
  void cancelOperations() { root_.cancel(); }
  // Waits until no request is inside the front, then until no operation remains.
  void waitForCleanup();

  support::WaitGroup reqWG;
  support::WaitGroup opsWG;

 private:
  support::CancelableContext root_;
  mutable std::shared_mutex mu_;
  // Called under the lock by every write: the first write of an install clears what the
  // previous install learned, so its app and verdict never read as this one's.
  void firstWrite();

  bool busy_ = false;
  bool fresh_ = false;                   // the slot holder has not written yet
  std::uint64_t begun_ = 0;              // operations begun since the start
  Operation running_ = Operation::none;  // the slot holder's operation
  status status_;
  std::shared_ptr<const apk::AppDetails> installed_;
  // The operations' threads; last, so they are joined before the state they use goes.
  support::ThreadGroup operations_;
};

}  // namespace kestrova::service
