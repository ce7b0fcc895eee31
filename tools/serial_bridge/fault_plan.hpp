// Faults the bridge can be told to commit, for testing its clients' failure handling. Kept apart
// from the options that a bridge in service uses: an empty plan changes nothing, and the session
// asks it at one place per request.
#pragma once

#include <string>

namespace kvo::bridge {

struct FaultPlan {
  bool omitDone = false;    // responses without "done"
  int dropAfterWrites = 0;  // n > 0: a client's n-th write request drops its connection unanswered
  int answerDelayMs = 0;    // every response held back this long
  int notJsonAtWrite = 0;   // n > 0: a client's n-th write request is answered with a text that is no JSON
  int hugeAtWrite = 0;      // n > 0: ... with a 2 MiB message

  enum class WriteFault { None, Drop, NotJson, Huge };
  // What to do instead of a client's n-th write request (n counts from 1).
  WriteFault atWrite(int n) const {
    if (dropAfterWrites > 0 && n == dropAfterWrites) return WriteFault::Drop;
    if (notJsonAtWrite > 0 && n == notJsonAtWrite) return WriteFault::NotJson;
    if (hugeAtWrite > 0 && n == hugeAtWrite) return WriteFault::Huge;
    return WriteFault::None;
  }
  bool empty() const {
    return !omitDone && dropAfterWrites == 0 && answerDelayMs == 0 && notJsonAtWrite == 0 && hugeAtWrite == 0;
  }
};

}  // namespace kvo::bridge
