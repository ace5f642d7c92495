#include "cli.h"

#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "st4.h"

namespace cli {
namespace {

// Every signal sent from outside whose default ends the process. SIGPIPE and
// SIGXFSZ too: a write that one of them ends would otherwise leave a stream
// cut at a record boundary, which restores as a shorter input. Those two go
// to the thread whose write raised them; the others to the process.
constexpr int threadSignals[] = {SIGPIPE, SIGXFSZ};
constexpr int processSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};

// As many symbolic links as the kernel follows in one lookup.
constexpr int maxLinks = 40;
constexpr unsigned maxThreads = ST4_MAX_THREADS;

// The named output being written, for the signal handler to remove, and the
// output written at offsets, for it to cut.
std::atomic<const OpenedFile*> openOutput{nullptr};
std::atomic<UnorderedOutput*> unorderedOutput{nullptr};
static_assert(std::atomic<const OpenedFile*>::is_always_lock_free, "safe in a signal handler");
static_assert(std::atomic<UnorderedOutput*>::is_always_lock_free, "safe in a signal handler");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "safe in a signal handler");
static_assert(std::atomic<unsigned>::is_always_lock_free, "safe in a signal handler");

// A file renamed away and another put in its place, or a new link under its
// name, is no longer the run's to remove. Only lstat and unlink: safe in a
// signal handler.
void removeOpened(const OpenedFile& file) {
  struct stat now {};
  if (lstat(file.name, &now) == 0 && now.st_dev == file.device && now.st_ino == file.inode)
    unlink(file.name);
}

// A write of another thread under way ends soon, and none starts after
// ending is set: then the cut stays.
void cutUnordered(UnorderedOutput& output) {
  output.ending = true;
  while (output.writing.load() != 0) {
  }
  if (output.fd >= 0) (void)!ftruncate(output.fd, static_cast<off_t>(output.whole.load()));
}

void removeAndEnd(int signal) {
  if (UnorderedOutput* output = unorderedOutput.load()) cutUnordered(*output);
  if (const OpenedFile* file = openOutput.load()) removeOpened(*file);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Follows the symbolic links from path, a relative target taken from its
// link's directory, and writes to resolved the name the chain ends at: 0 when
// that is no link, ENOENT when it is missing (a dangling link's target, or
// path itself); another errno when the chain cannot be followed, such as
// ELOOP after maxLinks links.
int resolveLinks(const char* path, char (&resolved)[PATH_MAX]) {
  const std::size_t length = std::strlen(path);
  if (length >= PATH_MAX) return ENAMETOOLONG;
  std::memcpy(resolved, path, length + 1);
  for (int links = 0; links <= maxLinks; ++links) {
    struct stat status {};
    if (lstat(resolved, &status) != 0) return errno;
    if (!S_ISLNK(status.st_mode)) return 0;
    char target[PATH_MAX];
    const ssize_t n = readlink(resolved, target, sizeof target);
    if (n < 0) return errno;
    const char* const slash = std::strrchr(resolved, '/');
    const std::size_t directory =
        target[0] == '/' || !slash ? 0 : static_cast<std::size_t>(slash - resolved) + 1;
    if (directory + static_cast<std::size_t>(n) >= PATH_MAX) return ENAMETOOLONG;
    std::memcpy(resolved + directory, target, static_cast<std::size_t>(n));
    resolved[directory + static_cast<std::size_t>(n)] = '\0';
  }
  return ELOOP;
}

int usageError(const Program& program, const char* format, const char* what) {
  std::fprintf(stderr, "%s: ", program.name);
  std::fprintf(stderr, format, what);
  std::fprintf(stderr, "\nTry '%s --help'.\n", program.name);
  return exitUsage;
}

// A count of decimal digits, text[0..n-1], capped at maxThreads; false for
// anything else.
bool parseCount(const char* text, std::size_t n, unsigned& count) {
  if (n == 0) return false;
  unsigned value = 0;
  for (const char* p = text; p < text + n; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > maxThreads) value = maxThreads + 1;
  }
  count = value > maxThreads ? maxThreads : value;
  return true;
}

