#include "service/app.hpp"

#include <mutex>

namespace kestrova::service {

app::app(std::string adbPathIn, std::string csrfIn,
         std::shared_ptr<const sources::relayClient> relayIn, std::string adbEngineIn)
    : adbPath(std::move(adbPathIn)),
      adbEngine(adbEngineIn.empty() ? std::string(adbPath.empty() ? engine::none
                                                                  : engine::platformTools)
                                    : std::move(adbEngineIn)),
      csrf(std::move(csrfIn)),
      relay(std::move(relayIn)),
      root_(support::withCancel(support::Context::background())),
      status_{std::string(state::disconnected), std::string(kReadyToConnect), std::nullopt} {}

bool app::begin() {
  std::unique_lock lock(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void app::update(std::string_view state, std::string_view message) {
  update(state, message, std::nullopt);
}

void app::update(std::string_view state, std::string_view message,
                 std::optional<transferProgress> progress) {
  std::unique_lock lock(mu_);
  status_.State = state;
  status_.Message = message;
  status_.Progress = std::move(progress);
}

void app::setProgress(std::uint64_t done, std::uint64_t total) {
  setProgress(transferProgress{done, total, std::nullopt});
}

void app::setProgress(const transferProgress& progress) {
  std::unique_lock lock(mu_);
  status_.Progress = progress;
}

void app::finish(std::string_view state, std::string_view message) {
  std::unique_lock lock(mu_);
  status_.State = state;
  status_.Message = message;
  status_.Progress.reset();
  busy_ = false;
}

status app::currentStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

bool app::busy() const {
  std::shared_lock lock(mu_);
  return busy_;
}

void app::startOperation(Operation operation) {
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
  cancelOperations();
  operations_.join();
}

void app::waitForCleanup() {
  reqWG.wait();
  opsWG.wait();
}

}  // namespace kestrova::service
