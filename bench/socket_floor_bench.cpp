// What the system calls of one direct lookup cost by themselves, with no
// event loop, coroutine or JSON around them: a fresh non-blocking UDP socket
// connected to the resolver, a random ID, one query sent, the reply awaited
// through epoll and read, the socket closed, and the two lines a lookup puts
// on standard output (the request's echo and the reply's). Queries go out in
// batches that are all in flight together, as the client's are. This is the
// floor under the client's lookup rate for the work it is asked to do.
//
// Usage: socket_floor_bench PORT [lookups=20000] [batch=1000] [output=/dev/null]
// The resolver at 127.0.0.1:PORT must answer n0.bench.test. to n9999.bench.test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum Step { kSocket, kNonBlocking, kConnect, kRandom, kSend, kWatch, kWait, kReceive, kClose, kEcho, kSteps };
constexpr std::array<const char*, kSteps> kStepNames = {"socket", "FIONBIO",   "connect",    "getrandom",
                                                        "send",   "epoll_ctl", "epoll_wait", "recv",
                                                        "close",  "2 writes"};

std::array<double, kSteps> spent{};

template <typename F>
auto timed(Step step, F&& call) {
  const auto start = Clock::now();
  auto result = call();
  spent[step] += std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

std::vector<uint8_t> query(uint16_t id, int n) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::string label = "n" + std::to_string(n % 10000);
  q.push_back(static_cast<uint8_t>(label.size()));
  q.insert(q.end(), label.begin(), label.end());
  for (const char* part : {"\5bench", "\4test"}) q.insert(q.end(), part, part + 1 + part[0]);
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [lookups] [batch] [output]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int total = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int batch = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int out = ::open(argc > 4 ? argv[4] : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  sockaddr_in resolver{};
  resolver.sin_family = AF_INET;
  resolver.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &resolver.sin_addr);
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (out < 0 || poller < 0 || batch <= 0 || total <= 0) return 1;
  const std::string line = R"({"send":{"lookup":{"id":"1234","dn":"n1234.bench.test","ok":true}}})"
                           "\n";

  const auto start = Clock::now();
  for (int done = 0; done < total; done += batch) {
    for (int i = 0; i < batch; ++i) {
      const int fd = timed(kSocket, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
      int on = 1;
      timed(kNonBlocking, [&] { return ::ioctl(fd, FIONBIO, &on); });
      timed(kConnect, [&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver); });
      uint16_t id = 0;
      timed(kRandom, [&] { return ::getrandom(&id, sizeof id, 0); });
      const auto q = query(id, done + i);
      timed(kSend, [&] { return ::send(fd, q.data(), q.size(), 0); });
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.fd = fd;
      timed(kWatch, [&] { return ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev); });
      timed(kEcho, [&] { return ::write(out, line.data(), line.size()); });
    }
    for (int got = 0; got < batch;) {
      std::array<epoll_event, 128> events{};
      const int ready =
          timed(kWait, [&] { return ::epoll_wait(poller, events.data(), events.size(), 5000); });
      if (ready <= 0) {
        std::fprintf(stderr, "no reply within 5 seconds\n");
        return 1;
      }
      for (int j = 0; j < ready; ++j, ++got) {
        std::array<char, 512> reply{};
        timed(kReceive, [&] { return ::recv(events[j].data.fd, reply.data(), reply.size(), 0); });
        timed(kClose, [&] { return ::close(events[j].data.fd); });
        timed(kEcho, [&] { return ::write(out, line.data(), line.size()); });
      }
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const int rounds = (total + batch - 1) / batch;
  const double lookups = static_cast<double>(rounds) * batch;
  std::printf("%.2f us per lookup (%.0f lookups/s):", wall * 1e6 / lookups, lookups / wall);
  for (int s = 0; s < kSteps; ++s) std::printf(" %s %.2f", kStepNames[s], spent[s] * 1e6 / lookups);
  std::printf("\n");
  return 0;
}
