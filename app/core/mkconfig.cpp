// Build tool: encrypts the configuration document's JSON source into the
// info/config file beside the program, with this build's configuration key.
// Usage: mkconfig <source.json> <output> [about-us link]
// The key is compiled in (never on the command line, so build logs never
// show it). A non-empty about-us link replaces "server"."aboutus".
#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <cstdio>

#include "core/app_config.h"
#include "core/build_settings.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: mkconfig <source.json> <output> [about-us link]\n");
    return 2;
  }
  QFile source(QString::fromLocal8Bit(argv[1]));
  if (!source.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "mkconfig: cannot read %s\n", argv[1]);
    return 1;
  }
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(source.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    std::fprintf(stderr, "mkconfig: %s is not a JSON object: %s\n", argv[1],
                 error.errorString().toLocal8Bit().constData());
    return 1;
  }
  QJsonObject root = doc.object();
  if (argc == 4 && argv[3][0] != '\0') {
    QJsonObject server = root.value("server").toObject();
    server.insert("aboutus", QString::fromUtf8(argv[3]));
    root.insert("server", server);
  }

  const QByteArray content =
      AppConfig::encryptDocument(QJsonDocument(root).toJson(QJsonDocument::Compact), buildsettings::configKey());
  QSaveFile out(QString::fromLocal8Bit(argv[2]));
  if (content.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(content) != content.size() ||
      !out.commit()) {
    std::fprintf(stderr, "mkconfig: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