// --progress has no short letter: its code is above every character.
constexpr int progressOption = 256;

// Each long option stands for its short letter. check and force, torvane's
// own, come first, so that a program without them takes the table from the
// entry after them on.
constexpr option longOptions[] = {{"check", no_argument, nullptr, 'C'},
                                  {"force", no_argument, nullptr, 'f'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"progress", no_argument, nullptr, progressOption},
                                  {"quiet", no_argument, nullptr, 'q'},
                                  {"threads", required_argument, nullptr, 'T'},
                                  {"version", no_argument, nullptr, 'V'},
                                  {nullptr, 0, nullptr, 0}};

// '-': operands come back in order, as code 1, so that options may follow
// them whatever POSIXLY_CORRECT says; ':': a missing value comes back as ':'
// and getopt prints nothing.
constexpr char shortsOfAll[] = "-:CfhqT:V";
constexpr char shortsWithForce[] = "-:fhqT:V";
constexpr char shortsOfBoth[] = "-:hqT:V";

// Whether text, a long option after its "--" and up to any '=', is a prefix
// of more than one of options (an empty name is a prefix of all).
bool ambiguousLong(const option* options, const char* text) {
  const char* const equals = std::strchr(text, '=');
  const std::size_t length = equals ? static_cast<std::size_t>(equals - text) : std::strlen(text);
  int found = 0;
  for (const option* o = options; o->name; ++o) found += std::strncmp(o->name, text, length) == 0;
  return found > 1;
}

bool parseCount(const char* text, unsigned& count) {
  return parseCount(text, std::strlen(text), count);
}

// The options of a letter alone: -1 to go on, a status to end with, or -2
// for a letter that is none of them.
int takeLetter(const Program& program, int letter, Options& options) {
  switch (letter) {
    case 'h':
      std::fputs(program.usage, stdout);
      return std::fflush(stdout) == 0 ? exitOk : failIo(program, "stdout", errno, 3);
    case 'V':
      std::printf("%s %s\n", program.name, ST4_VERSION_STRING);
      return std::fflush(stdout) == 0 ? exitOk : failIo(program, "stdout", errno, 3);
    case 'q':
      options.quiet = true;
      return -1;
    case 'f':
      if (!program.force) return -2;
      options.force = true;
      return -1;
    case 'C':
      if (!program.check) return -2;
      options.check = true;
      return -1;
    default:
      return -2;
  }
}

// getopt takes all that follows T in a group of short options as its value.
// Here a count in a group ends at its last digit and the group goes on after
// it, as in -T2q; value is the count, given as its own argument (-T 2,
// --threads=2) unless grouped. Returns -1 to go on, or the status to end with.
int takeCount(const Program& program, int argc, char** argv, const char* value, bool grouped,
              Options& options) {
  for (;;) {
    const std::size_t digits = std::strspn(value, "0123456789");
    if (!grouped || digits == 0 || value[digits] == '\0') {
      if (!parseCount(value, options.threads))
        return usageError(program, "invalid thread count '%s'", value);
      return -1;
    }
    parseCount(value, digits, options.threads);
    const char* rest = value + digits;
    for (; *rest != '\0' && *rest != 'T'; ++rest) {
      const int status = takeLetter(program, *rest, options);
      if (status == -2) {
        const char unknown[] = {'-', *rest, '\0'};
        return usageError(program, "unknown option '%s'", unknown);
      }
      if (status >= 0) return status;
    }
    if (*rest == '\0') return -1;
    // Another T: its count follows it in the group, or is the next argument.
    value = rest + 1;
    if (*value == '\0') {
      if (optind >= argc) return usageError(program, "invalid thread count '%s'", "");
      value = argv[optind++];
      grouped = false;
    }
  }
}

