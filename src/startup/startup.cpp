#include "startup/startup.hpp"

namespace kestrova::startup {
int run() { return 0; }
}  // namespace kestrova::startup
