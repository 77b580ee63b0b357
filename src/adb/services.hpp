#pragma once

// What the bridge runs on a connected device: the streamed install, the push install of
// older devices (sync push, pm install, rm), and one shell command (protocol v2 or v1).
// Each answers like the adb tool would have: the text the device printed, and an error
// when the step failed.

#include <cstdint>
#include <functional>
#include <string>

#include "adb/connection.hpp"
#include "adb/runner.hpp"
#include "support/context.hpp"
#include "support/watermark.hpp"

namespace kestrova::adb {

// Called while the APK goes to the device with the bytes sent so far and the file's size.
using TransferFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How often the transfer is reported: the page polls every 700 ms, so a report per
// quarter MiB is plenty and costs nothing next to the bytes themselves.
inline constexpr std::uint64_t kTransferReportStep = 256 * 1024;

// Where the push install puts the APK for pm; removed again after every attempt.
inline constexpr std::string_view kPushPath = "/data/local/tmp/kestrova-bridge-install.apk";

// The APK an install sends: a whole file, or one that a download is still writing, whose
// bytes go out only as far as `released` lets them.
struct ApkFile {
  std::string path;
  const support::Watermark* released = nullptr;
};

// exec:cmd package install -r -S SIZE with the file's bytes. The APK is read from disk
// one piece at a time, never whole. A growing file's stream opens once its first bytes
// are released; if its writer fails, the stream is closed short, so the package manager
// installs nothing.
RunResult streamedInstall(const support::Context& ctx, Connection& conn, const ApkFile& apk,
                          const TransferFn& transfer);

// For devices without the cmd feature: sync push to kPushPath, pm install -r, rm.
RunResult pushInstall(const support::Context& ctx, Connection& conn, const std::string& apkPath,
                      const TransferFn& transfer);

// Runs command in the device's shell: framed stdout, stderr and exit status when the
// device speaks shell protocol v2, the plain byte stream otherwise. The output is capped
// like the tool's (16 KiB and the marker); a non-zero exit status is "exit status N".
RunResult shellCommand(const support::Context& ctx, Connection& conn, const std::string& command);

}  // namespace kestrova::adb
