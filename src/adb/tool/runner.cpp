#include "adb/tool/runner.hpp"

#include "platform/process.hpp"
#include "support/text.hpp"

namespace kestrova::adb::tool {
RunResult commandADB::run(const support::Context& ctx, const std::vector<std::string>& args) {
  RunResult result;
  // Only the tail is kept: the words the bridge reads come last, and whatever adb prints,
  // memory stays bounded. Trimming at twice the size keeps the copying rare.
  auto status = platform::runProcess(ctx, path, args, [&result](std::string_view p) {
    result.output.append(p);
    if (result.output.size() > 2 * kCommandTail) {
      result.output.erase(0, result.output.size() - kCommandTail);
    }
  });
  if (result.output.size() > kCommandTail) {
    result.output.erase(0, result.output.size() - kCommandTail);
  }
  if (!status) result.error = status.error();
  return result;
}

std::string_view classifyADB(std::string_view output, const std::optional<support::Error>&) {
  std::string lower = support::unicodeLower(output);
  // adb connect never says "unauthorized": a device still showing the debugging prompt
  // answers "failed to authenticate to HOST:PORT", which means the same thing.
  if (lower.find("unauthorized") != std::string::npos ||
      lower.find("failed to authenticate") != std::string::npos) {
    return word::unauthorized;
  }
  if (lower.find("offline") != std::string::npos) return word::offline;
  if (lower.find("connected to") != std::string::npos ||
      lower.find("already connected") != std::string::npos) {
    return word::connected;
  }
  if (support::trimSpace(lower) == "device") return word::connected;
  return word::failure;
}

std::string actionableADBError(std::string_view prefix, std::string_view output,
                               const std::optional<support::Error>& error) {
  std::string cleaned = cleanOutput(output);
  std::string message(prefix);
  if (!cleaned.empty()) return message + ": " + cleaned;
  if (error) return message + ": " + error->text();
  return message;
}

std::string tookTooLong(std::string_view step, support::Clock::duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  std::string after;
  if (ms >= 120'000 && ms % 60'000 == 0) {
    after = std::to_string(ms / 60'000) + " minutes";
  } else if (ms % 1000 == 0) {
    after = std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  } else {
    // Short limits are a test's business, but they still read as time.
    after = std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " seconds";
  }
  return std::string(step) + " took too long (the Bridge stopped it after " + after + ")";
}

}  // namespace kestrova::adb::tool
