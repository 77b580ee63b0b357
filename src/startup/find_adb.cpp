#include "startup/find_adb.hpp"
namespace kestrova::startup {
support::Result<std::string> findADB() {
  return support::fail("install Android Platform Tools or set KESTROVA_ADB_PATH");
}
}  // namespace kestrova::startup
