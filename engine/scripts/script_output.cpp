/*
 * Splits script output into lines and hands them to the engine log under a per-line and a per-call
 * bound. write() gathers bytes in pending lines, emit() logs a finished line and charges it to the
 * call, and CallScope flushes leftovers and resets the charge. The state is thread-local, so
 * nothing here locks.
 */
#include "scripts/script_output.h"

#include <cstring>

#include "helper/engine_log.h"

namespace scriptoutput {
namespace {

struct PendingLine {
  std::string text;     // at most kLineCap bytes
  std::size_t cut = 0;  // bytes of the line beyond them
};

struct ThreadOutput {
  PendingLine lines[2];
  std::size_t logged = 0;
  bool overLimit = false;
};

thread_local ThreadOutput output;

const char* const kPrefixes[2] = {"script stdout: ", "script stderr: "};

void emit(Stream stream, PendingLine& line) {
  std::string text = kPrefixes[static_cast<int>(stream)] + line.text;
  if (line.cut > 0) text += " ... (" + std::to_string(line.cut) + " more bytes of this line cut)";
  // Cleared before the limit checks, so a dropped line leaves nothing behind for the next one.
  line.text.clear();
  line.cut = 0;
  if (output.overLimit) return;
  // The prefix and the cut note count towards the cap too.
  if (output.logged + text.size() > kCallCap) {
    output.overLimit = true;
    common::helper::engineLog("script output past ", kCallCap,
                              " bytes in one call: the rest of it is dropped");
    return;
  }
  output.logged += text.size();
  common::helper::engineLog(text);
}

void flush() {
  for (int s = 0; s < 2; ++s) {
    PendingLine& line = output.lines[s];
    if (!line.text.empty() || line.cut > 0) emit(static_cast<Stream>(s), line);
  }
}

}  // namespace

void write(Stream stream, const char* data, std::size_t size) {
  PendingLine& line = output.lines[static_cast<int>(stream)];
  const char* const end = data + size;
  while (data < end) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', end - data));
    const char* stop = newline != nullptr ? newline : end;
    const std::size_t length = static_cast<std::size_t>(stop - data);
    // A 5000-byte line keeps 4096 bytes and adds 904 to cut, even when it arrives over several
    // writes.
    const std::size_t room = kLineCap - line.text.size();
    const std::size_t taken = length < room ? length : room;
    // Past the limit nothing more is kept, only counted.
    if (!output.overLimit) line.text.append(data, taken);
    line.cut += length - taken;
    if (newline == nullptr) break;
    emit(stream, line);
    data = newline + 1;
  }
}

CallScope::CallScope() {
  // Leftovers from before the call are charged to the old allowance, so this precedes the reset.
  flush();
  output.logged = 0;
  output.overLimit = false;
}

CallScope::~CallScope() { flush(); }

}  // namespace scriptoutput
