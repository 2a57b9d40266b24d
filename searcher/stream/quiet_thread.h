// Starts the stream decoder's own threads with the run's stop signals (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGXCPU) blocked, so that the kernel gives those signals to the program's own threads,
// whose handler and waits act on them; a decoder thread, waiting on a condition, then never holds
// one back (as ThreadSanitizer, which runs a handler only once its thread wakes, would).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

namespace wispmark {

// 0, or the errno of a thread the system would not start.
template <typename Function, typename... Arguments>
[[nodiscard]] int StartQuietThread(std::thread& thread, Function&& function, Arguments&&... arguments) {
  sigset_t stops, before;
  sigemptyset(&stops);
  for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}) sigaddset(&stops, stop);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  int error = 0;
  try {
    thread = std::thread(std::forward<Function>(function), std::forward<Arguments>(arguments)...);
  } catch (const std::system_error& refused) {
    error = refused.code().value();
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return error;
}

}  // namespace wispmark
