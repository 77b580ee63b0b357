#pragma once

#include <string>

#include "adb/engine.hpp"
#include "adb/tool/install_sequence.hpp"
#include "adb/tool/shell_sequence.hpp"

namespace kestrova::adb::tool {

// Google's adb tool, driven as a child process: the connect-and-install sequence and the
// shell command.
class PlatformToolsEngine : public Engine {
 public:
  explicit PlatformToolsEngine(std::string adbPath, InstallTimings install = {},
                               ShellTimings shell = {})
      : adbPath_(std::move(adbPath)), installTimings_(install), shellTimings_(shell) {}
  std::string_view name() const override { return service::engine::platformTools; }
  // adb install takes whole files only.
  bool sendsGrowingFile() const override { return false; }
  service::Outcome install(const support::Context& ctx, const Target& target, const ApkSource& apk,
                           const InstallReport& report) override;
  // adb install-multiple takes files: the pieces are written out into app.scratch first.
  service::Outcome installSplits(const support::Context& ctx, const Target& target,
                                 const SplitApp& app, const InstallReport& report) override;
  RunResult shell(const support::Context& ctx, const Target& target,
                  const std::string& command) override;

 private:
  std::string adbPath_;
  InstallTimings installTimings_;
  ShellTimings shellTimings_;
};

}  // namespace kestrova::adb::tool
