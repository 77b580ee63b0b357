#pragma once

// The device seam: what the bridge asks of a Fire TV (connect and wait for the user's
// approval, install an APK file, run one shell command), answered by one of two engines:
// Google's adb tool (adb/tool) or the bridge's own client (adb/client). The rest of the
// bridge never knows which one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/output.hpp"
#include "service/app.hpp"
#include "support/context.hpp"
#include "support/endpoint.hpp"
#include "support/io.hpp"
#include "support/watermark.hpp"

namespace kestrova::adb {

using Target = support::IPv4Endpoint;

// Called synchronously at each stage with its step and message.
using ProgressFn = std::function<void(service::Step step, std::string_view message)>;
// Called while the APK goes to the device with the bytes sent so far and the file's size.
using TransferFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The connected TV's shell, for the questions an install asks before it sends anything.
class DeviceShell {
 public:
  virtual ~DeviceShell() = default;
  // Runs command to its end and gives what it printed.
  virtual support::Result<std::string> run(const support::Context& ctx,
                                           const std::string& command) = 0;
};

// Called once the TV has accepted the connection and before any byte of the APK goes to
// it. An outcome ends the install there, with nothing sent; none lets it go on.
using CheckFn =
    std::function<std::optional<service::Outcome>(const support::Context& ctx, DeviceShell& tv)>;

// What an install tells its caller on the way: stages and, while the APK goes to the
// device, how many of its bytes were sent; and the check it runs first, if any.
struct InstallReport {
  ProgressFn stage;
  TransferFn transfer;
  CheckFn check;
};

// The APK an install sends: a whole file, or one that a download is still writing, whose
// bytes may go out only as far as `released` lets them.
struct ApkSource {
  std::string path;
  const support::Watermark* released = nullptr;
};

// Opens a piece's bytes from its start; each call gives a reader of its own.
using OpenBytes = std::function<support::Result<std::unique_ptr<support::Reader>>()>;

// One piece of an app that comes in several (a split APK): the name it has in the install
// session, made of letters, digits, '.', '_' and '-' only (it goes into a command line),
// its size, and its bytes.
struct SplitPiece {
  std::string name;
  std::uint64_t size = 0;
  OpenBytes open;
};

// A file an app keeps beside it, copied to the TV once the app is installed: an expansion
// file (OBB) under /sdcard/Android/obb/<package>/.
struct DeviceFile {
  std::string devicePath;
  std::uint64_t size = 0;
  OpenBytes open;
};

// An app in several pieces, installed whole or not at all, and its files.
struct SplitApp {
  std::vector<SplitPiece> pieces;  // the base first
  std::vector<DeviceFile> files;
  // A folder of the operation's own, for an engine that needs the pieces as files.
  std::string scratch;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // "platform-tools" or "built-in", as /health names it.
  virtual std::string_view name() const = 0;
  // Whether install() sends a growing file while it is written, so that a download and
  // the transfer to the TV run at once. An engine that cannot still takes one, but waits
  // until the whole file is there.
  virtual bool sendsGrowingFile() const = 0;
  // Connects, waits for approval, installs with replacement; the outcome is the
  // operation's final record.
  virtual service::Outcome install(const support::Context& ctx, const Target& target,
                                   const ApkSource& apk, const InstallReport& report) = 0;
  // Connects, waits for approval, runs the check, installs the pieces in one session of the
  // package manager (any failure abandons it), then copies the app's files.
  virtual service::Outcome installSplits(const support::Context& ctx, const Target& target,
                                         const SplitApp& app, const InstallReport& report) = 0;
  // Connects and runs command; the output is capped at 16 KiB, the error is the text the
  // shell endpoint shows.
  virtual RunResult shell(const support::Context& ctx, const Target& target,
                          const std::string& command) = 0;
};

}  // namespace kestrova::adb
