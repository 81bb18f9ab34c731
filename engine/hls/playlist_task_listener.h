#pragma once
// What a playlist task tells the task that owns it: that its transfer
// started or failed, that it made progress, and that it is done, each with
// its index among the owner's playlists. It also asks the owner whether a
// run may begin at all, so that a pause or cancel of the whole download
// that came first is not undone by one of its playlists. The reports come
// on the playlist task's own threads.
class PlaylistTaskListener {
 public:
  virtual ~PlaylistTaskListener() = default;

  // The owner was not paused, cancelled or finished meanwhile.
  virtual bool wantsPlaylistRun() = 0;
  // code 0, 200 or 206: the transfer started; any other: it failed.
  virtual void onSingleTaskBegin(int index, int code) = 0;
  virtual void onSingleTaskProgress(int index, int code) = 0;
  virtual void onSingleTaskDone(int index) = 0;
};
