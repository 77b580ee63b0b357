#include "adb/tool/engine.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "adb/messages.hpp"
#include "platform/files.hpp"

namespace kestrova::adb::tool {

service::Outcome PlatformToolsEngine::install(const support::Context& ctx, const Target& target,
                                              const ApkSource& apk, const InstallReport& report) {
  // A file still being written is waited for: adb reads the file it is given once.
  if (apk.released) {
    if (auto whole = apk.released->waitFor(ctx, UINT64_MAX); !whole) {
      if (ctx.done()) {
        return service::Outcome::failure(text::kCancelled, support::ErrorKind::canceled);
      }
      return service::Outcome::failure(whole.error());
    }
  }
  commandADB runner(adbPath_);
  return connectAndInstall(ctx, runner, target, apk.path, report, installTimings_);
}

namespace {

// Writes a piece's bytes to a new file at path.
support::Status writeOut(const support::Context& ctx, const OpenBytes& open, std::uint64_t size,
                         const std::string& path) {
  auto source = open();
  if (!source) return std::unexpected(source.error());
  auto file = platform::File::createExclusive(path);
  if (!file) return std::unexpected(file.error());
  std::vector<char> buffer(256 * 1024);
  for (std::uint64_t done = 0; done < size;) {
    if (ctx.done()) return std::unexpected(*ctx.err());
    auto want = std::size_t(std::min<std::uint64_t>(buffer.size(), size - done));
    auto got = (*source)->read(std::span<char>(buffer.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return support::fail("the bundle ended early", support::ErrorKind::malformed);
    auto written = file->write(std::span<const char>(buffer.data(), *got));
    if (!written) return std::unexpected(written.error());
    done += *got;
  }
  return file->close();
}

}  // namespace

service::Outcome PlatformToolsEngine::installSplits(const support::Context& ctx,
                                                    const Target& target, const SplitApp& app,
                                                    const InstallReport& report) {
  using service::Outcome;
  commandADB runner(adbPath_);
  std::string partsDir;
  // The copies go as soon as adb is done with them: they can be as large as the bundle.
  struct RemoveParts {
    std::string& dir;
    ~RemoveParts() {
      if (!dir.empty()) platform::removeAll(dir);
    }
  } removeParts{partsDir};
  // The pieces are known once the check has heard the TV; adb takes them as files.
  auto prepare = [&]() -> tool::InstallArgs {
    report.stage(service::Step::connected, text::kPreparingParts);
    // A folder of this attempt's own: a retry of the same upload writes the parts anew.
    auto made = platform::makeUniqueDir(app.scratch, "parts-");
    if (!made) {
      return std::unexpected(Outcome::failure(
          support::Error::wrap("could not prepare the app’s parts: ", made.error())));
    }
    partsDir = *made;
    std::vector<std::string> args = {"install-multiple", "-r"};
    for (std::size_t i = 0; i < app.pieces.size(); ++i) {
      const auto& piece = app.pieces[i];
      // Numbered, so no two pieces share a file whatever their names.
      std::string path =
          platform::joinPath(partsDir, std::to_string(i) + "-" + piece.name + ".apk");
      if (auto out = writeOut(ctx, piece.open, piece.size, path); !out) {
        if (ctx.done()) {
          return std::unexpected(Outcome::failure(text::kCancelled, support::ErrorKind::canceled));
        }
        return std::unexpected(Outcome::failure(
            support::Error::wrap("could not prepare the app’s parts: ", out.error())));
      }
      args.push_back(path);
    }
    return args;
  };
  auto outcome = connectAndRunInstall(ctx, runner, target, prepare, report, installTimings_);
  if (!outcome.succeeded() || app.files.empty()) return outcome;

  report.stage(service::Step::transferring, text::kCopyingFiles);
  for (std::size_t i = 0; i < app.files.size(); ++i) {
    const auto& file = app.files[i];
    std::string path = platform::joinPath(partsDir, "file-" + std::to_string(i));
    support::Status copied = writeOut(ctx, file.open, file.size, path);
    if (copied) {
      auto limit = support::withDeadline(ctx, installTimings_.install);
      auto pushed = runner.run(limit, {"-s", target.text(), "push", path, file.devicePath});
      if (pushed.error) {
        std::string why = cleanOutput(pushed.output);
        copied = support::fail(why.empty() ? pushed.error->text() : why, pushed.error->kind());
      }
    }
    if (!copied) {
      if (ctx.done()) return Outcome::failure(text::kCancelled, support::ErrorKind::canceled);
      return Outcome::failure(std::string(text::kFilesNotCopied) + copied.error().text() + ".",
                              support::ErrorKind::filesNotCopied);
    }
  }
  return outcome;
}

RunResult PlatformToolsEngine::shell(const support::Context& ctx, const Target& target,
                                     const std::string& command) {
  return runADBShell(ctx, adbPath_, target, command, shellTimings_);
}

}  // namespace kestrova::adb::tool
