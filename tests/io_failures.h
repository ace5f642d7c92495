// What both programs must do alike on their command line and with their
// files: options, input and output failures, and an output that is the input.
// command runs the program; name is its name in messages; announcement is the
// start of its first line, up to the input's name.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "st4.h"
#include "support.h"

inline std::string announced(const std::string& announcement, const std::string& from,
                             const std::string& to) {
  return announcement + from + " to " + to + "\n";
}

// Each of these used to end with status 0 (or 1, an input that cannot be
// opened read as an empty one), or to empty an existing output before the
// read failed. They must fail with status 3, after the announcement, with the
// message `name: FILE: reason`, and leave the input and an existing output as
// they were. input is what the program is given to read.
inline void expectInputAndOutputFailures(const std::string& command, const std::string& name,
                                         const std::string& announcement, const Bytes& input) {
  const struct {
    const char* why;
    const char* arguments;
    std::string message;
  } cases[] = {
      {"missing input", "missing out", "missing: No such file or directory"},
      {"directory as input", "dir out", "dir: Is a directory"},
      {"directory on standard input", "< dir", "stdin: Is a directory"},
      {"read error on the first read", "/proc/self/mem out", "/proc/self/mem: Input/output error"},
      {"output in a missing directory", "in nodir/out", "nodir/out: No such file or directory"},
      // Through a link of our own, so that a program that removes an output
      // it failed to write cannot remove the device itself.
      {"full disk", "in devfull", "devfull: No space left on device"},
      {"full disk on standard output", "in > /dev/full", "stdout: No space left on device"},
      {"closed standard output", "in >&-", "stdout: Bad file descriptor"},
  };
  const Bytes previous = bytes("earlier contents");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scratch s;
    s.write("in", input);
    s.write("out", previous);
    ASSERT_EQ(s.run("mkdir dir && ln -s /dev/full devfull").status, 0);
    const Outcome o = s.run(command + " " + c.arguments);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err.rfind(announcement, 0), 0u) << "the announcement comes first";
    EXPECT_NE(o.err.find(name + ": " + c.message + "\n"), std::string::npos) << o.err;
    EXPECT_EQ(s.read("in"), input);
    EXPECT_EQ(s.read("out"), previous);

    // Quiet, the message is all there is.
    const Outcome quiet = s.run(command + " -q " + c.arguments);
    EXPECT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.err, name + ": " + c.message + "\n");
    EXPECT_EQ(s.read("in"), input);
    EXPECT_EQ(s.read("out"), previous);
  }
}

// However the output reaches the input, the run is refused before anything
// is read or written. input is a valid input over one block, so that a
// program that reads it while it appends to it never sees its end; the file
// size limit and the timeout end such a run.
inline void expectOutputThatIsTheInputRefused(const std::string& command, const std::string& name,
                                              const std::string& announcement, const Bytes& input) {
  const struct {
    const char* why;
    const char* arguments;
    const char* from;
    const char* to;
  } cases[] = {
      {"the same name", "in in", "in", "in"},
      {"another path", "in ./in", "in", "./in"},
      {"a symbolic link", "in symlink", "in", "symlink"},
      {"a hard link", "in hardlink", "in", "hardlink"},
      {"the input through a link", "symlink in", "symlink", "in"},
      {"standard output appending to the input", "in >> in", "in", "stdout"},
      {"both standard streams", "< in >> in", "stdin", "stdout"},
      {"standard output opened read-write on the input", "< in 1<> in", "stdin", "stdout"},
      {"/dev/stdout on the input", "in /dev/stdout >> in", "in", "/dev/stdout"},
      {"/proc/self/fd/1 on the input", "in /proc/self/fd/1 >> in", "in", "/proc/self/fd/1"},
      {"/dev/stdin as the input", "/dev/stdin in < in", "/dev/stdin", "in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scratch s;
    s.write("in", input);
    ASSERT_EQ(s.run("ln -s in symlink && ln in hardlink").status, 0);
    const Outcome o = s.run("ulimit -f 20480 && timeout 20 " + command + " " + c.arguments);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, announced(announcement, c.from, c.to) + name + ": " + c.to +
                         ": output is the same file as the input\n");
    EXPECT_TRUE(s.read("in") == input) << "the input was changed";
    EXPECT_TRUE(o.out.empty());

    const Outcome quiet =
        s.run("ulimit -f 20480 && timeout 20 " + command + " " + c.arguments + " --quiet");
    EXPECT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.err, name + ": " + c.to + ": output is the same file as the input\n");
    EXPECT_TRUE(s.read("in") == input) << "the input was changed";
  }
  // /dev/null is one file for everyone, not the same file as anything.
  for (const char* arguments : {"/dev/null /dev/null", "< /dev/null > /dev/null"}) {
    SCOPED_TRACE(arguments);
    Scratch s;
    EXPECT_EQ(s.run(command + " " + arguments).status, 0);
  }
}

