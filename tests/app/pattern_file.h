#pragma once
// Whether a downloaded file holds exactly the loopback server's generated
// bytes; on failure it names the first difference rather than dumping
// megabytes of binary.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

#include "support/http_server.h"

namespace apptest {

inline ::testing::AssertionResult holdsPattern(const QString& path, std::uint64_t size) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return ::testing::AssertionFailure() << "cannot open " << path.toStdString();
  const QByteArray bytes = file.readAll();
  if (static_cast<std::uint64_t>(bytes.size()) != size)
    return ::testing::AssertionFailure() << "size " << bytes.size() << " instead of " << size;
  const std::string expected = testkit::HttpServer::pattern(0, size);
  for (std::uint64_t i = 0; i < size; ++i)
    if (bytes[int(i)] != expected[i]) return ::testing::AssertionFailure() << "first difference at " << i;
  return ::testing::AssertionSuccess();
}

}  // namespace apptest
