// Test helper: one would-be Fetchora start. Prints "primary" and waits when it
// is the first; otherwise asks the first to activate and exits with -1.
#include <QCoreApplication>
#include <cstdio>

#include "ui/vsingle_instance.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) return 2;
  VSingleInstance instance(QStringLiteral("Fetchora"), QString::fromLocal8Bit(argv[1]));
  if (!instance.tryPrimary()) {
    std::printf(instance.notifyPrimary() ? "notified\n" : "unreached\n");
    return -1;
  }
  QObject::connect(&instance, &VSingleInstance::activationRequested, [] {
    std::printf("activated\n");
    std::fflush(stdout);
  });
  std::printf("primary\n");
  std::fflush(stdout);
  return app.exec();
}