// The options: -h, -V, -T in its four spellings, -q, abbreviations, short
// options grouped, options among and after the operands, and "--". input is a small valid input,
// output what the program writes for it and messages what it prints after
// the announcement.
inline void expectOptions(const std::string& command, const std::string& name,
                          const std::string& announcement, const Bytes& input, const Bytes& output,
                          const std::string& messages) {
  const std::string usage = "Usage: " + name + " [OPTION]... [INPUT [OUTPUT]]\n";
  const std::string version = name + " " + ST4_VERSION_STRING + "\n";
  const struct {
    const char* arguments;
    std::string out;
    bool whole;  // or else only the start of stdout
  } information[] = {
      {"-h", usage, false},
      {"--help", usage, false},
      {"-h in out", usage, false},
      {"-T2 --help in out", usage, false},
      {"in out --help", usage, false},
      {"--he", usage, false},
      {"-V", version, true},
      {"--version", version, true},
      {"--v", version, true},
      {"-T 3 -V in out", version, true},
      {"in out extra -V", version, true},
      {"-qh in out", usage, false},
      {"-qV", version, true},
      {"-qVx", version, true},
      {"-hx", usage, false},
  };
  for (const auto& c : information) {
    SCOPED_TRACE(c.arguments);
    Scratch s;
    s.write("in", input);
    const Outcome o = s.run(command + " " + c.arguments);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    const std::string out(o.out.begin(), o.out.end());
    EXPECT_EQ(c.whole ? out : out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(s.run("test -e out").status, 1) << "nothing is written after " << c.arguments;
  }

  const struct {
    const char* arguments;
    std::string message;
  } bad[] = {
      {"-x in out", "unknown option '-x'"},
      {"--bogus in out", "unknown option '--bogus'"},
      {"--threads2 in out", "unknown option '--threads2'"},
      {"-T2 -k in out", "unknown option '-k'"},
      {"in out -x", "unknown option '-x'"},
      {"in out -x --bogus -T", "unknown option '-x'"},
      {"-qx in out", "unknown option '-x'"},
      {"-xq in out", "unknown option '-x'"},
      {"in -qkT2 out", "unknown option '-k'"},
      {"-q- in out", "unknown option '--'"},
      {"--quiet=1 in out", "unknown option '--quiet=1'"},
      {"--he=x in out", "unknown option '--he=x'"},
      {"--=2 in out", "ambiguous option '--=2'"},
      {"in out extra", "extra operand 'extra'"},
      {"-T x in out", "invalid thread count 'x'"},
      {"-Tx in out", "invalid thread count 'x'"},
      {"-T -1 in out", "invalid thread count '-1'"},
      {"-T +1 in out", "invalid thread count '+1'"},
      {"-T 1.5 in out", "invalid thread count '1.5'"},
      {"-T '' in out", "invalid thread count ''"},
      {"--threads= in out", "invalid thread count ''"},
      {"--threads=2x in out", "invalid thread count '2x'"},
      {"--thr=x in out", "invalid thread count 'x'"},
      {"-T", "invalid thread count ''"},
      {"--threads", "invalid thread count ''"},
      {"in out --th", "invalid thread count ''"},
      {"-T in out", "invalid thread count 'in'"},
      {"-T2x in out", "unknown option '-x'"},
      {"-qT in out", "invalid thread count 'in'"},
      {"in out -qT", "invalid thread count ''"},
      {"-qTx in out", "invalid thread count 'x'"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.arguments);
    Scratch s;
    s.write("in", input);
    const Outcome o = s.run(command + " " + c.arguments);
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.err, name + ": " + c.message + "\nTry '" + name + " --help'.\n");
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(s.run("test -e out").status, 1) << "the output must not be created";
  }

  // Counts past the largest are lowered silently. An option is one
  // wherever it stands before "--".
  const struct {
    const char* arguments;
    const char* from;
    const char* to;  // "stdout": the output is standard output
  } good[] = {
      {"-T2 in out", "in", "out"},
      {"-T 2 in out", "in", "out"},
      {"--threads=2 in out", "in", "out"},
      {"--threads 2 in out", "in", "out"},
      {"-T0 in out", "in", "out"},
      {"-T 007 in out", "in", "out"},
      {"-T 65 in out", "in", "out"},
      {"-T 99999999999999999999 in out", "in", "out"},
      {"--thr=2 in out", "in", "out"},
      {"--t 2 in out", "in", "out"},
      {"in out -T2", "in", "out"},
      {"in -T 2 out", "in", "out"},
      {"in out --threads=3", "in", "out"},
      {"in -T2", "in", "stdout"},
      {"-- in out", "in", "out"},
      {"-T1 -- -in -out", "-in", "-out"},
      {"in -- -T2", "in", "-T2"},
      {"-- - out", "-", "out"},
      {"- out", "-", "out"},
      {"in -", "in", "-"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.arguments);
    Scratch s;
    s.write(c.from, input);
    const Outcome o = s.run(command + " " + c.arguments);
    const bool toStdout = std::string(c.to) == "stdout";
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, announced(announcement, c.from, c.to) + messages);
    EXPECT_EQ(o.out, toStdout ? output : Bytes());
    if (!toStdout) {
      EXPECT_EQ(s.read(c.to), output);
    }
  }

  // Quiet, a good run prints nothing at all. In a group, the value of -T is
  // the digits that follow it there, the group going on after them, or else
  // the next argument.
  for (const char* arguments : {"-q in out", "in out --quiet", "--qu in out", "-T2 -q -- in out",
                                "-qT2 in out", "-qT 2 in out", "in -qT0 out", "in out -qqT3",
                                "-qT2 -- in out", "-T2q in out", "in -T12q out", "-T2qT3 in out",
                                "-T0qq in out"}) {
    SCOPED_TRACE(arguments);
    Scratch s;
    s.write("in", input);
    const Outcome o = s.run(command + " " + arguments);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(s.read("out"), output);
  }
}

