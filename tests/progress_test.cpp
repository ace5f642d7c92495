// --progress: one line redrawn in place when standard error is a terminal (a
// real pseudo-terminal here), plain lines elsewhere, a summary at the end,
// the output unchanged, and errors and warnings on lines of their own.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "st4.h"
#include "support.h"

namespace {

const std::string torvane = TORVANE;
const std::string mellick = MELLICK;

// Runs argv in dir with standard error (and input) on a new pseudo-terminal
// and standard output into the file out; what the terminal showed.
Outcome onTerminal(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& out) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome o;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) o.err.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;  // EIO once the child has closed it
  }
  close(master);
  int raw = 0;
  waitpid(pid, &raw, 0);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return o;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The last line, without its end.
std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t at = text.find_last_of("\r\n");
  return at == std::string::npos ? text : text.substr(at + 1);
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    input = makeBlock(Kind::text, 3 * ST4_BLOCK_SIZE + 77, 9);
    scratch.write("in", input);
    const Outcome plain = scratch.run(torvane + " -q in in.st4");
    ASSERT_EQ(plain.status, 0) << plain.err;
    stream = scratch.read("in.st4");
  }
  Scratch scratch;
  Bytes input, stream;
};

// On a terminal the line is drawn over itself and ends with the summary;
// there are no lines for each block; the output is the stream without it,
// at every thread count.
TEST_F(Progress, RedrawnInPlaceOnATerminal) {
  const struct {
    const std::string* program;
    const char* in;
    const char* out;
    const Bytes* expected;
  } runs[] = {{&torvane, "in", "out.st4", &stream}, {&mellick, "in.st4", "out", &input}};
  for (const auto& r : runs) {
    for (const char* threads : {"-T1", "-T4"}) {
      SCOPED_TRACE(*r.program + " " + threads);
      const Outcome o = onTerminal(scratch.path(""), {*r.program, "--progress", threads, r.in},
                                   r.out);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(scratch.read(r.out) == *r.expected) << "other output with --progress";
      EXPECT_TRUE(has(o.err, "\r")) << o.err;
      EXPECT_TRUE(has(o.err, "100%")) << o.err;
      EXPECT_TRUE(has(o.err, "\033[K")) << "a redrawn line clears what a longer one left";
      EXPECT_FALSE(has(o.err, "Processing")) << "the block lines are replaced";
      const std::string name = r.program == &torvane ? "torvane" : "mellick";
      const std::string summary = lastLine(o.err);
      EXPECT_EQ(summary.rfind(name + ": 6.0 MiB in, 6.0 MiB out, ", 0), 0u) << summary;
      EXPECT_TRUE(has(summary, " MB/s")) << summary;
    }
  }
}

// Elsewhere there is nothing to redraw: whole lines only, and the summary.
TEST_F(Progress, PlainLinesElsewhere) {
  for (const char* command :
       {"%s --progress in out", "%s --progress < in > out", "%s -q --progress in out"}) {
    const std::string line = std::string(command).replace(0, 2, torvane);
    SCOPED_TRACE(line);
    const Outcome o = scratch.run(line);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(scratch.read("out") == stream);
    EXPECT_FALSE(has(o.err, "\r") || has(o.err, "\033")) << o.err;
    EXPECT_FALSE(has(o.err, "Processing")) << o.err;
    if (has(line, "-q")) {
      EXPECT_EQ(o.err, "") << "quiet shows no progress either";
    } else {
      EXPECT_EQ(lastLine(o.err).rfind("torvane: 6.0 MiB in, 6.0 MiB out, ", 0), 0u) << o.err;
      // A length known from the file gives a share done; a pipe's does not.
      EXPECT_EQ(has(o.err, "%"), false) << "a run of a moment prints only the summary";
    }
  }
}

// A failure's message and a block's warning stand on lines of their own:
// the progress line is cleared before them.
TEST_F(Progress, MessagesOnLinesOfTheirOwn) {
  Bytes cut = prefix(stream, 1 + 2 * (ST4_TAIL_SIZE + ST4_BLOCK_SIZE) + 100);
  scratch.write("cut.st4", cut);
  // The tail "aabb" and the payload "babbab": a block that is not cyclic.
  scratch.write("acyclic.st4", concat({{3}, bytes("aabb"), bytes("babbab")}));
  const struct {
    const char* in;
    int status;
    const char* message;
  } cases[] = {{"cut.st4", 4, "mellick: cut.st4: damaged stream\r\n"},
               {"acyclic.st4", 4, "warning: contexts not cyclic!\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Outcome o = onTerminal(scratch.path(""), {mellick, "--progress", c.in}, "out");
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::size_t at = o.err.find(c.message);
    ASSERT_NE(at, std::string::npos) << o.err;
    // The terminal shows each "\n" as "\r\n"; before the message, the line
    // was cleared or ended.
    const std::string before = o.err.substr(0, at);
    EXPECT_TRUE(before.empty() || before.back() == '\n' ||
                (before.size() >= 4 && before.compare(before.size() - 4, 4, "\r\033[K") == 0))
        << before;
  }
}

}  // namespace
