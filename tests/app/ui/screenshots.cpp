// Test tool: starts the main window on a real X display (Xvfb), saves PNGs
// of the start page, a parsed result and the About window into the folder
// it is given, and checks a few pixels of them. Exit code 0 when they match.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "core/app_config.h"
#include "core/build_settings.h"
#include "core/vimage_tool.h"
#include "fake_engine.h"
#include "ui/main_window.h"
#include "ui/vabout_win.h"
#include "ui/vapp_start.h"
#include "ui_answers.h"

namespace {

int failures = 0;

void check(bool ok, const char* what, const QColor& seen) {
  std::printf("%s %s (seen %s)\n", ok ? "ok  " : "FAIL", what, qPrintable(seen.name()));
  if (!ok) ++failures;
}

bool near(const QColor& c, int r, int g, int b, int tolerance) {
  return qAbs(c.red() - r) <= tolerance && qAbs(c.green() - g) <= tolerance && qAbs(c.blue() - b) <= tolerance;
}

bool save(QWidget* widget, const QString& path, QImage* out) {
  *out = widget->grab().toImage();
  const bool saved = out->save(path);
  std::printf("%s %s\n", saved ? "saved" : "cannot save", qPrintable(path));
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: fetchora_screenshots <folder>\n");
    return 2;
  }
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  vui::installFontSubstitutions();
  app.setStyleSheet(vui::applicationStyleSheet());
  AppConfig::instance()->loadFrom(QStringLiteral(FETCHORA_BUILT_CONFIG), buildsettings::configKey());
  fakeengine::install();

  MainWindow window;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window, 10000)) return 3;
  QImage start;
  if (!save(&window, folder + QStringLiteral("/start.png"), &start)) return 4;
  // The left bar's gradient runs from #009ffb to #6dbcef; below the page
  // buttons it is between the two.
  const QWidget* bar = window.findChild<QWidget*>(QStringLiteral("left_bg_wd"));
  const QPoint inBar = bar->mapTo(&window, QPoint(5, 520));
  const QColor barColour = start.pixelColor(inBar);
  check(barColour.blue() > 230 && barColour.red() < 115 && barColour.green() > 155 && barColour.green() < 190,
        "left bar is the blue gradient", barColour);

  // A pasted link parsed into one medium with its qualities.
  auto* edit = window.findChild<QLineEdit*>(QStringLiteral("search_edit"));
  edit->setText(QStringLiteral("http://127.0.0.1:9/watch/1"));
  QTest::keyClick(edit, Qt::Key_Return);
  fakeengine::answerSearch(fakeengine::lastOf(QStringLiteral("search")).id, 200,
                           answers::parsed(answers::medium({answers::video("1080p"), answers::video("720p")},
                                                           {answers::video("128k", "m4a")}, {})));
  QTest::qWait(200);
  QImage parsed;
  if (!save(&window, folder + QStringLiteral("/parsed.png"), &parsed)) return 4;
  auto* download = window.findChild<QPushButton*>(QStringLiteral("quality_download_btn"));
  if (!download || !download->isVisible()) {
    std::printf("FAIL no quality row shown\n");
    return 1;
  }
  // The Download button's border is orange (#EB8E25): the middle of its top edge.
  const QPoint topEdge = download->mapTo(&window, QPoint(download->width() / 2, 0));
  const QColor border = parsed.pixelColor(topEdge);
  check(near(border, 0xEB, 0x8E, 0x25, 40), "Download button border is orange", border);

  VAboutWin about(&window);
  about.show();
  if (!QTest::qWaitForWindowExposed(&about, 10000)) return 3;
  QImage aboutImage;
  if (!save(&about, folder + QStringLiteral("/about.png"), &aboutImage)) return 4;
  const QWidget* title = about.findChild<QWidget*>(QStringLiteral("titleWd"));
  const QColor titleColour = aboutImage.pixelColor(title->mapTo(&about, QPoint(title->width() / 2, 20)));
  check(near(titleColour, 0xF0, 0xF3, 0xF5, 6), "About title band is #F0F3F5", titleColour);
  VImageTool::instance()->stop();
  VImageTool::instance()->wait(3000);
  return failures == 0 ? 0 : 1;
}