bool sameRegularFile(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int guardStandardDescriptors(const Program& program, int ioStatus) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    // The lowest free number is fd itself, the ones below it being open.
    if (::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) < 0)
      return failIo(program, "/dev/null", errno, ioStatus);
  }
  return -1;
}

int parseOptions(const Program& program, int argc, char** argv, Options& options) {
  const int own = program.check ? 0 : program.force ? 1 : 2;  // torvane's options it has
  const option* const longs = longOptions + own;
  const char* const shorts = own == 0 ? shortsOfAll : own == 1 ? shortsWithForce : shortsOfBoth;
  const char* operands[3] = {};  // a third only for its message
  int operandCount = 0;
  opterr = 0;
  for (;;) {
    const int letter = getopt_long(argc, argv, shorts, longs, nullptr);
    if (letter == -1) break;
    switch (letter) {
      case 1:
        if (operandCount < 3) operands[operandCount++] = optarg;
        break;
      case 'h':
      case 'V':
      case 'q':
      case 'f':
      case 'C':
        if (const int status = takeLetter(program, letter, options); status >= 0) return status;
        break;
      case progressOption:
        options.progress = true;
        break;
      case 'T': {
        const char* const arg = argv[optind - 1];
        const bool grouped = arg[0] == '-' && arg[1] != '-' && optarg > arg &&
                             optarg < arg + std::strlen(arg);
        if (const int status = takeCount(program, argc, argv, optarg, grouped, options);
            status >= 0)
          return status;
        break;
      }
      case ':':  // -T or --threads last, with no value after it
        return usageError(program, "invalid thread count '%s'", "");
      default: {
        // A short letter we do not know comes as itself. A long option that
        // failed (unknown, ambiguous, or given a value it does not take)
        // comes as 0 or as its letter, and getopt has moved past it.
        const char unknown[] = {'-', static_cast<char>(optopt), '\0'};
        const bool isLong = optopt == 0 || optopt == progressOption ||
                            (optopt != ':' && std::strchr(shorts + 2, optopt));
        if (!isLong) return usageError(program, "unknown option '%s'", unknown);
        const char* const arg = argv[optind - 1];
        if (ambiguousLong(longs, arg + 2)) return usageError(program, "ambiguous option '%s'", arg);
        return usageError(program, "unknown option '%s'", arg);
      }
    }
  }
  // After "--", every argument is an operand.
  for (int i = optind; i < argc; ++i) {
    if (operandCount < 3) operands[operandCount++] = argv[i];
  }
  if (operandCount > 2) return usageError(program, "extra operand '%s'", operands[2]);
  options.input = operands[0];
  options.output = operands[1];
  return -1;
}

int failIo(const Program& program, const char* name, int error, int status) {
  std::fprintf(stderr, "%s: %s: %s\n", program.name, name, std::strerror(error));
  return status;
}

int openInput(const char* path, Input& input) {
  if (path) {
    input.name = path;
    input.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (input.fd < 0) return errno;
  }
  if (fstat(input.fd, &input.status) != 0) return errno;
  if (S_ISDIR(input.status.st_mode)) return EISDIR;
  return 0;
}

