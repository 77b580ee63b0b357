#pragma once

// What the bridge runs on a connected device: the streamed install, the push install of
// older devices (sync push, pm install, rm), and one shell command (protocol v2 or v1).
// Each answers like the adb tool would have: the text the device printed, and an error
// when the step failed.

#include <string>

#include "adb/client/connection.hpp"
#include "adb/engine.hpp"
#include "support/context.hpp"

namespace kestrova::adb::client {

// How often the transfer is reported: the page polls every 700 ms, so a report per
// quarter MiB is plenty and costs nothing next to the bytes themselves.
inline constexpr std::uint64_t kTransferReportStep = 256 * 1024;

// Where the push install puts the APK for pm; removed again after every attempt, and at
// the next connection when an attempt was cut off.
inline constexpr std::string_view kPushPath = "/data/local/tmp/kestrova-bridge-install.apk";

// exec:cmd package install -r -S SIZE with the file's bytes. The APK is read from disk
// one piece at a time, never whole. A growing file's stream opens once its first bytes
// are released; if its writer fails, the stream is closed short, so the package manager
// installs nothing.
RunResult streamedInstall(const support::Context& ctx, Connection& conn, const ApkSource& apk,
                          const TransferFn& transfer);

// For devices without the cmd feature: sync push to kPushPath, pm install -r, rm. Takes
// whole files only. leftBehind tells whether the pushed copy may still be on the device
// (its removal did not get through).
RunResult pushInstall(const support::Context& ctx, Connection& conn, const std::string& apkPath,
                      const TransferFn& transfer, bool* leftBehind = nullptr);

// Copies size bytes from source to devicePath on the device through one sync: session
// (the device makes the folders on the way).
support::Status pushBytes(const support::Context& ctx, Connection& conn, support::Reader& source,
                          std::uint64_t size, std::string_view devicePath,
                          const TransferFn& transfer);

// Installs an app in several pieces in one session of the package manager, whole or not at
// all: with the cmd feature each piece streams into `cmd package install-write`; without
// it each is pushed to /data/local/tmp, written with `pm install-write` and removed again.
// Any failure, or the context's end, abandons the session before this returns. What could
// not be undone on this connection (the abandon, the removal) is added to cleanup as shell
// commands for another. transfer counts the bytes of all pieces.
RunResult sessionInstall(const support::Context& ctx, Connection& conn, const SplitApp& app,
                         bool cmd, const TransferFn& transfer,
                         std::vector<std::string>* cleanup = nullptr);

// Where the pieces of a session install without cmd are pushed: this prefix, the piece's
// number, ".apk".
inline constexpr std::string_view kPiecePushPrefix = "/data/local/tmp/kestrova-bridge-piece-";

// Runs command in the device's shell: framed stdout, stderr and exit status when the
// device speaks shell protocol v2, the plain byte stream otherwise. The output is capped
// like the tool's (16 KiB and the marker; the command is left as soon as the cap is
// reached); a non-zero exit status is "exit status N". The command's input is closed at
// once, as the tool's is (its stdin is the null device).
RunResult shellCommand(const support::Context& ctx, Connection& conn, const std::string& command);

// Runs a shell: command to its end and gives what it printed (kept to its last 64 KiB).
RunResult plainShell(const support::Context& ctx, Connection& conn, const std::string& command);
// The same for any service ("exec:cmd …"): what it printed until it closed.
RunResult runService(const support::Context& ctx, Connection& conn, const std::string& service);

}  // namespace kestrova::adb::client
