#pragma once

// Windows test builds only (force-included): the POSIX environment functions that the
// shared test helpers call, mapped onto the C runtime's. _putenv_s changes the process's
// environment block too, so child processes and GetEnvironmentVariableW see the change.
// TMPDIR, POSIX's name for the temporary directory, also sets TMP, the first variable
// GetTempPathW reads, so a test that moves the temporary directory moves it here too.

#include <stdlib.h>
#include <string.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  if (strcmp(name, "TMPDIR") == 0) _putenv_s("TMP", value);
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
  if (strcmp(name, "TMPDIR") == 0) _putenv_s("TMP", getenv("TEMP") ? getenv("TEMP") : "");
  return _putenv_s(name, "") == 0 ? 0 : -1;
}
