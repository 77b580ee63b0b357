#pragma once

// Installing an app bundle (.apks, .xapk, .apkm or a ZIP of APKs): the parts this TV takes,
// chosen once its facts are read, judged as one app, installed in one session, then the
// expansion files.

#include <string>
#include <string_view>

#include "adb/engine.hpp"
#include "service/app.hpp"
#include "support/context.hpp"

namespace kestrova::adb {

// Whether the finished file at path is a bundle rather than one APK (read from its ZIP
// directory). A file that is neither, or cannot be read, is no bundle: it goes the way of
// a single APK, whose install says what is wrong with it.
bool isBundle(const std::string& path);

// The name a part has in the install session: its split name when that is a plain one
// (letters, digits, '.', '_', '-'; not "base"), "base" for the base, else "part-N". It
// goes into a command line on the TV, and the package manager names the part by its
// manifest anyway.
std::string pieceName(const std::optional<std::string>& splitName, std::size_t index);

// Installs the bundle at path on target, with the app, the TV, the verdict and the parts in
// the status record. The bundle's folder (path's) is the operation's own: an engine that
// needs the parts as files writes them there. Does not finish the operation.
service::Outcome installBundle(service::app& bridge, Engine& engine, const support::Context& ctx,
                               const Target& target, const std::string& path);

}  // namespace kestrova::adb
