#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.hpp"

namespace kestrova::platform {
namespace {

// The handler only writes one byte into a pipe; the pipe's reader is the queue. The
// write end is non-blocking, so a signal that finds the pipe full is simply dropped.
int pipeFds[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  char b = sig == SIGINT ? 'i' : 't';
  [[maybe_unused]] auto n = ::write(pipeFds[1], &b, 1);
  errno = saved;
}

}  // namespace

void registerStopSignals() {
  if (pipeFds[0] >= 0) return;
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

StopSignal waitForStopSignal() {
  char b = 0;
  for (;;) {
    // Waiting in poll() rather than in read(): ThreadSanitizer runs a signal handler at
    // once only in a thread that waits in a call it knows to block, and its runtime in
    // GCC 12 counts poll() as one but not read(); the handler would otherwise wait for
    // the main thread to leave a read that only the handler can end.
    pollfd pfd{pipeFds[0], POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t n = ::read(pipeFds[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  return b == 'i' ? StopSignal::interrupt : StopSignal::termination;
}

}  // namespace kestrova::platform
