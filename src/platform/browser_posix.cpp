#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/browser.hpp"

extern char** environ;

namespace kestrova::platform {

void openBrowser(const std::string& address) {
#ifdef __APPLE__
  const char* program = "open";
#else
  const char* program = "xdg-open";
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The opener may run as long as the browser it starts, so it goes through sh, which
  // starts it in the background and ends at once: the bridge waits for sh alone, and the
  // opener is reaped by the system, with no thread of ours left waiting for it. The
  // address is an argument of its own, never part of the script.
  std::string sh = "sh";
  std::string script = "\"$0\" \"$1\" &";
  std::string prog = program;
  std::string arg = address;
  char* argv[] = {sh.data(), const_cast<char*>("-c"), script.data(), prog.data(), arg.data(),
                  nullptr};
  // A session of its own: Ctrl+C in the bridge's terminal is meant for the bridge, not for
  // the browser it opened.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kestrova::platform
