/*
 * Program entry: runs the startup routine and exits with whatever status it returns.
 */
#include "startup/startup.hpp"

int main() { return kestrova::startup::run(); }
