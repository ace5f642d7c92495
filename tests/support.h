// Process helpers of the tests: commands run in a scratch directory, and
// programs started with the descriptors, signals and limits a case needs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "data.h"

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  Bytes out;
  std::string err;
};

// Status of a command wrapped by asUnprivileged that could not drop root.
constexpr int skipStatus = 77;

// Permission checks do not apply to root, so a test of them runs the command
// as nobody where it can; a root without setpriv gets skipStatus.
inline std::string asUnprivileged(const std::string& command) {
  if (geteuid() != 0) return command;
  return "if command -v setpriv >/dev/null; then setpriv --reuid=65534 --regid=65534 "
         "--clear-groups sh -c '" + command + "'; else exit 77; fi";
}

// The threads of process pid: its main thread and those it started.
inline std::size_t threadsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* const d = opendir(dir.c_str());
  if (!d) return 0;
  std::size_t n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A scratch directory in which shell commands run; removed with the object.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/st4test.XXXXXX";
    if (!mkdtemp(name)) std::abort();
    dir_ = name;
  }
  ~Scratch() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const Bytes& data) const { writeFile(path(name), data); }
  Bytes read(const std::string& name) const { return readFile(path(name)); }

  // Runs command with sh in the directory, stdout and stderr captured.
  Outcome run(const std::string& command) const {
    const std::string full = "cd '" + dir_ + "' && { " + command + " ; } >.stdout 2>.stderr";
    const int raw = std::system(full.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    o.out = read(".stdout");
    const Bytes err = read(".stderr");
    o.err.assign(err.begin(), err.end());
    return o;
  }

 private:
  std::string dir_;
};

// How a Child starts.
struct ChildSetup {
  std::vector<int> ignored;    // signals ignored at start, as nohup leaves SIGHUP
  bool resetInput = false;     // stdin a socket whose reads fail with ECONNRESET once
                               // the test has closed its end and the data sent is read
  long long fileSizeLimit = -1;  // bytes; a write past it fails with EFBIG
  bool fileSizeSignal = false;   // with the limit, SIGXFSZ left at its default
                                 // action, which ends the program at that write
  long long openFileLimit = -1;  // descriptors; one more fails with EMFILE
  long long dataLimit = -1;      // bytes of data, heap and private mappings (ulimit -d)
  std::string preload;           // a library loaded before all others
  std::vector<std::string> settings;  // NAME=value, added to the environment
};

// A program run without a shell in directory dir, its standard input a pipe
// (or socket) that the test writes, stdout and stderr on the descriptors
// given. Each signal starts at its default action and unblocked, whatever the
// test inherited, except those setup.ignored lists.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& dir, int out, int err,
        const ChildSetup& setup = {}) {
    // A write to a child that has ended must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    if ((setup.resetInput ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                          : pipe2(ends, O_CLOEXEC)) != 0)
      std::abort();
    // A socket closed while data sent to it lies unread resets its peer, which
    // then reads what is queued for it and fails.
    const std::uint8_t unread = 0;
    if (setup.resetInput && ::write(ends[0], &unread, 1) != 1) std::abort();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is made here: the child may only make async-signal-safe
    // calls. AddressSanitizer's runtime otherwise insists on loading first.
    std::vector<std::string> settings;
    std::string preload = setup.preload, asan = "verify_asan_link_order=0";
    for (char** e = environ; *e; ++e) {
      const std::string setting = *e;
      if (setup.preload.empty()) {
        settings.push_back(setting);
      } else if (setting.rfind("LD_PRELOAD=", 0) == 0) {
        preload += ":" + setting.substr(11);
      } else if (setting.rfind("ASAN_OPTIONS=", 0) == 0) {
        asan = setting.substr(13) + ":" + asan;
      } else {
        settings.push_back(setting);
      }
    }
    if (!setup.preload.empty()) {
      settings.push_back("LD_PRELOAD=" + preload);
      settings.push_back("ASAN_OPTIONS=" + asan);
    }
    settings.insert(settings.end(), setup.settings.begin(), setup.settings.end());
    std::vector<char*> env;
    for (const std::string& e : settings) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      if (chdir(dir.c_str()) != 0) _exit(126);
      dup2(ends[0], 0);
      dup2(out, 1);
      dup2(err, 2);
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      for (int s = 1; s < 32; ++s) sigaction(s, &action, nullptr);
      action.sa_handler = SIG_IGN;
      for (const int s : setup.ignored) sigaction(s, &action, nullptr);
      if (setup.fileSizeLimit >= 0) {
        const rlimit limit = {static_cast<rlim_t>(setup.fileSizeLimit),
                              static_cast<rlim_t>(setup.fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
        if (setup.fileSizeSignal) {
          // The signal's default action dumps core, which no test looks at.
          const rlimit none = {0, 0};
          setrlimit(RLIMIT_CORE, &none);
        } else {
          sigaction(SIGXFSZ, &action, nullptr);
        }
      }
      if (setup.openFileLimit >= 0) {
        // Descriptors left open by whoever runs the tests would take the
        // numbers under the limit.
        close_range(3, ~0u, 0);
        const rlimit limit = {static_cast<rlim_t>(setup.openFileLimit),
                              static_cast<rlim_t>(setup.openFileLimit)};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (setup.dataLimit >= 0) {
        const rlimit limit = {static_cast<rlim_t>(setup.dataLimit),
                              static_cast<rlim_t>(setup.dataLimit)};
        setrlimit(RLIMIT_DATA, &limit);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(args[0], args.data(), env.data());
      _exit(127);
    }
    ::close(ends[0]);
    input_ = ends[1];
  }
  ~Child() {
    closeInput();
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes n bytes to the child's stdin; false once it no longer reads.
  bool feed(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(input_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool feed(const Bytes& data) { return feed(data.data(), data.size()); }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Waits up to seconds for the child to end: its exit status or 128 + the
  // signal that ended it, or -1 while it still runs.
  int wait(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (status_ < 0) {
      int raw = 0;
      const pid_t got = waitpid(pid_, &raw, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = -1;
};
