/*
 * Turns the numeric codes and text answers of the site scripts and the download engine into one
 * translated sentence for the user. A script answer is parsed as JSON and judged by its HTTP code
 * first, then by the error code in its "code" object, and last by phrases in its message, where
 * the first matching rule wins. A failed download has only a number, looked up first among the
 * engine's codes and then as an HTTP status. Nothing is kept between calls, but two answers also
 * depend on the disk: whether script files are installed and how much room is left.
 */
#include "core/failure_reason.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QStringList>

#include "core/storage_path.h"

namespace {

// Counts the closing ellipsis: a line of 150 characters keeps its first 99, less any space at the
// cut, plus the ellipsis.
constexpr int kMessageChars = 100;
// libcurl results the engine passes on, and its own codes.
constexpr int kCouldNotResolveProxy = 5;
constexpr int kCouldNotResolveHost = 6;
constexpr int kCouldNotConnect = 7;
constexpr int kPartialFile = 18;
constexpr int kWriteError = 23;
constexpr int kTimedOut = 28;
constexpr int kTlsConnectError = 35;
constexpr int kTooManyRedirects = 47;
constexpr int kGotNothing = 52;
constexpr int kSendError = 55;
constexpr int kReceiveError = 56;
constexpr int kPeerCertificate = 60;
constexpr int kTargetFileNotOpened = 98;
constexpr int kPostProcessingFailed = 3013;
// Less room than this on the disk counts as a full disk.
constexpr qint64 kFullDiskBytes = 4 * 1024 * 1024;
// The engine's own message when its site scripts could not be loaded.
const char kScriptsNotStarted[] = "init failed";
// Its error document is short; a longer text is some other answer.
constexpr int kMostScriptsNotStartedChars = 1024;

// Translations are looked up under the context "FailureReason" by the English text, so changing
// either one loses them.
QString tr(const char* text) { return QCoreApplication::translate("FailureReason", text); }

bool containsAny(const QString& text, const QStringList& needles) {
  for (const QString& needle : needles)
    if (text.contains(needle, Qt::CaseInsensitive)) return true;
  return false;
}

// The scripts' message as one short line: its last "ERROR:" line (or the
// first line), without the prefix, cut to a few words.
QString shortMessage(const QString& message) {
  const QStringList lines = message.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
  QString line = lines.isEmpty() ? QString() : lines.first();
  // There is no early exit, so the last match wins: "ERROR: a", "WARNING: b", "ERROR: c" gives
  // "c".
  for (const QString& candidate : lines)
    if (candidate.trimmed().startsWith(QLatin1String("ERROR:"))) line = candidate;
  line = line.trimmed();
  // 6 is the length of "ERROR:".
  if (line.startsWith(QLatin1String("ERROR:"))) line = line.mid(6).trimmed();
  if (line.size() > kMessageChars) line = line.left(kMessageChars - 1).trimmed() + QChar(0x2026);
  return line;
}

// A Python file in the scripts folder: an update has installed scripts
// (the folder also holds the search history and empty working folders).
bool scriptsInstalled() {
  const QString folder = StoragePath::scriptsDir();
  if (folder.isEmpty()) return false;
  // Stops at the first match, however deep, so a full folder costs no complete walk.
  QDirIterator files(folder, {QStringLiteral("*.py"), QStringLiteral("*.pyc")}, QDir::Files | QDir::Hidden,
                     QDirIterator::Subdirectories);
  return files.hasNext();
}

}  // namespace

// The order of the tests decides when a message fits several: a lost network comes before an HTTP
// status, and a status before the general connection phrases. What fits none is shown shortened.
QString FailureReason::fromScriptMessage(const QString& message) {
  if (containsAny(message, {QStringLiteral("Temporary failure in name resolution"),
                            QStringLiteral("Name or service not known"),
                            QStringLiteral("No address associated with hostname"),
                            QStringLiteral("Network is unreachable"), QStringLiteral("getaddrinfo failed")}))
    return tr("No network connection.");
  if (message.contains(QLatin1String("Unsupported URL"))) return tr("This link is not supported.");
  // "HTTP Error 404: Not Found" captures 404 and gives the page-not-found text. Exactly three
  // digits are captured, so the conversion to a number cannot fail.
  const QRegularExpressionMatch http = QRegularExpression(QStringLiteral("HTTP Error (\\d{3})")).match(message);
  if (http.hasMatch()) {
    const int status = http.captured(1).toInt();
    if (status == 404 || status == 410) return tr("The page was not found (HTTP %1).").arg(status);
    if (status == 401 || status == 403) return tr("This site needs a login (HTTP %1).").arg(status);
    if (status == 429) return tr("The site refused: too many requests (HTTP 429).");
    return tr("The site answered HTTP %1.").arg(status);
  }
  if (containsAny(message, {QStringLiteral("Connection refused"), QStringLiteral("timed out"),
                            QStringLiteral("No route to host"), QStringLiteral("Connection reset")}))
    return tr("The site could not be reached.");
  // Empty when the message holds nothing but line breaks and spaces, or a bare "ERROR:".
  const QString line = shortMessage(message);
  return line.isEmpty() ? tr("The site scripts failed.") : tr("The site scripts failed: %1").arg(line);
}

