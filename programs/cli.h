// What both programs do alike: the standard descriptors, the command line, the
// input and output files, the signals that end a run, and the one-line failure
// messages.
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace cli {

enum Exit : int { exitOk = 0, exitUsage = 5 };

// A program's name and texts, for messages and --help.
struct Program {
  const char* name;
  const char* usage;  // the --help text
  bool force;         // whether -f, --force is an option
  bool check = false; // whether -C, --check is an option
};

struct Options {
  unsigned threads = 1;  // 0: automatic
  bool quiet = false;    // no announcement and no block messages
  bool progress = false;  // one line for the run in place of the block messages
  bool force = false;    // torvane: the stream even to a terminal
  bool check = false;    // torvane: the checked form
  const char* input = nullptr;
  const char* output = nullptr;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, before
// anything else takes their numbers and mixes data and messages: 0 for
// writing, 1 and 2 for reading, so that reading a closed standard input or
// writing a closed standard output still fails with EBADF and messages for a
// closed standard error go nowhere. Returns -1 to run, or ioStatus after the
// message when /dev/null cannot be opened.
int guardStandardDescriptors(const Program& program, int ioStatus);

// Parses argv into options, with getopt_long. Options may stand anywhere
// before "--", among the operands, short ones may be grouped, and a long one
// may be cut to any prefix that names it alone;
// the first two operands are the input and the output, and a third is an
// error. Returns -1 to run, or the status to end with: exitOk after --help or
// --version, exitUsage after a bad option or operand, with its message on
// stderr.
int parseOptions(const Program& program, int argc, char** argv, Options& options);

// Prints "prog: name: reason" for errno value error and returns status.
int failIo(const Program& program, const char* name, int error, int status);

// The input: standard input or a named file, opened at once.
struct Input {
  const char* name = "stdin";
  int fd = 0;
  struct stat status {};
};

// The input's length when it is a regular file; 0 when it is not known.
inline std::uint64_t knownSize(const Input& input) {
  return S_ISREG(input.status.st_mode) ? static_cast<std::uint64_t>(input.status.st_size) : 0;
}

// Opens the input; 0, or the errno of the failure (a directory is EISDIR).
int openInput(const char* path, Input& input);

// Adds to set the signals that end a run and are sent to the process as a
// whole: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
// SIGVTALRM, SIGPROF and SIGXCPU. A thread that holds them off leaves them
// to the main thread.
void addProcessSignals(sigset_t& set);

// Holds off the signals that end a run (those above, SIGPIPE and SIGXFSZ)
// in the calling thread while it lives; threads started meanwhile keep them
// held off for good.
class SignalsHeld {
 public:
  SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld();

 private:
  sigset_t before_;
};

// A file as a run opened it: the name it was opened by, and its device and
// inode, by which a later look at the name tells whether it is still that
// file.
struct OpenedFile {
  const char* name = nullptr;  // null: nothing to remove
  dev_t device = 0;
  ino_t inode = 0;
};

// The output: standard output or a named file, which is opened (created or
// truncated) only when the run has its first bytes to write, or at the end of
// a successful run that writes none.
class Output {
 public:
  explicit Output(const char* path);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  const char* name() const { return name_; }
  bool named() const { return path_ != nullptr; }
  int descriptor() const { return fd_; }  // -1 until opened

  // Whether the output is the input, which nothing may then read or write.
  bool isInput(const Input& input) const;

  // Writes n bytes; 0 or the errno of the failure.
  int write(const std::uint8_t* bytes, std::size_t n);

  // Opens the output as write does, but a named file that exists keeps its
  // bytes, for a run that writes every byte of the output at offsets and
  // then cuts the file to its length: the blocks of the file before are
  // written over where they stand, rather than all freed at the open and
  // new ones found for each write. Until the cut, bytes of the file before
  // may stand past those written. 0 or the errno of the failure.
  int openOver();

  // Closes the output, first opening it when nothing was written and create
  // is set (a successful run that writes nothing still makes an empty
  // file); 0 or the errno of the failure.
  int close(bool create);

  // Ends a failed run and removes a named output that this run opened, also
  // after a failed close, while its name still leads to the file opened.
  void discard();

  // Ends a failed run and keeps what was written, also after a failed close.
  void keep();

 private:
  int open(bool truncate);
  const char* resolve();
  void note(const char* name);

  const char* path_;
  const char* name_;
  int fd_ = -1;
  int closedError_ = 0;         // EBADF when standard output cannot be written
  OpenedFile removable_;        // a regular file this run created or truncated
  char target_[PATH_MAX] = {};  // where the symbolic links from path_ lead
};

// A named output that is open is removed, while its name still leads to it,
// when one of the signals above ends the run; the signal then ends the
// process as it would have. A signal ignored at start stays ignored.
void removeOutputOnSignals();

// An output that threads write at offsets, later records before earlier
// ones, so that it may hold holes. A signal that ends the run first cuts it
// back to what stands in full from its start, and with its name removed or
// not, it holds no hole.
struct UnorderedOutput {
  std::atomic<int> fd{-1};
  std::atomic<std::uint64_t> whole{0};  // the offset up to which whole records stand
  std::atomic<unsigned> writing{0};     // writes under way in threads other than the caller's
  std::atomic<bool> ending{false};      // set by the signal: no write starts any more
};

// Lets the signals above cut output (null: none) as it says. The handler runs
// in the thread that called this, the others holding those signals; it waits
// for the writes of the other threads that are under way, but not for one of
// its own thread, which the signal stopped.
void cutOnSignals(UnorderedOutput* output);

// Opens the input, refuses an output that is the input, and then removes the
// output on the signals above. Returns -1 to run, or ioStatus after the
// message.
int openFiles(const Program& program, const char* inputPath, Input& input, const Output& output,
              int ioStatus);

}  // namespace cli
