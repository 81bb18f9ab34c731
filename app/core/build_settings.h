#pragma once
// The private values of this build (CMake cache settings FETCHORA_CONFIG_KEY
// and FETCHORA_DB_PASSWORD), compiled from a source generated in the build
// tree. Never log or show them.
#include <QByteArray>
#include <QString>

namespace buildsettings {

// The configuration key's UTF-8 bytes, as handed to the cipher.
QByteArray configKey();
QString databasePassword();

}  // namespace buildsettings
