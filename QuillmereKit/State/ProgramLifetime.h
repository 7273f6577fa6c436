#pragma once

namespace qm {

// Held by a program of the system for the whole of its main: made first, before anything starts a
// thread, and destroyed last, after the program's own parts (a mounted volume included) have ended
// their work. Its end is the one place that says in which order the process-wide threads stop:
//
//   1. the notification watchers (SharedEnvironment), whose handlers may hand work to the task pool;
//   2. the task pool (TaskPool::shared()): what is queued runs to its end, and so does what those
//      jobs submit meanwhile; a job that lets go of the last hold on a part with threads of its own
//      (a write-back's upload executor, a read cache) joins those threads there.
//
// After that no thread of ours is left while statics are destroyed. The libraries' own clean-up at
// exit does not run at all: curl_global_cleanup() and OpenSSL's cleanup may only run when no other
// thread is running, a static destroyed after main may still reach either library, and the memory
// goes back with the process anyway. So OpenSSL is told here, before anything else initialises it,
// not to register its exit handler, and curl's global state is never cleaned up.
class ProgramLifetime {
 public:
  ProgramLifetime();
  ~ProgramLifetime();
  ProgramLifetime(const ProgramLifetime&) = delete;
  ProgramLifetime& operator=(const ProgramLifetime&) = delete;
};

}  // namespace qm
