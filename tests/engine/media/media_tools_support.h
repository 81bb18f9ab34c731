#pragma once
// Inputs and read-back helpers of the media tools tests: sets of MPEG-TS
// pieces cut from one source with the ffmpeg command (cached in the build
// tree), every packet of a file with its stamps in seconds, and a file's
// container tags.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mediatools {

enum class PieceSet {
  // Three 2 s pieces of H.264 (with B-frames) and stereo AAC whose stamps
  // start near 11 s, as HLS segments do.
  AudioVideo,
  // Three 2 s pieces of AAC alone.
  AudioOnly,
  // One 1 s piece of raw H.264: a container that reports no bit rate and
  // carries no time stamps.
  RawH264,
  // One 1 s piece of MPEG-2 video (noise, so that it stays big) and AAC,
  // over 6 MiB: more than a join's opener reads of a piece in advance.
  Large,
};

// Paths of the cached pieces, in order. Never hand them to a job that may
// rename or remove its input.
std::vector<std::string> pieces(PieceSet set);

struct Packet {
  std::string type;  // "video", "audio"
  double dts = 0;    // seconds
  double pts = 0;
  double duration = 0;
  std::string hash;  // MD5 of the payload
};

struct PacketList {
  bool opened = false;
  std::string format;
  std::vector<Packet> packets;  // in file order

  std::vector<Packet> of(const std::string& type) const;
};

PacketList readPackets(const std::string& path);

// The container's tags (for MP3 the ID3v2 tags, for M4A the ilst atoms).
std::map<std::string, std::string> readTags(const std::string& path);

// Whole-file equality.
bool sameBytes(const std::string& a, const std::string& b);

}  // namespace mediatools
