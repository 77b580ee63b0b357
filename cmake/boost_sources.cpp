// Windows build only: Boost.JSON and Boost.URL compiled from their sources, once, as
// Debian ships no MinGW build of those libraries.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
