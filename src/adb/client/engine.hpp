#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "adb/client/auth.hpp"
#include "adb/engine.hpp"

namespace kestrova::adb::client {

// The time limits of the built-in engine, those of the tool's sequence; tests shorten them.
struct BuiltInTimings {
  support::Clock::duration connect = std::chrono::seconds(12);
  // The window the user has to answer the TV's prompt during an install.
  support::Clock::duration approval = std::chrono::seconds(30);
  // A shell command waits no longer than the tool path's one get-state look.
  support::Clock::duration shellApproval = std::chrono::seconds(8);
  support::Clock::duration install = std::chrono::minutes(5);
  support::Clock::duration shell = std::chrono::seconds(30);
  // Between attempts when a device drops the link while its prompt is open.
  support::Clock::duration retryPause = std::chrono::seconds(1);
};

// Gives the key the built-in client answers AUTH with; loaded on first use.
using SignerSource = std::function<support::Result<Signer>()>;

// The bridge's own ADB client, speaking the protocol over TCP.
class BuiltInEngine : public Engine {
 public:
  explicit BuiltInEngine(SignerSource signer, BuiltInTimings timings = {})
      : signer_(std::move(signer)), timings_(timings) {}
  std::string_view name() const override { return service::engine::builtIn; }
  // A file that a download still writes is sent as its bytes are released, so both
  // transfers run at once; a device without the streamed install gets it once it is whole.
  bool sendsGrowingFile() const override { return true; }
  service::Outcome install(const support::Context& ctx, const Target& target, const ApkSource& apk,
                           const InstallReport& report) override;
  RunResult shell(const support::Context& ctx, const Target& target,
                  const std::string& command) override;

 private:
  SignerSource signer_;
  BuiltInTimings timings_;
};

// The user's adb key (adbKeyFolder, created on first use) as a Signer.
support::Result<Signer> userKeySigner();

}  // namespace kestrova::adb::client
