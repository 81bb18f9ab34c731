#pragma once
// A seam for the tests that kill the program part-way through its kept
// library writes: every step that leaves something on disk (a transaction
// of kept writes committed, the file of kept writes about to be replaced
// and replaced) counts itself here, and with FETCHORA_TEST_KILL_AT_STEP=N
// in the environment the process kills itself (SIGKILL, nothing flushed)
// at step N. FETCHORA_TEST_KILL_AT_QUIT_STEP=N counts from the start of the
// quit instead, the start itself being step 1. Without them, a step costs
// one load of a flag.
class KillStep {
 public:
  static void reached();
  // The quit begins: the steps of the quit are counted from here.
  static void quitBegins();
};
