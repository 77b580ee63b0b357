#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.hpp"
#include "platform/fd_posix.hpp"
#include "platform/system_error.hpp"

extern char** environ;

namespace kestrova::platform {
namespace {

// How long a run still waits for the end of the output pipe once the program itself has
// ended. adb's start-server forks the server, and a descendant that kept the pipe would
// otherwise hold the run for as long as it lives.
constexpr auto kPipeGrace = std::chrono::seconds(1);

// Bytes still taken from the pipe after giving up on its end: what the program wrote
// before it exited is already buffered there (a pipe holds 64 KiB), while a chatty
// descendant must not keep the reader busy forever.
constexpr std::size_t kFinalDrainLimit = 1 << 20;


struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close on exec: only the descriptors a spawn maps explicitly reach a child.
support::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::fail("pipe: " + errnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Copies the output pipe into the sink until its end, or until woken through wakeFd,
// then takes only what is already buffered.
class PipeReader {
 public:
  PipeReader(int fd, int wakeFd, const OutputSink& sink) : fd_(fd), wakeFd_(wakeFd), sink_(sink) {}

  void run() {
    char buf[32 * 1024];
    pollfd pfds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(pfds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pfds[1].revents != 0) {
        drainBuffered(buf, sizeof buf);
        break;
      }
      if (pfds[0].revents == 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        sink_(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // the end of the pipe, or a read error that will not go away
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  // True when the reader reached the end of the pipe within the time.
  bool waitDone(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return done_; });
  }

 private:
  void drainBuffered(char* buf, std::size_t size) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::size_t taken = 0;
    while (taken < kFinalDrainLimit) {
      ssize_t n = ::read(fd_, buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink_(std::string_view(buf, static_cast<std::size_t>(n)));
      taken += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  int wakeFd_;
  const OutputSink& sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal: " + std::to_string(sig);
  std::string text = d;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return "signal: " + text;
}

}  // namespace

support::Status runProcess(const support::Context& ctx, const std::string& program,
                           const std::vector<std::string>& args, const OutputSink& sink) {
  if (auto e = ctx.err()) return support::fail(*e);

  auto out = makePipe();
  if (!out) return support::fail(out.error());
  auto wake = makePipe();
  if (!wake) return support::fail(wake.error());

  std::vector<std::string> argStorage;
  argStorage.reserve(args.size() + 1);
  argStorage.push_back(program);
  argStorage.insert(argStorage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argStorage.size() + 1);
  for (auto& a : argStorage) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  // One pipe is both standard output and standard error, so the two streams arrive in
  // the order written. Everything above 2 is closed in the child: a listening socket or
  // any other descriptor of ours must never live on in adb's long-lived server.
  ::posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 2);
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The child starts with no blocked signals and with SIGPIPE at its default, whatever
  // this process has arranged for itself.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The reader starts first, so that a failure to make the thread leaves no child behind.
  PipeReader reader(out->read.get(), wake->read.get(), sink);
  std::thread readerThread;
  try {
    readerThread = std::thread([&reader] { reader.run(); });
  } catch (const std::system_error& e) {
    return support::fail("start output reader: " + e.code().message());
  }

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // Our copy of the write end goes at once: the pipe ends when the child's copies do.
  out->write.reset();
  if (rc != 0) {
    readerThread.join();
    return support::fail("could not run " + program + ": " + errnoText(rc),
                         support::ErrorKind::cannotRun);
  }

  // The child is killed by its pid only while it has not been reaped: until then the pid
  // cannot have been given to another process.
  struct Watch {
    std::mutex mu;
    bool reaped = false;
    bool killed = false;
  } watch;
  support::OnDoneHandle stopOnDone = ctx.onDone([&watch, pid] {
    std::lock_guard lock(watch.mu);
    if (watch.reaped) return;
    ::kill(pid, SIGKILL);
    watch.killed = true;
  });

  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int wstatus = 0;
  int waitErr = 0;
  bool killed = false;
  {
    std::lock_guard lock(watch.mu);
    watch.reaped = true;
    killed = watch.killed;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) waitErr = errno;
  }
  stopOnDone.reset();

  if (!reader.waitDone(kPipeGrace)) {
    char b = 'x';
    while (::write(wake->write.get(), &b, 1) < 0 && errno == EINTR) {
    }
  }
  readerThread.join();

  if (waitErr != 0) return support::fail("wait: " + errnoText(waitErr));
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return {};
    return support::fail(exitStatusText(static_cast<std::uint32_t>(code)));
  }
  if (WIFSIGNALED(wstatus)) {
    // Ended by us at the end of its context: reported as the exit code 1 a terminated
    // process has on Windows, so messages read the same on both systems.
    if (killed && WTERMSIG(wstatus) == SIGKILL) return support::fail(exitStatusText(1));
    return support::fail(signalText(WTERMSIG(wstatus)));
  }
  return support::fail(exitStatusText(1));
}

}  // namespace kestrova::platform
