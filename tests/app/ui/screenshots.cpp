// Test tool: starts the main window on a real X display (Xvfb), saves PNGs
// of the start page, a parsed result, the About window, the library pages
// (empty, a downloading row, a downloaded row) and the online page's site
// tiles into the folder it is given, and checks a few pixels of them. Exit
// code 0 when they match.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "core/app_config.h"
#include "core/build_settings.h"
#include "core/data_manage.h"
#include "core/vimage_tool.h"
#include "fake_engine.h"
#include "ui/main_window.h"
#include "ui/vabout_win.h"
#include "ui/vapp_start.h"
#include "ui/vdownloaded_item_wd.h"
#include "ui/vdownloaded_wd.h"
#include "ui/vdownloading_item_wd.h"
#include "ui/vdownloading_wd.h"
#include "ui/vonline_home_wd.h"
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

// The pixel of the rectangle closest to the colour, so that a check of text
// does not depend on where the glyphs fall.
QColor closestIn(const QImage& image, const QRect& rect, const QColor& wanted) {
  QColor best;
  int bestDistance = 1 << 30;
  const QRect area = rect.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const int d = qAbs(c.red() - wanted.red()) + qAbs(c.green() - wanted.green()) + qAbs(c.blue() - wanted.blue());
      if (d < bestDistance) {
        bestDistance = d;
        best = c;
      }
    }
  return best;
}

bool showAndSave(QWidget* widget, const QString& path, QImage* out) {
  widget->show();
  if (!QTest::qWaitForWindowExposed(widget, 10000)) return false;
  QTest::qWait(50);
  return save(widget, path, out);
}

// The library pages: empty, a row on its way with progress, and the same
// row once finished.
int checkLibraryPages(const QString& folder) {
  VDownloadingWd downloading;
  downloading.resize(900, 400);
  VDownloadedWd downloaded;
  downloaded.resize(900, 400);
  QImage empty;
  if (!showAndSave(&downloaded, folder + QStringLiteral("/downloaded_empty.png"), &empty)) return 4;
  // Header band over a #D1D1D1 line; the blue " Search !" link under the picture.
  check(near(empty.pixelColor(450, 38), 0xD1, 0xD1, 0xD1, 8), "library header line is #D1D1D1",
        empty.pixelColor(450, 38));
  const QWidget* link = downloaded.findChild<QWidget*>(QStringLiteral("searchLab"));
  const QColor linkColour = link ? closestIn(empty, link->geometry(), QColor(0x00, 0x9f, 0xfb)) : QColor();
  check(link && near(linkColour, 0x00, 0x9f, 0xfb, 20), "empty page's search link is #009ffb", linkColour);

  QTemporaryDir dir;
  const QSharedPointer<DataManage> model = DataManage::instance();
  const LibraryItemPtr item = model->addDownload(
      MEDIA_VIDEO, dir.filePath(QStringLiteral("shot.mp4")), QStringLiteral("A downloading row"), QString(),
      QStringLiteral("mp4"), QStringLiteral("01:00"), QStringLiteral("720P"),
      QStringLiteral("http://127.0.0.1:9/watch?v=shot"), QStringLiteral("http://127.0.0.1:9/shot.mp4"), QString(),
      QString());
  model->onSDownloadBegin(item->callbackId(), 200, 10485760, false);
  model->onSDownloading(item->callbackId(), 0, -1, 10485760, 0, 5242880, 3145728);
  QImage row;
  if (!showAndSave(&downloading, folder + QStringLiteral("/downloading_row.png"), &row)) return 4;
  const QProgressBar* bar = downloading.rowAt(0) ? downloading.rowAt(0)->findChild<QProgressBar*>() : nullptr;
  if (!bar) {
    std::printf("FAIL no downloading row with a progress bar\n");
    return 1;
  }
  // Half done: the chunk starts at #3F85FF, the rest is the #D3D3D3 trough.
  const QColor chunk = row.pixelColor(bar->mapTo(&downloading, QPoint(3, bar->height() / 2)));
  check(near(chunk, 0x3F, 0x85, 0xFF, 30), "progress chunk starts #3F85FF", chunk);
  const QColor trough = row.pixelColor(bar->mapTo(&downloading, QPoint(bar->width() - 4, bar->height() / 2)));
  check(near(trough, 0xD3, 0xD3, 0xD3, 8), "progress trough is #D3D3D3", trough);

  item->media_type &= ~MEDIA_DOWNLOADING;
  emit model->sArchivesLibraryItem(item);
  QImage done;
  if (!showAndSave(&downloaded, folder + QStringLiteral("/downloaded_row.png"), &done)) return 4;
  const VDownloadedItemWd* doneRow = downloaded.rowAt(0);
  if (!doneRow) {
    std::printf("FAIL no downloaded row\n");
    return 1;
  }
  // Title in (15, 15, 15), the kind text in (115, 115, 115).
  const int a = doneRow->width() - 285;
  const QPoint origin = doneRow->mapTo(&downloaded, QPoint(0, 0));
  const QColor title = closestIn(done, QRect(origin + QPoint(210, 13), QSize(a, 24)), QColor(15, 15, 15));
  check(near(title, 15, 15, 15, 12), "downloaded title is (15, 15, 15)", title);
  const QColor kind = closestIn(done, QRect(origin + QPoint(240, 63), QSize(60, 18)), QColor(115, 115, 115));
  check(near(kind, 115, 115, 115, 12), "downloaded kind text is (115, 115, 115)", kind);
  return 0;
}

// The online page's home view: one tile per site, filled with the
// configuration's tile colour.
int checkSiteTiles(const QString& folder) {
  VOnlineHomeWd home;
  home.resize(800, 500);
  QImage tiles;
  if (!showAndSave(&home, folder + QStringLiteral("/online_tiles.png"), &tiles)) return 4;
  if (home.tiles().isEmpty()) {
    std::printf("FAIL no site tiles\n");
    return 1;
  }
  const QColor wanted(AppConfig::instance()->site_bg_color);
  const VOnlineSiteItemWd* tile = home.tiles().first();
  // Inside the frame, left of the icon area.
  const QColor fill = tiles.pixelColor(tile->mapTo(&home, QPoint(10, tile->height() / 2)));
  check(near(fill, wanted.red(), wanted.green(), wanted.blue(), 6), "site tile is filled with site_bg_color", fill);
  const QColor outside = tiles.pixelColor(tile->mapTo(&home, QPoint(tile->width() / 2, 1)));
  check(!near(outside, wanted.red(), wanted.green(), wanted.blue(), 2) || wanted == Qt::white,
        "the tile's fill stays inside its margin", outside);
  return 0;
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
  about.close();
  window.hide();

  if (const int code = checkLibraryPages(folder)) return code;
  if (const int code = checkSiteTiles(folder)) return code;
  VImageTool::instance()->stop();
  VImageTool::instance()->wait(3000);
  return failures == 0 ? 0 : 1;
}
