#pragma once
// The disk syncs a thread asks for, counted where the program makes them:
// a test program that links disk_sync_calls.cpp takes the C library's
// fsync and fdatasync through counting wrappers, so a test sees whether a
// thread (the window's) waited for the disk, with the program's real code.

namespace apptest {

// fsync and fdatasync calls the calling thread has made so far.
int diskSyncsOnThisThread();

}  // namespace apptest
