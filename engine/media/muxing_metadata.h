#pragma once
// Writes container tags (title, artist, ...) into a finished audio file:
// the file's audio stream is copied packet by packet into a new file of the
// same format that carries every member of a MediaMetadataDocument as one
// tag, and the new file then takes the old one's place in one rename. When
// anything goes wrong the source stays exactly as it was.
#include <string>

extern "C" {
struct AVDictionary;
}

#include "media/base_media.h"

class MuxingMetadata : public BaseMedia {
 public:
  // Both texts are UTF-8.
  MuxingMetadata(const std::string& sourcePath, const std::string& metadata);
  ~MuxingMetadata() override;

  void cancel() override {}
  void run() override;

  // True when the tagged copy was written and replaced the source.
  bool process();
  // Writes the tagged copy at the temporary path.
  bool remux();
  // Sets the document's members as tags; true when at least one was set.
  bool applyTags(AVDictionary** metadata) const;

  const std::string& temporaryPath() const { return temporaryPath_; }

 private:
  // A document the tag writer cannot take (no JSON object, or a member that
  // is not text) is refused before anything is written.
  bool acceptableDocument() const;
  // Claims a name beside the source that no file has yet.
  bool claimTemporaryPath();

  const std::string sourcePath_;
  std::string temporaryPath_;
  const std::string metadata_;
  std::string extension_;
};
