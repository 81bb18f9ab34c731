#pragma once
// FFmpeg's own messages (output headers, filter and muxer warnings) go to
// the engine's log rather than straight to standard error, so they are
// silent unless FETCHORA_DEBUG=1 and reach a test's capture sink.
namespace media {

// Installs the route for the whole process; later calls do nothing.
// Every code path that calls into FFmpeg calls this first.
void routeFfmpegLog();

}  // namespace media
