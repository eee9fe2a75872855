#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace rescheck {

// Starts a helper thread that leaves signals to the loop thread. Interrupts
// are the main loop's to take, so the thread blocks every signal (a thread
// inherits the mask it is started with) but SIGPIPE: a write on a closed
// stream ends the process from any thread, as everywhere else. The thread is
// named (at most 15 characters), so that a look at the process's threads
// tells the helpers apart.
template <class Body>
std::thread startHelperThread(const char* name, Body body) {
  sigset_t blocked;
  ::sigfillset(&blocked);
  ::sigdelset(&blocked, SIGPIPE);
  struct Restore {
    sigset_t mask;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{};
  ::pthread_sigmask(SIG_SETMASK, &blocked, &restore.mask);
  return std::thread([name, body = std::move(body)]() mutable {
    ::pthread_setname_np(::pthread_self(), name);
    body();
  });
}

}  // namespace rescheck
