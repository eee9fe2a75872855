#pragma once

// Everything written on one of the process's descriptors (standard output or
// standard error) while a capture lives, kept in an unlinked temporary file.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class FdCapture {
 public:
  explicit FdCapture(int fd) : target_(fd) {
    // What the test framework has buffered goes out before the switch.
    ::fflush(stdout);
    ::fflush(stderr);
    char path[] = "/tmp/rescheck-capture-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(target_);
    ::dup2(fd_, target_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() { finish(); }

  // Puts the descriptor back and returns what was written.
  std::string finish() {
    if (fd_ < 0) return {};
    ::dup2(saved_, target_);
    ::close(saved_);
    std::string out;
    char buf[4096];
    ssize_t n;
    ::lseek(fd_, 0, SEEK_SET);
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd_);
    fd_ = -1;
    return out;
  }

 private:
  int target_;
  int fd_ = -1;
  int saved_ = -1;
};

struct StderrCapture : FdCapture {
  StderrCapture() : FdCapture(STDERR_FILENO) {}
};
