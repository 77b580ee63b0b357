#pragma once

namespace kestrova::startup {

// The process: start sequence, serving, and the orderly stop. Returns the exit status.
int run();

}  // namespace kestrova::startup
