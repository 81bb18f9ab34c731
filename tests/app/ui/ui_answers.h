/*
 * Builds canned replies as compact JSON bytes. hits() and parsed() wrap their payload in an object
 * with "code" and "data" and serialize it, while video() and medium() return plain objects to
 * nest. A parse reply is composed inside out: video() into an array, through medium(), to
 * parsed().
 */
#pragma once
// Engine answers for the UI tests, in the site scripts' JSON shapes.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace answers {

inline QByteArray json(const QJsonObject& obj) { return QJsonDocument(obj).toJson(QJsonDocument::Compact); }

// Both wrappers fix the error at "0000", so a reply with another code has to be put together from
// this object and json().
inline QJsonObject code(const QString& error, const QString& redirect = QString(), const QString& source = QString()) {
  return QJsonObject{{"error", error}, {"redirect_url", redirect}, {"source_url", source}};
}

// A search page of n hits named from first.
inline QByteArray hits(int first, int n, const QString& nextPage) {
  QJsonArray items;
  // The end is exclusive: first 3 with n 2 gives Hit 3 and Hit 4, and n 0 leaves an empty array.
  for (int i = first; i < first + n; ++i)
    items.append(QJsonObject{{"title", QStringLiteral("Hit %1").arg(i)},
                             {"url", QStringLiteral("http://127.0.0.1:9/watch/%1").arg(i)},
                             {"thumbnail", QString()},
                             {"duration", "01:00"},
                             {"view_count", "12"},
                             {"publishedAt", "2024-01-01"}});
  return json(QJsonObject{{"code", code("0000")}, {"data", QJsonObject{{"items", items}, {"next_page", nextPage}}}});
}

inline QJsonObject video(const QString& note, const QString& ext = "mp4", const QString& audio = QString()) {
  // The note also ends the url unescaped, so different notes give different urls.
  return QJsonObject{{"ext", ext},       {"fileSize", "1 MB"},       {"url", "http://127.0.0.1:9/v/" + note},
                     {"formatNote", note}, {"origin_audio_url", audio}, {"hd", false}};
}

// One medium with the given videos, audios and subtitles.
inline QJsonObject medium(const QJsonArray& videos, const QJsonArray& audios, const QJsonArray& subtitles) {
  return QJsonObject{{"info", QJsonObject{{"title", "Clip"}, {"duration", "00:10"}}},
                     {"meta", QJsonObject{{"artist", "Someone"}}},
                     {"videos", videos},
                     {"audios", audios},
                     {"subtitles", subtitles}};
}

// The default source equals the url hits() gives Hit 1.
inline QByteArray parsed(const QJsonObject& data, const QString& source = "http://127.0.0.1:9/watch/1") {
  return json(QJsonObject{{"code", code("0000", QString(), source)}, {"data", data}});
}

}  // namespace answers
