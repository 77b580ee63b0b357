#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::platform {

// Receives the child's combined standard output and standard error, in the order written.
using OutputSink = std::function<void(std::string_view)>;

// Runs program with args (each its own argument, never through a shell). Standard input is
// the null device; one pipe is both standard output and standard error, drained to its end
// into sink. When ctx ends first the process (that process alone) is terminated and the run
// reports "exit status 1". If ctx had ended before the start, nothing starts and the error
// is ctx's own. A non-zero exit gives "exit status N" (N >= 65536 as 0x-hex). A descendant
// that inherited the pipe cannot keep the run waiting for more than about a second after
// the program itself has ended.
support::Status runProcess(const support::Context& ctx, const std::string& program,
                           const std::vector<std::string>& args, const OutputSink& sink);

// The text of a non-zero exit: "exit status 3"; codes of 65536 and above (Windows
// exception codes such as 0xC0000005) as "exit status 0xc0000005".
std::string exitStatusText(std::uint32_t code);

}  // namespace kestrova::platform
