#include "core/failure_reason.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

namespace {

constexpr int kMessageChars = 100;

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
  for (const QString& candidate : lines)
    if (candidate.trimmed().startsWith(QLatin1String("ERROR:"))) line = candidate;
  line = line.trimmed();
  if (line.startsWith(QLatin1String("ERROR:"))) line = line.mid(6).trimmed();
  if (line.size() > kMessageChars) line = line.left(kMessageChars - 1).trimmed() + QChar(0x2026);
  return line;
}

}  // namespace

QString FailureReason::fromScriptMessage(const QString& message) {
  if (containsAny(message, {QStringLiteral("Temporary failure in name resolution"),
                            QStringLiteral("Name or service not known"),
                            QStringLiteral("No address associated with hostname"),
                            QStringLiteral("Network is unreachable"), QStringLiteral("getaddrinfo failed")}))
    return tr("No network connection.");
  if (message.contains(QLatin1String("Unsupported URL"))) return tr("This link is not supported.");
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
  const QString line = shortMessage(message);
  return line.isEmpty() ? tr("The site scripts failed.") : tr("The site scripts failed: %1").arg(line);
}

QString FailureReason::describe(int httpcode, const QString& response) {
  if (httpcode == 429) return tr("The site refused: too many requests (HTTP 429).");
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(response.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    if (httpcode != 200) return tr("No answer from the site scripts (code %1).").arg(httpcode);
    return tr("The site scripts gave no readable answer.");
  }
  const QJsonObject code = document.object().value(QStringLiteral("code")).toObject();
  const QString codeText = code.value(QStringLiteral("error")).toString();
  if (codeText == QLatin1String("0000") && httpcode == 200) return QString();
  if (codeText == QLatin1String("10003") || codeText == QLatin1String("100031")) return tr("This site needs a login.");
  const QString message = code.value(QStringLiteral("msg")).toString();
  if (codeText == QLatin1String("50002")) return tr("The site scripts failed: %1").arg(shortMessage(message));
  return fromScriptMessage(message);
}
