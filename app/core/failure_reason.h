#pragma once
// What a user is told when a search or a parse fails: one short line that
// names the reason (no network, a page that is not there, a login, the site
// scripts' own message, a link no script supports), read from the engine's
// answer. No widgets here.
#include <QString>

class FailureReason {
 public:
  // The line for an answer of the engine's parse or search (its HTTP-like
  // code and its text); empty when the answer is no failure.
  static QString describe(int httpcode, const QString& response);
  // The line for a message of the site scripts (an error file's text).
  static QString fromScriptMessage(const QString& message);
};
