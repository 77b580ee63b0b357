#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "adb/runner.hpp"
#include "network/address.hpp"
#include "service/app.hpp"
#include "service/http.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::adb {

// The time limits of one shell run; tests shorten them.
struct ShellTimings {
  support::Clock::duration startServer = std::chrono::seconds(10);
  support::Clock::duration connect = std::chrono::seconds(12);
  support::Clock::duration getState = std::chrono::seconds(8);
  support::Clock::duration shell = std::chrono::seconds(30);
};

// Starts the server, connects, checks the device once, then runs command (one argument)
// in the device's shell with its output capped at 16 KiB. The output is empty unless the
// shell step ran.
RunResult runADBShell(const support::Context& ctx, const std::string& adbPath,
                      const std::string& target, const std::string& command,
                      const ShellTimings& timings = {});

class Engine;

struct ShellOptions {
  network::TargetValidator validateTarget;  // must be set
  ShellTimings timings;
  // The engine that runs the command; without one, the adb tool at the bridge's adbPath.
  Engine* engine = nullptr;
};

// POST /api/adb/shell with the address rules and time limits given.
void runShell(service::app& bridge, service::Request& request, service::Reply& reply,
              const ShellOptions& options);

// POST /api/adb/shell: runs one reviewed shell command on the Fire TV inside the request,
// with the address rules of network/address.hpp.
void runShell(service::app& bridge, service::Request& request, service::Reply& reply);
// The same through the given engine.
void runShell(service::app& bridge, service::Request& request, service::Reply& reply,
              Engine& engine);

}  // namespace kestrova::adb