// A standard output open only for reading, as the guard leaves a closed one,
// fails every write; noted at once, so that a run that writes nothing fails
// on it too.
Output::Output(const char* path)
    : path_(path), name_(path ? path : "stdout"), fd_(path ? -1 : 1) {
  if (!path && (fcntl(1, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    closedError_ = EBADF;
    fd_ = -1;
  }
}

Output::~Output() {
  // The handler must not be left with a name this object holds.
  if (openOutput.load() == &removable_) openOutput = nullptr;
  if (path_ && fd_ >= 0) ::close(fd_);
}

bool Output::isInput(const Input& input) const {
  struct stat output {};
  const int found = path_ ? stat(path_, &output) : fstat(1, &output);
  return found == 0 && sameRegularFile(input.status, output);
}

void addProcessSignals(sigset_t& set) {
  for (const int signal : processSignals) sigaddset(&set, signal);
}

SignalsHeld::SignalsHeld() {
  sigset_t ending;
  sigemptyset(&ending);
  addProcessSignals(ending);
  for (const int signal : threadSignals) sigaddset(&ending, signal);
  pthread_sigmask(SIG_BLOCK, &ending, &before_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

int Output::open(bool truncate) {
  if (closedError_) return closedError_;
  if (fd_ >= 0) return 0;
  const int flags = O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0) | O_CLOEXEC;
  const char* const name = resolve();
  int error = 0;
  {
    // A signal that came between the creation and the note of what to
    // remove would leave the file behind. The open must not wait meanwhile.
    const SignalsHeld held;
    fd_ = ::open(name, flags | O_NONBLOCK, 0666);
    error = fd_ < 0 ? errno : 0;
    if (fd_ >= 0) note(name);
  }
  if (error == ENXIO || error == EAGAIN || error == EWOULDBLOCK) {
    // A FIFO that no one reads yet, or a file under another process's lease:
    // waited for with the signals let through.
    fd_ = ::open(name, flags, 0666);
    if (fd_ < 0) return errno;
    const SignalsHeld held;
    note(name);
    return 0;
  }
  if (error) return error;
  const int status = fcntl(fd_, F_GETFL);
  if (status < 0 || fcntl(fd_, F_SETFL, status & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

// The name to open: where the symbolic links from path_ lead, so that the
// file a failed run removes by that name is the file it opened, and the link
// stays, even when it is re-pointed meanwhile. A missing end is a dangling
// link's target, which the open creates, unless path_ still leads somewhere:
// a descriptor's link under /proc, such as /dev/stdout on a pipe, whose text
// is no path, and which is opened as given.
const char* Output::resolve() {
  const int resolved = resolveLinks(path_, target_);
  struct stat status {};
  return resolved == 0 || (resolved == ENOENT && stat(path_, &status) != 0) ? target_ : path_;
}

// Only a regular file holds a partial stream; a device or a pipe is never
// removed. Opened as given through a link, the file is never removed either:
// the name is the link's.
void Output::note(const char* name) {
  struct stat status {};
  if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return;
  removable_ = {name, status.st_dev, status.st_ino};
  openOutput = &removable_;
}

int Output::write(const std::uint8_t* bytes, std::size_t n) {
  if (const int error = open(true)) return error;
  while (n > 0) {
    const ssize_t w = ::write(fd_, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int Output::openOver() { return open(false); }

int Output::close(bool create) {
  if (create) {
    if (const int error = open(true)) return error;
  }
  if (fd_ < 0) return 0;
  const int closed = ::close(fd_);
  const int error = errno;
  fd_ = -1;
  // A failed close may have lost the last bytes: the file stays removable.
  if (closed != 0) return error;
  removable_.name = nullptr;
  openOutput = nullptr;
  return 0;
}

void Output::keep() {
  removable_.name = nullptr;
  openOutput = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Output::discard() {
  if (removable_.name) removeOpened(removable_);
  removable_.name = nullptr;
  openOutput = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void removeOutputOnSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  addProcessSignals(ending);
  for (const int signal : threadSignals) sigaddset(&ending, signal);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&ending, signal) != 1) continue;
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    // A signal ignored by whoever started us stays ignored, as nohup expects.
    if (action.sa_handler == SIG_IGN) continue;
    action.sa_handler = removeAndEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
  }
}

void cutOnSignals(UnorderedOutput* output) { unorderedOutput = output; }

int openFiles(const Program& program, const char* inputPath, Input& input, const Output& output,
              int ioStatus) {
  if (const int error = openInput(inputPath, input))
    return failIo(program, input.name, error, ioStatus);
  if (output.isInput(input)) {
    std::fprintf(stderr, "%s: %s: output is the same file as the input\n", program.name,
                 output.name());
    return ioStatus;
  }
  removeOutputOnSignals();
  return -1;
}

}  // namespace cli