// A third operand used to be ignored, so that "prog a b c" replaced b. It is
// refused before anything is opened: an existing output stays as it was and
// nothing is created.
inline void expectExtraOperandRefused(const std::string& command, const std::string& name,
                                      const Bytes& input) {
  const struct {
    const char* arguments;
    const char* extra;
  } cases[] = {
      {"in out c.txt", "c.txt"},
      {"in out c.txt d.txt", "c.txt"},
      {"-q in out c.txt", "c.txt"},
      {"in -T2 out - ", "-"},
      {"-- in out -T2", "-T2"},
      {"< in - out c.txt", "c.txt"},
  };
  const Bytes previous = bytes("earlier contents");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    Scratch s;
    s.write("in", input);
    s.write("out", previous);
    const Outcome o = s.run(command + " " + c.arguments);
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.err, name + ": extra operand '" + c.extra + "'\nTry '" + name + " --help'.\n");
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(s.read("out"), previous) << "the second operand was touched";
    EXPECT_EQ(s.read("in"), input);
    EXPECT_EQ(s.run("ls -A | grep -vxE 'in|out|\\.stdout|\\.stderr'").status, 1)
        << "a file was created";
  }
}

// A run of a program with its standard output on a pseudo-terminal in raw
// mode, so that its bytes show unaltered, and its standard input a file.
struct TerminalOutcome {
  int status = -1;
  Bytes shown;  // what reached the terminal
  std::string err;
  off_t inputRead = -1;  // how far standard input was read
};

inline TerminalOutcome runOnTerminal(const Scratch& s, const std::vector<std::string>& argv,
                                     const std::string& stdinName) {
  TerminalOutcome t;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
  const int terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode {};
  if (terminal < 0 || tcgetattr(terminal, &mode) != 0) std::abort();
  cfmakeraw(&mode);
  if (tcsetattr(terminal, TCSANOW, &mode) != 0) std::abort();
  const int in = ::open(s.path(stdinName).c_str(), O_RDONLY | O_CLOEXEC);
  const int err = ::open(s.path(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || err < 0) std::abort();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string dir = s.path(".");
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(terminal, 1);
    dup2(err, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  // The terminal stays open here, so that what the program wrote can still
  // be read once it has ended; its bytes are few, well within the terminal's
  // buffer.
  int raw = 0;
  if (waitpid(pid, &raw, 0) != pid) std::abort();
  t.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  t.inputRead = lseek(in, 0, SEEK_CUR);
  pollfd ready = {master, POLLIN, 0};
  std::uint8_t buffer[4096];
  while (poll(&ready, 1, 500) > 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    t.shown.insert(t.shown.end(), buffer, buffer + n);
  }
  for (const int fd : {master, terminal, in, err}) ::close(fd);
  const Bytes text = s.read(".stderr");
  t.err.assign(text.begin(), text.end());
  return t;
}
