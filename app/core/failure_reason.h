#pragma once
// What a user is told when a search or a parse fails: one short line that
// names the reason (no network, a page that is not there, a login, the site
// scripts' own message, a link no script supports), read from the engine's
// answer; and why a download failed, read from the engine's code. No
// widgets here.
#include <QString>

class QJsonDocument;

class FailureReason {
 public:
  // The code the engine binding gives an answer of the site scripts that is
  // too large to take (the text is then empty).
  static constexpr int kOversizedAnswer = -413;

  // The line for an answer of the engine's parse or search (its HTTP-like
  // code and its text); empty when the answer is no failure.
  static QString describe(int httpcode, const QString& response);
  // The same for an answer already parsed; `readable` is false when the
  // text was no JSON.
  static QString describe(int httpcode, const QJsonDocument& document, bool readable);
  // The answer the engine gives when its site scripts could not be started
  // (on a first start: not installed yet, their source out of reach).
  static bool isScriptsNotStarted(int httpcode, const QString& response);
  // The line for a message of the site scripts (an error file's text).
  static QString fromScriptMessage(const QString& message);
  // The line for a download the engine ended with `code` (an HTTP status, a
  // libcurl result or one of the engine's own codes). `folder` is where its
  // file was being written: a write refused there names the disk when it is
  // full. `capped`: the download has a size cap (a small text file), so a
  // write refused with room on the disk means the answer was too large.
  static QString ofDownload(int code, const QString& folder = QString(), bool capped = false);
};
