// Test helper: one would-be Fetchora start. Prints "primary" and waits when it
// is the first ("unguarded" and the reason when it goes on without the lock);
// otherwise asks the first to activate and exits with -1.
// With a folder argument the lock lives there; without, where the program
// keeps it.
#include <QCoreApplication>
#include <cstdio>

#include "ui/shell/vsingle_instance.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc > 2) return 2;
  // The data root is named after the program, as for Fetchora itself.
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  VSingleInstance instance(QStringLiteral("Fetchora"), argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString());
  if (!instance.tryPrimary()) {
    std::printf(instance.notifyPrimary() ? "notified\n" : "unreached\n");
    return -1;
  }
  QObject::connect(&instance, &VSingleInstance::activationRequested, [] {
    std::printf("activated\n");
    std::fflush(stdout);
  });
  if (!instance.problem().isEmpty()) std::printf("unguarded: %s\n", qPrintable(instance.problem()));
  std::printf("primary\n");
  std::fflush(stdout);
  return app.exec();
}
