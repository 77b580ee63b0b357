#pragma once

// The last upload whose install could not reach the TV, kept so that "Try again" does not
// make the person send the file again: a TV that did not answer, a prompt nobody approved
// in time, or a verdict such as a full TV that the person can fix on the TV.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adb/engine.hpp"
#include "network/address.hpp"
#include "service/app.hpp"
#include "service/http.hpp"
#include "sources/workspace.hpp"
#include "support/context.hpp"

namespace kestrova::sources {

// How long a kept upload waits for a retry. It goes sooner when another upload starts and
// when the bridge stops (with its workspace).
inline constexpr std::chrono::minutes kKeptUploadLife{10};

class KeptUpload {
 public:
  struct Upload {
    Workspace dir;
    std::string apkPath;
  };

  // Whether an install that ended so is worth trying again with the same file: the TV
  // never got it, for a reason the person can change.
  static bool worthKeeping(const service::Outcome& outcome);

  // Keeps upload in place of any earlier one.
  void keep(Upload upload);
  // Hands the kept upload over, unless it is older than kKeptUploadLife or there is none.
  std::optional<Upload> take();
  // Lets the kept upload go (its workspace is removed).
  void clear();

 private:
  std::mutex mu_;
  std::optional<Upload> kept_;
  support::Clock::time_point since_{};
};

// POST /api/install/retry {"host", "port"}: installs the kept upload again on target, as
// the upload did (202), or answers 410 when there is nothing to retry.
void retryUpload(service::app& bridge, service::Request& request, service::Reply& reply,
                 adb::Engine* engine, const network::TargetValidator& validateTarget,
                 const std::shared_ptr<KeptUpload>& kept);

// The background part of an upload install, shared with its retry: installs and then keeps
// the upload when the install is worth trying again, else removes it.
void installKept(service::app& bridge, adb::Engine& engine, const support::Context& ctx,
                 const adb::Target& target, KeptUpload::Upload upload, KeptUpload& kept);

}  // namespace kestrova::sources
