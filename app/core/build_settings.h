#pragma once
// The values this build was configured with (CMake cache settings), compiled
// from a source generated in the build tree. The configuration key, the
// database password and the device-id key are private: never log or show
// them.
#include <QByteArray>
#include <QString>

namespace buildsettings {

// The configuration key's UTF-8 bytes, as handed to the cipher.
QByteArray configKey();
QString databasePassword();
// Keys the hash that turns the machine id into the telemetry device id.
QByteArray deviceIdKey();
// Base URL of the analytics collection endpoint ("https://host"); empty
// turns telemetry off.
QString analyticsBaseUrl();
// A plain http link the system proxy configuration is asked about.
QString proxyProbeUrl();
// The video site whose sign-in pages live on a separate account domain.
QString videoSiteDomain();
QString accountDomain();

}  // namespace buildsettings
