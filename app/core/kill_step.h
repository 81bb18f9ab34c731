#pragma once
// A seam for the tests that kill the program part-way through its kept
// library writes: every step that leaves something on disk (a transaction
// of kept writes committed, the file of kept writes about to be replaced
// and replaced) counts itself here, and with FETCHORA_TEST_KILL_AT_STEP=N
// in the environment the process kills itself (SIGKILL, nothing flushed)
// at step N. Without it, a step costs one load of a flag.
class KillStep {
 public:
  static void reached();
};
