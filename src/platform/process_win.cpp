#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "platform/win32.hpp"

namespace kestrova::platform {
namespace {

// How long a run still waits for the end of the output pipe once the program itself has
// ended. adb's start-server leaves its server running with the handles adb passed on,
// and a descendant like that would otherwise hold the run for as long as it lives.
constexpr DWORD kPipeGraceMillis = 1000;

// Bytes still taken from the pipe after giving up on its end: what the program wrote
// before it exited is already buffered there, while a chatty descendant must not keep
// the reader busy forever.
constexpr std::size_t kFinalDrainLimit = 1 << 20;
constexpr DWORD kPipeBuffer = 64 * 1024;

std::atomic<unsigned> pipeCounter{0};

// The read end is overlapped, so the reader can wait for data and for the order to stop
// at once; an anonymous pipe cannot do that. The write end, for the child, is plain.
struct Pipe {
  win::Handle read;
  win::Handle write;
};

support::Result<Pipe> makePipe() {
  for (int attempt = 0;; ++attempt) {
    std::wstring name = L"\\\\.\\pipe\\kestrova-bridge-" +
                        std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(pipeCounter++) + L"-" + std::to_wstring(::GetTickCount64());
    // The first instance of a fresh name, local clients only: nobody else can have
    // prepared it or connect to it in our place.
    win::Handle read(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBuffer, kPipeBuffer, 0, nullptr));
    if (!read.valid()) {
      DWORD err = ::GetLastError();
      if ((err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) && attempt < 10) continue;
      return support::fail("pipe: " + win::errorText(err));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    win::Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write.valid()) return support::fail("pipe: " + win::errorText(::GetLastError()));
    return Pipe{std::move(read), std::move(write)};
  }
}

// Copies the output pipe into the sink until its end, or until told to stop, then takes
// only what is already buffered.
class PipeReader {
 public:
  PipeReader(HANDLE pipe, HANDLE stopEvent, const OutputSink& sink)
      : pipe_(pipe), stop_(stopEvent), sink_(sink) {}

  void run() {
    win::Handle readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    char buf[32 * 1024];
    while (readEvent.valid()) {
      OVERLAPPED ov{};
      ov.hEvent = readEvent.get();
      ::ResetEvent(readEvent.get());
      DWORD n = 0;
      if (!::ReadFile(pipe_, buf, sizeof buf, nullptr, &ov) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        break;  // the end of the pipe (broken pipe), or an error that will not go away
      }
      HANDLE waits[2] = {readEvent.get(), stop_};
      DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe_, &ov);
        // The read may have completed meanwhile; what it got still counts.
        if (::GetOverlappedResult(pipe_, &ov, &n, TRUE) && n > 0) sink_(std::string_view(buf, n));
        drainBuffered(buf, sizeof buf);
        break;
      }
      if (!::GetOverlappedResult(pipe_, &ov, &n, FALSE)) break;
      if (n > 0) sink_(std::string_view(buf, n));
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  bool waitDone(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return done_; });
  }

 private:
  void drainBuffered(char* buf, DWORD size) {
    std::size_t taken = 0;
    while (taken < kFinalDrainLimit) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(pipe_, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
      OVERLAPPED ov{};
      DWORD n = 0;
      if (!::ReadFile(pipe_, buf, std::min(avail, size), nullptr, &ov) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        return;
      }
      if (!::GetOverlappedResult(pipe_, &ov, &n, TRUE) || n == 0) return;
      sink_(std::string_view(buf, n));
      taken += n;
    }
  }

  HANDLE pipe_;
  HANDLE stop_;
  const OutputSink& sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

support::Status runProcess(const support::Context& ctx, const std::string& program,
                           const std::vector<std::string>& args, const OutputSink& sink) {
  if (auto e = ctx.err()) return support::fail(*e);

  auto out = makePipe();
  if (!out) return support::fail(out.error());
  auto nul = win::openNullDevice(GENERIC_READ);
  if (!nul) return support::fail(nul.error());
  win::Handle stopReading(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stopReading.valid()) return support::fail("event: " + win::errorText(::GetLastError()));

  // The reader starts first, so that a failure to make the thread leaves no child behind.
  PipeReader reader(out->read.get(), stopReading.get(), sink);
  std::thread readerThread;
  try {
    readerThread = std::thread([&reader] { reader.run(); });
  } catch (const std::system_error& e) {
    return support::fail("start output reader: " + e.code().message());
  }
  auto stopReader = [&] {
    if (!reader.waitDone(std::chrono::milliseconds(kPipeGraceMillis)))
      ::SetEvent(stopReading.get());
    readerThread.join();
  };

  // One pipe is both standard output and standard error, so the two streams arrive in the
  // order written; the handle list keeps every other handle of ours (the listening socket
  // above all) out of adb and of the server it leaves running.
  auto child = win::startProcess(program, args, nul->get(), out->write.get(), out->write.get(),
                                 {nul->get(), out->write.get()});
  // Our copy of the write end goes at once: the pipe ends when the child's copies do.
  out->write.reset();
  nul->reset();
  if (!child) {
    ::SetEvent(stopReading.get());
    readerThread.join();
    return support::fail(child.error());
  }

  // The process handle keeps the process object alive, so terminating through it can
  // never reach another process, whenever the context ends.
  HANDLE process = child->process.get();
  support::OnDoneHandle stopOnDone = ctx.onDone([process] { ::TerminateProcess(process, 1); });
  ::WaitForSingleObject(process, INFINITE);
  stopOnDone.reset();
  DWORD code = 1;
  bool gotCode = ::GetExitCodeProcess(process, &code) != 0;
  DWORD codeErr = gotCode ? 0 : ::GetLastError();

  stopReader();

  if (!gotCode) return support::fail("wait: " + win::errorText(codeErr));
  if (code == 0) return {};
  return support::fail(exitStatusText(code));
}

}  // namespace kestrova::platform
