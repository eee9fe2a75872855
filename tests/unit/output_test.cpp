#include "client/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

std::string readAllFrom(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A line larger than a pipe's buffer must still arrive whole, which needs the
// loop over partial writes; a reader thread drains the pipe meanwhile.
TEST(Output, LongLineArrivesWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string payload(300000, 'x');
  payload[12345] = 'y';
  std::string got;
  std::thread reader([&] { got = readAllFrom(fds[0]); });
  rescheck::writeLine(fds[1], payload);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, payload + "\n");
}

}  // namespace
