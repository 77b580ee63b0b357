#include "service/endpoints.hpp"

namespace kestrova::service {

Endpoints bridgeEndpoints(app&) { return {}; }

}  // namespace kestrova::service
