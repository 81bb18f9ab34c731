#pragma once
// The program's start-up helpers, kept apart from main() so tests use them.
#include <QStringList>

namespace vui {

// The command line handed to Qt and the built-in browser: the user's
// arguments, then "--ignore-gpu-blacklist" (left out when the environment
// sets FETCHORA_KEEP_GPU_BLACKLIST=1) and "--disable-gpu-rasterization".
QStringList chromiumArguments(const QStringList& given, bool keepGpuBlacklist);
// Qt's high-DPI scaling as the program uses it: by the screen's density,
// unrounded, with pixmaps at the screen's resolution. Before QApplication.
void prepareHighDpiScaling();
// Chromium refuses to run as root with its sandbox and would end the whole
// program: for root the browser starts without it (through the engine's
// own environment switch, which holds even when QTWEBENGINE_CHROMIUM_FLAGS
// replaces the command line), and the log says so. Before QApplication.
void prepareBrowserSandbox(bool asRoot);
// Makes the interface's one font family the application's default font.
void installApplicationFont();
// The application stylesheet from the resources; empty when it is missing.
QString applicationStyleSheet();

}  // namespace vui
