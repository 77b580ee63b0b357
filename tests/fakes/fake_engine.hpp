#pragma once

// A device engine for tests and fuzz targets: it answers from a script and records what it
// was asked. No process, no socket.

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "adb/engine.hpp"

namespace kestrova::testing {

class FakeEngine : public adb::Engine {
 public:
  struct Install {
    std::string target;
    std::string apkPath;
    std::string bytes;  // the file's content when the call came, if it was small
    std::uint64_t size = 0;
    bool ctxDone = false;
    bool growing = false;  // handed a file still being written
  };
  using InstallScript =
      std::function<service::Outcome(const support::Context&, const adb::Target&,
                                     const adb::ApkSource&, const adb::InstallReport&)>;

  std::string_view name() const override { return service::engine::builtIn; }
  bool sendsGrowingFile() const override { return growing; }

  service::Outcome install(const support::Context& ctx, const adb::Target& target,
                           const adb::ApkSource& apk, const adb::InstallReport& report) override {
    Install call{target.text(), apk.path, {}, 0, ctx.done(), apk.released != nullptr};
    if (!apk.released) {
      std::ifstream in(apk.path, std::ios::binary | std::ios::ate);
      call.size = in ? static_cast<std::uint64_t>(in.tellg()) : 0;
      if (in && call.size < 1024 * 1024) {
        in.seekg(0);
        call.bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
    }
    {
      std::lock_guard lock(mu);
      installs.push_back(call);
    }
    if (onInstall) return onInstall(ctx, target, apk, report);
    return outcome;
  }

  // Runs the check against a TV that answers no question (so a bundle's parts are chosen
  // on what is assumed of any TV), then records every piece and file with its bytes.
  service::Outcome installSplits(const support::Context& ctx, const adb::Target& target,
                                 const adb::SplitApp& app,
                                 const adb::InstallReport& report) override {
    if (report.check) {
      SilentTv tv;
      if (auto stop = report.check(ctx, tv)) return *stop;
    }
    SplitInstall call{target.text(), {}, {}};
    auto read = [](const adb::OpenBytes& open) {
      std::string bytes;
      auto reader = open();
      if (!reader) return std::string("unreadable: ") + reader.error().text();
      char buf[65536];
      for (;;) {
        auto n = (*reader)->read(std::span<char>(buf, sizeof buf));
        if (!n) return std::string("unreadable: ") + n.error().text();
        if (*n == 0) return bytes;
        bytes.append(buf, *n);
      }
    };
    for (const auto& piece : app.pieces) call.pieces.push_back({piece.name, read(piece.open)});
    for (const auto& file : app.files) call.files.push_back({file.devicePath, read(file.open)});
    {
      std::lock_guard lock(mu);
      splitInstalls.push_back(call);
    }
    return outcome;
  }

  adb::RunResult shell(const support::Context&, const adb::Target& target,
                       const std::string& command) override {
    std::lock_guard lock(mu);
    shells.push_back(target.text() + " " + command);
    return shellAnswer;
  }

  struct SplitInstall {
    std::string target;
    std::vector<std::pair<std::string, std::string>> pieces;  // name, bytes
    std::vector<std::pair<std::string, std::string>> files;   // device path, bytes
  };
  struct SilentTv : adb::DeviceShell {
    support::Result<std::string> run(const support::Context&, const std::string&) override {
      return std::unexpected(support::Error("the fake TV answers no question"));
    }
  };

  std::vector<Install> installCalls() {
    std::lock_guard lock(mu);
    return installs;
  }

  bool growing = false;
  service::Outcome outcome = service::Outcome::success("installed");
  InstallScript onInstall;
  adb::RunResult shellAnswer{"out\n", std::nullopt};

  std::mutex mu;
  std::vector<Install> installs;
  std::vector<std::string> shells;
  std::vector<SplitInstall> splitInstalls;
};

}  // namespace kestrova::testing
