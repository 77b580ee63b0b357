#include "adb/bundle_install.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "adb/install_check.hpp"
#include "apk/bundle.hpp"
#include "apk/verdict.hpp"
#include "support/log.hpp"

namespace kestrova::adb {
namespace {

// The app as the card shows it once the parts for this TV are chosen.
std::shared_ptr<const apk::AppDetails> chosenApp(const apk::Selection& chosen) {
  auto details = std::make_shared<apk::AppDetails>(chosen.details);
  details->parts = apk::AppDetails::Parts{chosen.splits.size(), chosen.partsInAll};
  return details;
}

}  // namespace

bool isBundle(const std::string& path) {
  auto file = apk::FileSource::open(path);
  if (!file) return false;
  auto kind = apk::recognise(*file);
  return kind && *kind == apk::FileKind::bundle;
}

std::string pieceName(const std::optional<std::string>& splitName, std::size_t index) {
  if (!splitName) return "base";
  bool plain = !splitName->empty() && splitName->size() <= 100;
  for (char c : *splitName) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    plain = plain && allowed;
  }
  // A name made of dots only would read as a folder to the package manager's stage, and
  // "base" is the base's own.
  if (plain && splitName->find_first_not_of('.') == std::string::npos) plain = false;
  if (*splitName == "base") plain = false;
  return plain ? *splitName : "part-" + std::to_string(index);
}

service::Outcome installBundle(service::app& bridge, Engine& engine, const support::Context& ctx,
                               const Target& target, const std::string& path) {
  auto file = apk::FileSource::open(path);
  if (!file) return service::Outcome::failure(file.error());
  auto bundle = apk::Bundle::open(*file);
  if (!bundle) return service::Outcome::failure(bundle.error());
  // Until the TV says which parts it takes, the card shows the app as its base says.
  bridge.setApp(std::make_shared<const apk::AppDetails>(bundle->details()));

  SplitApp app;
  app.scratch = std::filesystem::path(path).parent_path().string();
  auto check = [&](const support::Context& checkCtx,
                   DeviceShell& shell) -> std::optional<service::Outcome> {
    bridge.update(service::Step::connected, kChecking);
    auto tv = readDevice(checkCtx, shell, bundle->details().manifest.package);
    if (!tv) support::logLine("The TV's facts could not be read: " + tv.error().text());
    if (tv) bridge.setTv(*tv);
    // A TV that said nothing of itself gets the parts that suit any TV.
    auto chosen = bundle->choose(tv ? *tv : apk::DeviceProfile{});
    bridge.setApp(chosenApp(chosen));
    app.pieces.clear();
    app.files.clear();
    const apk::Bundle& parts = *bundle;
    for (std::size_t i = 0; i < chosen.splits.size(); ++i) {
      const auto& split = chosen.splits[i];
      app.pieces.push_back({pieceName(split.splitName, i), split.size,
                            [&parts, split] { return parts.read(split); }});
    }
    for (const auto& obb : chosen.obbs) {
      app.files.push_back({obb.target, obb.size, [&parts, obb] { return parts.read(obb); }});
    }
    if (!tv) return std::nullopt;
    auto verdict = apk::judge(chosen.details, *tv);
    bridge.setVerdict(verdict);
    if (verdict.blocked()) return blockedOutcome(verdict);
    return std::nullopt;
  };
  InstallReport report{
      [&bridge](service::Step step, std::string_view message) { bridge.update(step, message); },
      [&bridge](std::uint64_t done, std::uint64_t total) { bridge.setProgress(done, total); },
      check};
  return engine.installSplits(ctx, target, app, report);
}

}  // namespace kestrova::adb
