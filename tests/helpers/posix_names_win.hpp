#pragma once

// Windows test builds only (force-included): the POSIX environment functions that the
// shared test helpers call, mapped onto the C runtime's. _putenv_s changes the process's
// environment block too, so child processes and GetEnvironmentVariableW see the change.
// TMPDIR, POSIX's name for the temporary directory, also sets TMP, the first variable
// GetTempPathW reads, so a test that moves the temporary directory moves it here too.

#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>

// Values are UTF-8, as everywhere in our code; the wide call keeps them exact whatever
// the ANSI code page is.
inline int kestrovaPutEnv(const char* name, const char* value) {
  auto wide = [](const char* text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    return out;
  };
  return _wputenv_s(wide(name).c_str(), wide(value).c_str()) == 0 ? 0 : -1;
}

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  if (strcmp(name, "TMPDIR") == 0) kestrovaPutEnv("TMP", value);
  return kestrovaPutEnv(name, value);
}

inline int unsetenv(const char* name) {
  if (strcmp(name, "TMPDIR") == 0) kestrovaPutEnv("TMP", getenv("TEMP") ? getenv("TEMP") : "");
  return kestrovaPutEnv(name, "");
}
