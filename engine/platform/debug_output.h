#pragma once
// Stand-in for the debugger output channel of the original platform.
// A line goes to stderr in one write when FETCHORA_DEBUG=1 and is dropped
// otherwise; tests install a sink to capture lines instead.
#include <functional>
#include <string>

namespace platform {

using DebugSink = std::function<void(const std::string&)>;

// Writes one finished line (the caller supplies any line end).
void debugOutput(const std::string& line);

// Replaces the destination of debugOutput; an empty sink restores the default.
// Returns the sink that was installed before.
DebugSink setDebugSink(DebugSink sink);

}  // namespace platform
