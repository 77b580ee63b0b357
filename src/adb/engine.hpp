#pragma once

// The device seam: what the bridge asks of a Fire TV (connect and wait for the user's
// approval, install an APK file, run one shell command), answered by one of two engines.
// The rest of the bridge never knows which one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "adb/connection.hpp"
#include "adb/install_sequence.hpp"
#include "adb/runner.hpp"
#include "adb/services.hpp"
#include "adb/shell.hpp"
#include "service/app.hpp"
#include "support/context.hpp"
#include "support/watermark.hpp"

namespace kestrova::adb {

// What an install tells its caller on the way: stages (state word and message) and, while
// the APK goes to the device, how many of its bytes were sent.
struct InstallReport {
  ProgressFn stage;
  std::function<void(std::uint64_t done, std::uint64_t total)> transfer;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // "platform-tools" or "built-in", as /health names it.
  virtual std::string_view name() const = 0;
  // Connects, waits for approval, installs with replacement; the outcome is the
  // operation's final state and message.
  virtual InstallOutcome install(const support::Context& ctx, const std::string& target,
                                 const std::string& apkPath, const InstallReport& report) = 0;
  // Connects and runs command; the output is capped at 16 KiB, the error is the text the
  // shell endpoint shows.
  virtual RunResult shell(const support::Context& ctx, const std::string& target,
                          const std::string& command) = 0;
};

// The adb tool, driven as a child process: the connect-and-install sequence and the shell
// command exactly as they run without this seam.
class PlatformToolsEngine : public Engine {
 public:
  explicit PlatformToolsEngine(std::string adbPath, InstallTimings install = {},
                               ShellTimings shell = {})
      : adbPath_(std::move(adbPath)), installTimings_(install), shellTimings_(shell) {}
  std::string_view name() const override { return service::engine::platformTools; }
  InstallOutcome install(const support::Context& ctx, const std::string& target,
                         const std::string& apkPath, const InstallReport& report) override;
  RunResult shell(const support::Context& ctx, const std::string& target,
                  const std::string& command) override;

 private:
  std::string adbPath_;
  InstallTimings installTimings_;
  ShellTimings shellTimings_;
};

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
  InstallOutcome install(const support::Context& ctx, const std::string& target,
                         const std::string& apkPath, const InstallReport& report) override;
  // Installs from a file that a download is still writing: connects and waits for approval
  // at once, then streams the bytes as `released` lets them go, so both transfers run
  // together. A device without the streamed install gets the whole file once it is there.
  InstallOutcome installGrowing(const support::Context& ctx, const std::string& target,
                                const std::string& apkPath, const support::Watermark& released,
                                const InstallReport& report);
  RunResult shell(const support::Context& ctx, const std::string& target,
                  const std::string& command) override;

 private:
  InstallOutcome installFrom(const support::Context& ctx, const std::string& target,
                             const ApkFile& apk, const InstallReport& report);

  SignerSource signer_;
  BuiltInTimings timings_;
};

// The user's adb key (adbKeyFolder, created on first use) as a Signer.
support::Result<Signer> userKeySigner();

// runInstall through an engine: stages and transfer progress go to the status record,
// finish frees the slot.
void runInstall(service::app& bridge, Engine& engine, const support::Context& ctx,
                const std::string& target, const std::string& apkPath);

}  // namespace kestrova::adb
