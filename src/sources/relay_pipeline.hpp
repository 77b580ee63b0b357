#pragma once

// The relay-code install when the engine can read a file while it is being written: the
// download from the relay and the transfer to the TV run at once, with the workspace file
// as the only buffer between them.

#include <functional>
#include <string>
#include <string_view>

#include "adb/engine.hpp"
#include "service/app.hpp"
#include "sources/relay.hpp"
#include "support/context.hpp"
#include "support/watermark.hpp"

namespace kestrova::sources {

// Downloads the APK of code into apkPath (an existing, empty file) while engine sends it
// to target. Bytes reach the TV only once the download has written and checked them: none
// before the file is seen to start as an APK does, and the last one only when the whole
// download passed every check, so the package manager never receives a complete APK the
// download would still refuse. A failure on either side ends the other; the outcome is that
// of the side that failed first ("Relay download failed: ..." for the download), else the
// install's. Stages and both figures go to the status record while it runs.
service::Outcome downloadWhileInstalling(service::app& bridge, const support::Context& ctx,
                                         const relayClient& relay, std::string_view code,
                                         const adb::Target& target, const std::string& apkPath,
                                         adb::Engine& engine);

}  // namespace kestrova::sources