// An empty or malformed response is passed on as unreadable, and the other overload then words it
// by the HTTP code alone.
QString FailureReason::describe(int httpcode, const QString& response) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(response.toUtf8(), &error);
  return describe(httpcode, document, error.error == QJsonParseError::NoError);
}

// The status, length and substring tests come first so that a large ordinary answer is never
// parsed. The substring alone proves nothing, as it could stand anywhere in the text; the parsed
// fields decide.
bool FailureReason::isScriptsNotStarted(int httpcode, const QString& response) {
  if (httpcode != 200 || response.size() > kMostScriptsNotStartedChars ||
      !response.contains(QLatin1String(kScriptsNotStarted)))
    return false;
  const QJsonObject code = QJsonDocument::fromJson(response.toUtf8()).object().value(QStringLiteral("code")).toObject();
  return code.value(QStringLiteral("error")).toString() == QLatin1String("50002") &&
         code.value(QStringLiteral("msg")).toString() == QLatin1String(kScriptsNotStarted);
}

// Returns an empty string when there is no failure, which takes both HTTP 200 and the script code
// "0000". The first two codes are settled before the document is looked at, so it may be
// unreadable then.
QString FailureReason::describe(int httpcode, const QJsonDocument& document, bool readable) {
  if (httpcode == 429) return tr("The site refused: too many requests (HTTP 429).");
  if (httpcode == kOversizedAnswer) return tr("The site scripts' answer was too large to read.");
  if (!readable || !document.isObject()) {
    if (httpcode != 200) return tr("No answer from the site scripts (code %1).").arg(httpcode);
    return tr("The site scripts gave no readable answer.");
  }
  // Missing keys, or values of another type, read as an empty object or string. An answer without
  // a "code" object therefore matches no code below and ends as the general script failure.
  const QJsonObject code = document.object().value(QStringLiteral("code")).toObject();
  const QString codeText = code.value(QStringLiteral("error")).toString();
  if (codeText == QLatin1String("0000") && httpcode == 200) return QString();
  if (codeText == QLatin1String("10003") || codeText == QLatin1String("100031")) return tr("This site needs a login.");
  const QString message = code.value(QStringLiteral("msg")).toString();
  if (codeText == QLatin1String("50002") && message == QLatin1String(kScriptsNotStarted)) {
    // The scripts come with the first update; until one arrives there are none.
    if (!scriptsInstalled())
      return tr("The site scripts are not installed yet. Fetchora will try again with the next search.");
    return tr("The site scripts could not be started.");
  }
  if (codeText == QLatin1String("50002")) return tr("The site scripts failed: %1").arg(shortMessage(message));
  return fromScriptMessage(message);
}

// Meant for a download that has failed: no code gives an empty text, not even 0. The folder and
// the cap matter only for a write error.
QString FailureReason::ofDownload(int code, const QString& folder, bool capped) {
  switch (code) {
    case kCouldNotResolveProxy:
    case kCouldNotResolveHost:
      return tr("The server could not be found: no network connection?");
    case kCouldNotConnect:
    case kPartialFile:
    case kGotNothing:
    case kSendError:
    case kReceiveError:
      return tr("The connection to the server was lost.");
    case kTimedOut:
      return tr("The server stopped answering.");
    case kTlsConnectError:
    case kPeerCertificate:
      return tr("The server's secure connection could not be verified.");
    case kTooManyRedirects:
      return tr("The server sent the download round in circles.");
    case kWriteError: {
      // A full disk is named before the size cap. The validity test must come before the size,
      // because an invalid disk reports -1 bytes and would pass for full.
      const QStorageInfo disk(folder);
      if (!folder.isEmpty() && disk.isValid() && disk.bytesAvailable() < kFullDiskBytes)
        return tr("The disk is full: %1").arg(disk.rootPath());
      if (capped) return tr("The file is too large for its kind: the download was stopped.");
      return tr("The file could not be written.");
    }
    case kTargetFileNotOpened:
      return tr("The file could not be created in the downloading folder.");
    case kPostProcessingFailed:
      return tr("The downloaded media could not be converted or joined.");
    default:
      break;
  }
  // What the switch left is read as an HTTP status. Single statuses come before their ranges: 503
  // is "busy" while 500 is "failed", and 404 is "not found" while 416 is a refused request.
  if (code == 404 || code == 410) return tr("Not found on the server (HTTP %1).").arg(code);
  if (code == 401 || code == 403) return tr("The server refused the download (HTTP %1).").arg(code);
  if (code == 429 || code == 502 || code == 503 || code == 504)
    return tr("The server is busy (HTTP %1): try again later.").arg(code);
  if (code >= 500 && code < 600) return tr("The server failed (HTTP %1).").arg(code);
  if (code >= 400 && code < 500) return tr("The server refused the request (HTTP %1).").arg(code);
  return tr("The download failed (code %1).").arg(code);
}
