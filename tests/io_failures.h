// The input and output failures that both programs must report alike.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support.h"

// Each of these used to end with status 0 (or 1, an input that cannot be
// opened read as an empty one). They must fail with status 3, after the
// announcement, with the message `name: FILE: reason`, and leave the input
// and an existing output as they were. command runs the program; input is
// what it is given to read.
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
      {"output in a missing directory", "in nodir/out", "nodir/out: No such file or directory"},
      {"output is the input", "in in", "in: output is the same file as the input"},
      {"output is the input by another path", "in ./link",
       "./link: output is the same file as the input"},
      {"full disk", "in /dev/full", "/dev/full: No space left on device"},
      {"full disk on standard output", "in > /dev/full", "stdout: No space left on device"},
      {"closed standard output", "in >&-", "stdout: Bad file descriptor"},
  };
  const Bytes previous = bytes("earlier contents");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scratch s;
    s.write("in", input);
    s.write("out", previous);
    ASSERT_EQ(s.run("mkdir dir && ln in link").status, 0);
    const Outcome o = s.run(command + " " + c.arguments);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err.rfind(announcement, 0), 0u) << "the announcement comes first";
    EXPECT_NE(o.err.find(name + ": " + c.message + "\n"), std::string::npos) << o.err;
    EXPECT_EQ(s.read("in"), input);
    EXPECT_EQ(s.read("out"), previous);
  }
}
