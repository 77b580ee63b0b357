/*
 * Names the operations and steps, maps each step to a state word, and builds outcomes. app holds
 * the bridge's one operation slot and the status record behind a shared mutex. An operation calls
 * begin, then any mix of update, setProgress and the set* calls, then finish, which frees the
 * slot. The first write after begin stamps the record with the run number and, for installs,
 * clears what the previous install learned. startOperation runs tasks on the thread group, counted
 * in opsWG until each task and what it owns are gone.
 */
#include "service/app.hpp"

#include <mutex>

namespace kestrova::service {

std::string_view operationName(Operation operation) {
  switch (operation) {
    case Operation::none:
      return "none";
    case Operation::uploadInstall:
      return "upload_install";
    case Operation::relayInstall:
      return "relay_install";
    case Operation::shell:
      return "shell";
    case Operation::scan:
      return "scan";
    case Operation::launch:
      return "launch";
  }
  // A value outside the enumerators falls out of the switch and reads as "none".
  return "none";
}

std::string_view stepName(Step step) {
  switch (step) {
    case Step::idle:
      return "idle";
    case Step::downloading:
      return "downloading";
    case Step::connecting:
      return "connecting";
    case Step::awaitingApproval:
      return "awaiting_approval";
    case Step::connected:
      return "connected";
    case Step::transferring:
      return "transferring";
    case Step::installing:
      return "installing";
    case Step::running:
      return "running";
    case Step::done:
      return "done";
  }
  return "idle";
}

// done maps to disconnected only here; finish writes the outcome's state word itself.
std::string_view stateOf(Step step) {
  switch (step) {
    case Step::idle:
    case Step::downloading:
    case Step::connecting:
    case Step::done:
      return state::disconnected;
    case Step::awaitingApproval:
      return state::awaitingAuthorization;
    case Step::connected:
    case Step::running:
      return state::connected;
    case Step::transferring:
    case Step::installing:
      return state::installing;
  }
  return state::disconnected;
}

// A success carries no kind or detail.
Outcome Outcome::success(std::string_view message) {
  return Outcome{std::string(state::success), std::string(message), std::nullopt, std::nullopt};
}

Outcome Outcome::failure(const support::Error& error) { return failure(error.text(), error); }

Outcome Outcome::failure(std::string_view message, const support::Error& cause) {
  return Outcome{std::string(state::actionableFailure), std::string(message), cause.kind(),
                 cause.detail()};
}

Outcome Outcome::failure(std::string_view message, support::ErrorKind kind) {
  return Outcome{std::string(state::actionableFailure), std::string(message), kind, std::nullopt};
}

// adbEngine is initialized after the adbPath member, which it reads (adbPathIn has been moved
// from). With no engine given, an empty adbPath gives "none" and any other path gives
// "platform-tools".
app::app(std::string adbPathIn, std::string csrfIn,
         std::shared_ptr<const sources::relayClient> relayIn, std::string adbEngineIn)
    : adbPath(std::move(adbPathIn)),
      adbEngine(adbEngineIn.empty()
                    ? std::string(adbPath.empty() ? engine::none : engine::platformTools)
                    : std::move(adbEngineIn)),
      csrf(std::move(csrfIn)),
      relay(std::move(relayIn)),
      root_(support::withCancel(support::Context::background())),
      status_{std::string(state::disconnected),
              std::string(kReadyToConnect),
              std::nullopt,
              Operation::none,
              Step::idle,
              0,
              std::nullopt,
              std::nullopt,
              nullptr,
              std::nullopt,
              std::nullopt,
              std::nullopt} {}

// running_ changes now, but status_.Op only changes at the first write. Until then the record
// still shows the previous operation.
bool app::begin(Operation operation) {
  std::unique_lock lock(mu_);
  if (busy_) return false;
  busy_ = true;
  fresh_ = true;
  // The first begin makes begun_ 1, which the first write copies to Run.
  ++begun_;
  running_ = operation;
  return true;
}

// Runs under mu_ held by the caller. Shell, scan and launch keep the last install's app, TV and
// verdict.
void app::firstWrite() {
  if (!fresh_) return;
  fresh_ = false;
  status_.Run = begun_;
  if (running_ == Operation::uploadInstall || running_ == Operation::relayInstall) {
    status_.App.reset();
    status_.AppProblem.reset();
    status_.Tv.reset();
    status_.Verdict.reset();
  }
}

// App and AppProblem exclude each other: each setter clears the other.
void app::setApp(std::shared_ptr<const apk::AppDetails> details) {
  std::unique_lock lock(mu_);
  firstWrite();
  status_.App = std::move(details);
  status_.AppProblem.reset();
}

void app::setAppProblem(std::string_view problem) {
  std::unique_lock lock(mu_);
  firstWrite();
  status_.App.reset();
  status_.AppProblem = std::string(problem);
}

void app::setTv(apk::DeviceProfile tv) {
  std::unique_lock lock(mu_);
  firstWrite();
  status_.Tv = std::move(tv);
}

void app::setVerdict(apk::Verdict verdict) {
  std::unique_lock lock(mu_);
  firstWrite();
  status_.Verdict = std::move(verdict);
}

std::shared_ptr<const apk::AppDetails> app::installedApp() const {
  std::shared_lock lock(mu_);
  return installed_;
}

void app::update(Step step, std::string_view message) { update(step, message, std::nullopt); }

// A kind and detail left by an earlier finish are cleared here. The two-argument form drops any
// progress.
void app::update(Step step, std::string_view message, std::optional<transferProgress> progress) {
  std::unique_lock lock(mu_);
  firstWrite();
  status_.State = stateOf(step);
  status_.Message = message;
  status_.Progress = std::move(progress);
  status_.Op = running_;
  status_.CurrentStep = step;
  status_.Kind.reset();
  status_.Detail.reset();
}

void app::setProgress(std::uint64_t done, std::uint64_t total) {
  setProgress(transferProgress{done, total, std::nullopt});
}

// Unlike the other writes it skips firstWrite: it neither stamps Run nor clears install details.
void app::setProgress(const transferProgress& progress) {
  std::unique_lock lock(mu_);
  status_.Progress = progress;
}

// installed_ changes only for an install that succeeded with its app known. busy_ clears under the
// same lock, so the next begin finds the final record already written.
void app::finish(const Outcome& outcome) {
  std::unique_lock lock(mu_);
  firstWrite();
  bool install = running_ == Operation::uploadInstall || running_ == Operation::relayInstall;
  if (install && outcome.succeeded() && status_.App) installed_ = status_.App;
  status_.State = outcome.state;
  status_.Message = outcome.message;
  status_.Progress.reset();
  status_.Op = running_;
  status_.CurrentStep = Step::done;
  status_.Kind = outcome.kind;
  status_.Detail = outcome.detail;
  busy_ = false;
}

void app::finish(std::string_view state, std::string_view message) {
  finish(Outcome{std::string(state), std::string(message), std::nullopt, std::nullopt});
}

// Copied under the shared lock, so state and message are read as a pair.
status app::currentStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

bool app::busy() const {
  std::shared_lock lock(mu_);
  return busy_;
}

void app::startOperation(Task operation) {
  // Counted before the thread starts, so a wait on opsWG cannot miss the task.
  opsWG.add(1);
  operations_.start([this, op = std::move(operation)]() mutable {
    struct Lower {
      support::WaitGroup& wg;
      ~Lower() { wg.done(); }
    } lower{opsWG};
    // Moved in here so that what the operation owns (its workspace) is released before the
    // operation stops being counted: whoever waits for opsWG finds it gone.
    auto run = std::move(op);
    run(ctx());
  });
}

app::~app() {
  // Cancelled before the join, so running operations see their context end instead of the join
  // waiting on them.
  cancelOperations();
  operations_.join();
}

void app::waitForCleanup() {
  reqWG.wait();
  opsWG.wait();
}

}  // namespace kestrova::service
