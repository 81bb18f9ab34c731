#pragma once
// The program's start-up helpers, kept apart from main() so tests use them.
#include <QStringList>

namespace vui {

// The command line handed to Qt and the built-in browser: the user's
// arguments, then "--ignore-gpu-blacklist" (left out when the environment
// sets FETCHORA_KEEP_GPU_BLACKLIST=1) and "--disable-gpu-rasterization".
QStringList chromiumArguments(const QStringList& given, bool keepGpuBlacklist);
// Makes the interface's one font family the application's default font.
void installApplicationFont();
// The application stylesheet from the resources; empty when it is missing.
QString applicationStyleSheet();

}  // namespace vui
