// Test tool: starts the main window on a real X display (Xvfb), saves PNGs
// of every page (search, its drop-down, results with the batch bar, a parsed
// result, online, downloading, downloaded), the About window, a menu, a
// message box, the library rows, the site tiles with a tooltip and the
// online page's round download button into the folder it is given, and
// checks a few pixels and geometries of them, and the layout of every page
// (nothing clipped, no texts over each other). With --window-manager it first
// waits for the window manager started beside it; with --minimum-size the
// main window is shrunk to its minimum size first. Exit code 0 when they match.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QtMath>
#include <QFontInfo>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QWindow>
#include <QX11Info>
#include <cstdio>
#include <cstring>
#include <functional>
#include <poll.h>
#include <xcb/xcb.h>

#include "core/app_config.h"
#include "core/build_settings.h"
#include "core/data_manage.h"
#include "core/storage_path.h"
#include "core/vimage_tool.h"
#include "fake_engine.h"
#include "layout_checker.h"
#include "ui/browser/vonline_home_wd.h"
#include "ui/dialogs/vabout_win.h"
#include "ui/dialogs/vmenu.h"
#include "ui/dialogs/vui_frame.h"
#include "ui/library/vdownloaded_wd.h"
#include "ui/library/vdownloading_wd.h"
#include "ui/library/vlibrary_list.h"
#include "ui/parse/vonline_parse_wd.h"
#include "ui/search/vsearch_wd.h"
#include "ui/shell/main_window.h"
#include "ui/shell/vapp_start.h"
#include "ui_answers.h"
#include "ui_sanitizer_options.h"

namespace {

int failures = 0;

void report(bool ok, const char* what, const QString& seen) {
  std::printf("%s %s (seen %s)\n", ok ? "ok  " : "FAIL", what, qPrintable(seen));
  if (!ok) ++failures;
}

void check(bool ok, const char* what, const QColor& seen) { report(ok, what, seen.name()); }

bool near(const QColor& c, int r, int g, int b, int tolerance) {
  return qAbs(c.red() - r) <= tolerance && qAbs(c.green() - g) <= tolerance && qAbs(c.blue() - b) <= tolerance;
}

// Images keep the screen's scale: positions are given in widget units.
QRect toImage(const QImage& image, const QRect& rect) {
  const qreal r = image.devicePixelRatio();
  return QRect(QPoint(qFloor(rect.left() * r), qFloor(rect.top() * r)),
               QPoint(qCeil((rect.right() + 1) * r) - 1, qCeil((rect.bottom() + 1) * r) - 1));
}

QColor at(const QImage& image, const QPoint& p) {
  const qreal r = image.devicePixelRatio();
  return image.pixelColor(qMin(qFloor(p.x() * r), image.width() - 1), qMin(qFloor(p.y() * r), image.height() - 1));
}

bool save(const QImage& image, const QString& path) {
  const bool saved = image.save(path);
  std::printf("%s %s\n", saved ? "saved" : "cannot save", qPrintable(path));
  return saved;
}

bool save(QWidget* widget, const QString& path, QImage* out) {
  *out = widget->grab().toImage();
  return save(*out, path);
}

// What the X server shows: a translucent window without a compositor is
// black where it meant to be see-through, which grab() cannot tell.
QImage screenShot(const QRect& global) {
  QImage image = QGuiApplication::primaryScreen()
                     ->grabWindow(0, global.x(), global.y(), global.width(), global.height())
                     .toImage();
  if (image.width() > global.width() + 1) image.setDevicePixelRatio(qreal(image.width()) / global.width());
  return image;
}

// The pixel of the rectangle closest to the colour, so that a check of text
// does not depend on where the glyphs fall.
QColor closestIn(const QImage& image, const QRect& rect, const QColor& wanted) {
  QColor best;
  int bestDistance = 1 << 30;
  const QRect area = toImage(image, rect).intersected(image.rect());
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

// The largest difference of one colour channel inside the rectangle: a strip
// that text reaches into is not one colour.
int spread(const QImage& image, const QRect& rect) {
  const QRect area = toImage(image, rect).intersected(image.rect());
  int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const int v[3] = {c.red(), c.green(), c.blue()};
      for (int i = 0; i < 3; ++i) {
        lo[i] = qMin(lo[i], v[i]);
        hi[i] = qMax(hi[i], v[i]);
      }
    }
  return qMax(hi[0] - lo[0], qMax(hi[1] - lo[1], hi[2] - lo[2]));
}

// Text keeps its margin to a button's right border: the strip just inside
// the border, in the middle half of the height, holds no glyph.
void checkTextClearOfRightBorder(const QImage& image, const QWidget* button, const QWidget* in, const char* what) {
  const QPoint origin = button->mapTo(const_cast<QWidget*>(in), QPoint(0, 0));
  const int w = button->width(), h = button->height();
  const QRect strip(origin + QPoint(w - 8, h / 4), QSize(5, h / 2));
  const int s = spread(image, strip);
  report(s <= 24, what, QStringLiteral("spread %1").arg(s));
}

// Types a search into the box and answers it as the engine would.
void search(QLineEdit* edit, const QString& text, const QByteArray& answer) {
  edit->setText(text);
  QTest::keyClick(edit, Qt::Key_Return);
  fakeengine::answerSearch(fakeengine::lastOf(QStringLiteral("search")).id, 200, answer);
  QTest::qWait(200);
}

// What a user cannot reach or read on the widget as it is shown now.
void checkLayout(const QWidget* widget, const char* what) {
  const QStringList found = layoutcheck::faults(widget);
  for (const QString& fault : found) std::printf("     %s: %s\n", what, qPrintable(fault));
  report(found.isEmpty(), what, QStringLiteral("%1 layout faults").arg(found.size()));
}

// Saves the window's picture, then checks its layout.
bool saveChecked(QWidget* window, const QString& path, QImage* out, const char* what) {
  if (!save(window, path, out)) return false;
  checkLayout(window, what);
  return true;
}

// The visible push button of that name in the window, or null after saying so.
QPushButton* shownButton(const QWidget& window, const char* name, const char* what) {
  auto* button = window.findChild<QPushButton*>(QString::fromLatin1(name));
  if (button && button->isVisible()) return button;
  std::printf("FAIL no %s shown\n", what);
  return nullptr;
}

bool showAndSave(QWidget* widget, const QString& path, QImage* out) {
  widget->show();
  if (!QTest::qWaitForWindowExposed(widget, 10000)) return false;
  QTest::qWait(50);
  return save(widget, path, out);
}

bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

// Where the X server has a part of a widget, in logical pixels: a window
// manager moves the windows it places, and Qt may not have heard of it yet.
QRect onServer(const QWidget* widget, const QRect& part) {
  const QWidget* window = widget->window();
  QPoint origin = window->geometry().topLeft();
  xcb_connection_t* c = QX11Info::connection();
  xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, xcb_window_t(window->winId()), xcb_window_t(QX11Info::appRootWindow()), 0, 0),
      nullptr);
  if (reply) {
    const qreal r = window->devicePixelRatioF();
    origin = QPoint(qRound(reply->dst_x / r), qRound(reply->dst_y / r));
    free(reply);
  }
  return QRect(origin + widget->mapTo(const_cast<QWidget*>(window), part.topLeft()), part.size());
}

// What the screen shows over a part of the widget: the pixel closest to the
// colour wanted.
QColor shownAt(const QWidget* widget, const QRect& part, const QColor& wanted) {
  const QRect onScreen = onServer(widget, part).intersected(QGuiApplication::primaryScreen()->geometry());
  if (onScreen.isEmpty()) return QColor();
  return closestIn(screenShot(onScreen), QRect(QPoint(0, 0), onScreen.size()), wanted);
}

// A control the user needs lies whole on the screen, and the screen shows
// there what the window drew: the colour at its centre is among the
// screen's pixels over it.
void checkOnScreen(const QWidget* control, const QWidget* window, const QImage& drawn, const char* what) {
  const QColor meant = at(drawn, control->mapTo(const_cast<QWidget*>(window), control->rect().center()));
  const QColor shown = shownAt(control, control->rect(), meant);
  const QRect global = onServer(control, control->rect());
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  report(screen.contains(global), what,
         QStringLiteral("%1x%2+%3+%4 on %5x%6")
             .arg(global.width())
             .arg(global.height())
             .arg(global.x())
             .arg(global.y())
             .arg(screen.width())
             .arg(screen.height()));
  if (!global.intersects(screen)) return;
  check(near(shown, meant.red(), meant.green(), meant.blue(), 24), what, shown);
}

QWidget* visibleTopLevel(const char* className) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->inherits(className) && w->isVisible()) return w;
  return nullptr;
}

// A widget's tooltip as the X server shows it: dark grey text on white,
// whatever stylesheets the widget and its parents carry.
bool checkShownTooltip(const QString& path, const char* what) {
  QWidget* tip = nullptr;
  if (!waitUntil([&] { return (tip = visibleTopLevel("QTipLabel")) != nullptr; }) ||
      !QTest::qWaitForWindowExposed(tip, 10000)) {
    std::printf("FAIL no tooltip shown for %s\n", what);
    return false;
  }
  QTest::qWait(100);
  const QImage shot = screenShot(tip->geometry());
  save(shot, path);
  const QColor background = at(shot, QPoint(2, tip->height() / 2));
  const QColor text = closestIn(shot, tip->rect().adjusted(2, 2, -2, -2), QColor(0x55, 0x55, 0x55));
  check(near(background, 255, 255, 255, 20) && near(text, 0x55, 0x55, 0x55, 30), what, background);
  QToolTip::hideText();
  waitUntil([] { return visibleTopLevel("QTipLabel") == nullptr; });
  return true;
}

bool checkTooltip(QWidget* widget, const QString& path, const char* what) {
  QToolTip::showText(widget->mapToGlobal(widget->rect().center()), widget->toolTip(), widget);
  return checkShownTooltip(path, what);
}

// The library pages: empty, a row on its way with progress, and the same
// row once finished; its title is too long for the row.
int checkLibraryPages(const QString& folder) {
  VDownloadingWd downloading;
  downloading.resize(900, 400);
  VDownloadedWd downloaded;
  downloaded.resize(900, 400);
  QImage empty;
  if (!showAndSave(&downloaded, folder + QStringLiteral("/downloaded_empty.png"), &empty)) return 4;
  // Header band over a #D1D1D1 line; the blue " Search !" link under the picture.
  check(near(at(empty, QPoint(450, 38)), 0xD1, 0xD1, 0xD1, 8), "library header line is #D1D1D1",
        at(empty, QPoint(450, 38)));
  const QWidget* link = downloaded.findChild<QWidget*>(QStringLiteral("searchLab"));
  const QColor linkColour = link ? closestIn(empty, link->geometry(), QColor(0x00, 0x9f, 0xfb)) : QColor();
  check(link && near(linkColour, 0x00, 0x9f, 0xfb, 20), "empty page's search link is #009ffb", linkColour);

  QTemporaryDir dir;
  const QSharedPointer<DataManage> model = DataManage::instance();
  const LibraryItemPtr item = model->addDownload(
      MEDIA_VIDEO, dir.filePath(QStringLiteral("shot.mp4")),
      // Wide letters first, narrow ones after: a cut guessed from the
      // number of characters overruns the room.
      QStringLiteral("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW a downloading row whose title "
                     "is far too long for its row, iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii"),
      QString(), QStringLiteral("mp4"), QStringLiteral("01:00"), QStringLiteral("720P"),
      QStringLiteral("http://127.0.0.1:9/watch?v=shot"), QStringLiteral("http://127.0.0.1:9/shot.mp4"), QString(),
      QString());
  model->onSDownloadBegin(item->callbackId(), 200, 10485760, false);
  model->onSDownloading(item->callbackId(), 0, -1, 10485760, 0, 5242880, 3145728);
  QImage row;
  if (!showAndSave(&downloading, folder + QStringLiteral("/downloading_row.png"), &row)) return 4;
  if (downloading.list()->count() != 1) {
    std::printf("FAIL no downloading row\n");
    return 1;
  }
  QWidget* rows = downloading.list()->viewport();
  const LibraryRowLayout parts = downloading.rowLayout(0);
  // Half done: the chunk starts at #3F85FF, the rest is the #D3D3D3 trough.
  const QRect bar = parts.progress;
  const QColor chunk = at(row, rows->mapTo(&downloading, QPoint(bar.left() + 3, bar.center().y())));
  check(near(chunk, 0x3F, 0x85, 0xFF, 30), "progress chunk starts #3F85FF", chunk);
  const QColor trough = at(row, rows->mapTo(&downloading, QPoint(bar.right() - 4, bar.center().y())));
  check(near(trough, 0xD3, 0xD3, 0xD3, 8), "progress trough is #D3D3D3", trough);
  // The pause button's tooltip, asked for as the mouse resting on it asks.
  QHelpEvent rest(QEvent::ToolTip, parts.button.center(), rows->mapToGlobal(parts.button.center()));
  QApplication::sendEvent(rows, &rest);
  if (!checkShownTooltip(folder + QStringLiteral("/downloading_tooltip.png"),
                         "a downloading row's button tooltip is dark grey on white"))
    return 1;

  item->media_type &= ~MEDIA_DOWNLOADING;
  emit model->sArchivesLibraryItem(item);
  QImage done;
  if (!showAndSave(&downloaded, folder + QStringLiteral("/downloaded_row.png"), &done)) return 4;
  if (downloaded.list()->count() != 1) {
    std::printf("FAIL no downloaded row\n");
    return 1;
  }
  // Title in (15, 15, 15), the kind text in (115, 115, 115).
  const LibraryRowLayout doneParts = downloaded.rowLayout(0);
  const QPoint shift = downloaded.list()->viewport()->mapTo(&downloaded, QPoint(0, 0));
  const QRect titleRoom = doneParts.title.translated(shift);
  const QColor title = closestIn(done, QRect(titleRoom.topLeft(), QSize(titleRoom.width(), 24)), QColor(15, 15, 15));
  check(near(title, 15, 15, 15, 12), "downloaded title is (15, 15, 15)", title);
  const QColor kind =
      closestIn(done, QRect(doneParts.kind.translated(shift).topLeft(), QSize(60, 18)), QColor(115, 115, 115));
  check(near(kind, 115, 115, 115, 12), "downloaded kind text is (115, 115, 115)", kind);
  // The long title ends in an ellipsis inside its room: no letter is cut
  // at the room's right end.
  const int cutSpread = spread(done, QRect(titleRoom.topLeft() + QPoint(titleRoom.width() - 3, 0), QSize(3, 24)));
  report(cutSpread <= 24, "a long library title is elided, not cut mid-letter", QStringLiteral("spread %1").arg(cutSpread));
  return 0;
}

// A search page as large as the window's, with more hot words than fit on
// it: they scroll, none is cut off or left out of reach.
int checkManyHotWords(const QString& folder, const QSize& pageSize) {
  QStringList& words = AppConfig::instance()->hotwords;
  const QStringList configured = words;
  for (int i = 1; i <= 40; ++i) words.append(QStringLiteral("hot word %1").arg(i));
  words.append(QStringLiteral("https://127.0.0.1:9/a/link/that/takes/a/line/of/its/own"));
  VSearchWd page;
  words = configured;
  page.resize(pageSize);
  QImage image;
  if (!showAndSave(&page, folder + QStringLiteral("/many_hot_words.png"), &image)) return 4;
  checkLayout(&page, "a search page with more hot words than fit");
  return 0;
}

// The online page's home view: one tile per site, filled with the
// configuration's tile colour; a tile's tooltip is dark text on white.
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
  const QColor fill = at(tiles, tile->mapTo(&home, QPoint(10, tile->height() / 2)));
  check(near(fill, wanted.red(), wanted.green(), wanted.blue(), 6), "site tile is filled with site_bg_color", fill);
  const QColor outside = at(tiles, tile->mapTo(&home, QPoint(tile->width() / 2, 1)));
  check(!near(outside, wanted.red(), wanted.green(), wanted.blue(), 2) || wanted == Qt::white,
        "the tile's fill stays inside its margin", outside);

  if (!checkTooltip(const_cast<VOnlineSiteItemWd*>(tile), folder + QStringLiteral("/tile_tooltip.png"),
                    "a site tile's tooltip is dark grey on white"))
    return 1;
  return 0;
}

// The online page's round download button stands clear of the page's
// right border, its shadow whole and its text inside the circle.
int checkRoundDownloadButton(const QString& folder) {
  QWidget page;
  page.setObjectName(QStringLiteral("page"));
  page.setStyleSheet(QStringLiteral("QWidget#page{background:#ffffff;}"));
  page.resize(700, 400);
  auto* floating = new VOnlineParseWd(&page);
  floating->setState(VOnlineParseWd::StButton);
  QImage image;
  if (!showAndSave(&page, folder + QStringLiteral("/download_button.png"), &image)) return 4;
  auto* button = floating->findChild<QPushButton*>(QStringLiteral("onlineDownloadBtn"));
  if (!checkTooltip(button, folder + QStringLiteral("/download_button_tooltip.png"),
                    "the round download button's tooltip is dark grey on white"))
    return 1;
  const QRect r(button->mapTo(&page, QPoint(0, 0)), button->size());
  const int gap = page.width() - 1 - r.right();
  report(gap >= 20, "the round download button stands clear of the right border", QStringLiteral("gap %1").arg(gap));
  const QColor edge = at(image, QPoint(page.width() - 1, r.center().y()));
  check(near(edge, 255, 255, 255, 6), "the button's shadow fades before the border", edge);
  const QColor shadow = at(image, QPoint(r.right() + 3, r.center().y()));
  check(qMax(shadow.red(), qMax(shadow.green(), shadow.blue())) < 250, "the button's shadow shows at its right",
        shadow);
  // Inside the 2px ring, at the height of the text.
  const QRect strip(QPoint(r.right() - 9, r.center().y() - 6), QSize(5, 13));
  const int s = spread(image, strip);
  report(s <= 24, "\"Download\" keeps clear of the round button's ring", QStringLiteral("spread %1").arg(s));
  return 0;
}

// The online page's floating panel at its largest (four video rows, music
// and subtitles) over the page's browser area, here the site tiles' place:
// whole inside that area and on the screen, its close button too.
int checkFloatingPanel(MainWindow& window, const QString& folder) {
  QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("left_onlineBtn")), Qt::LeftButton);
  auto* area = window.findChild<QWidget*>(QStringLiteral("online_homeWd"));
  if (!area || !waitUntil([&] { return area->isVisible(); })) {
    std::printf("FAIL no online page shown\n");
    return 1;
  }
  auto* floating = new VOnlineParseWd(area);
  floating->setState(VOnlineParseWd::StButton);
  floating->show();
  QTest::mouseClick(floating->findChild<QPushButton*>(QStringLiteral("onlineDownloadBtn")), Qt::LeftButton);
  QJsonArray videos, audios, subtitles;
  for (const char* note : {"2160p", "1440p", "1080p", "720p", "480p", "360p"}) videos.append(answers::video(note));
  audios.append(answers::video(QStringLiteral("128k"), QStringLiteral("m4a")));
  subtitles.append(QJsonObject{{"showname", "English"}, {"abbr", "en"}});
  fakeengine::answerParse(fakeengine::lastOf(QStringLiteral("parseUtubedlUrl")).id, 200,
                          answers::parsed(answers::medium(videos, audios, subtitles)));
  if (!waitUntil([&] { return floating->state() == VOnlineParseWd::StResult; })) {
    std::printf("FAIL the floating panel shows no result\n");
    return 1;
  }
  QTest::qWait(100);
  QImage image;
  if (!save(&window, folder + QStringLiteral("/floating_panel.png"), &image)) return 4;
  const QRect inArea = floating->geometry();
  report(area->rect().contains(inArea), "the floating panel lies whole inside the browser area",
         QStringLiteral("%1x%2+%3+%4 in %5x%6")
             .arg(inArea.width())
             .arg(inArea.height())
             .arg(inArea.x())
             .arg(inArea.y())
             .arg(area->width())
             .arg(area->height()));
  checkOnScreen(floating->findChild<QPushButton*>(QStringLiteral("onlineParseCloseBtn")), &window, image,
                "the floating panel's close button is on the screen");
  const QVector<QWidget*>& rows = floating->popup()->rows();
  if (!rows.isEmpty())
    checkOnScreen(rows.last(), &window, image, "the floating panel's last row is on the screen");
  delete floating;
  return 0;
}

// Waits for a window manager (the one started beside this tool) to announce
// itself on the root window; Qt reads what it supports when it connects.
bool waitForWindowManager(int ms) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  const char name[] = "_NET_SUPPORTED";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  const xcb_atom_t supported = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(atom);
  QElapsedTimer clock;
  clock.start();
  bool found = false;
  while (!found && clock.elapsed() < ms) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 1024), nullptr);
    found = reply && xcb_get_property_value_length(reply) > 0;
    free(reply);
    if (found) break;
    // Sleep until the root window's properties change (or the time is up).
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(qMax<qint64>(1, ms - clock.elapsed())));
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) free(event);
  }
  xcb_disconnect(c);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
  bool windowManager = false;
  bool minimumSize = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window-manager") == 0)
      windowManager = true;
    else if (std::strcmp(argv[i], "--minimum-size") == 0)
      minimumSize = true;
    else
      argc = 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: fetchora_screenshots <folder> [--window-manager] [--minimum-size]\n");
    return 2;
  }
  if (windowManager && !waitForWindowManager(15000)) {
    std::fprintf(stderr, "FAIL no window manager came up\n");
    return 5;
  }
  // Scaled as the program scales: by the screen's density.
  vui::prepareHighDpiScaling();
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  vui::installApplicationFont();
  app.setStyleSheet(vui::applicationStyleSheet());
  AppConfig::instance()->loadFrom(QStringLiteral(FETCHORA_BUILT_CONFIG), buildsettings::configKey());
  fakeengine::install();
  QScreen* screen = QGuiApplication::primaryScreen();
  std::printf("screen %dx%d at scale %.2f, %s, %s\n", screen->geometry().width(), screen->geometry().height(),
              screen->devicePixelRatio(), windowManager ? "window manager" : "no window manager",
              vui::compositingActive() ? "compositor" : "no compositor");

  MainWindow window;
  // The left bar as it is once the about-us link is known: its tallest form.
  emit AppConfig::instance()->sAboutUsRefresh();
  window.show();
  if (!QTest::qWaitForWindowExposed(&window, 10000)) return 3;
  if (minimumSize) {
    window.resize(window.minimumSize());
    waitUntil([&] { return window.size() == window.minimumSize(); });
  }
  QTest::qWait(100);
  std::printf("window %dx%d, minimum %dx%d\n", window.width(), window.height(), window.minimumWidth(),
              window.minimumHeight());
  QImage start;
  if (!saveChecked(&window, folder + QStringLiteral("/start.png"), &start, "the search page with its hot words")) return 4;
  if (const int code = checkManyHotWords(folder, window.findChild<QWidget*>(QStringLiteral("right_SearchWd"))->size()))
    return code;
  // The left bar's gradient runs from #009ffb to #6dbcef; below the page
  // buttons it is between the two.
  const QWidget* bar = window.findChild<QWidget*>(QStringLiteral("left_bg_wd"));
  const QPoint inBar = bar->mapTo(&window, QPoint(5, 520));
  const QColor barColour = at(start, inBar);
  check(barColour.blue() > 230 && barColour.red() < 115 && barColour.green() > 155 && barColour.green() < 190,
        "left bar is the blue gradient", barColour);

  // The whole window starts on the screen.
  const QRect room = screen->availableGeometry();
  report(room.contains(window.frameGeometry()), "the window's first size fits the screen",
         QStringLiteral("%1x%2+%3+%4 in %5x%6")
             .arg(window.frameGeometry().width())
             .arg(window.frameGeometry().height())
             .arg(window.frameGeometry().x())
             .arg(window.frameGeometry().y())
             .arg(room.width())
             .arg(room.height()));

  report(room.size().expandedTo(window.minimumSize()) == room.size(), "the window's minimum size fits the screen",
         QStringLiteral("%1x%2").arg(window.minimumWidth()).arg(window.minimumHeight()));
  for (const char* name : {"title_menu_btn", "title_min_btn", "title_max_btn", "title_close_btn"})
    checkOnScreen(window.findChild<QWidget*>(QString::fromLatin1(name)), &window, start, name);

  // Every text is in the program's one family.
  QString foreign;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    w->ensurePolished();
    if (w->font().family() != StoragePath::uiFontFamily() && foreign.isEmpty())
      foreign = w->objectName() + QStringLiteral(": ") + w->font().family();
  }
  report(foreign.isEmpty() && QFontInfo(window.font()).family() == StoragePath::uiFontFamily(),
         "every widget uses the installed interface family", foreign.isEmpty() ? StoragePath::uiFontFamily() : foreign);
  // The page buttons' labels keep a margin above the highlight's bottom edge.
  for (const char* name : {"left_searchBtn", "left_onlineBtn", "left_downloadingBtn", "left_downloadedBtn"}) {
    const QWidget* button = window.findChild<QWidget*>(QString::fromLatin1(name));
    const QRect bottomStrip(button->mapTo(&window, QPoint(20, button->height() - 7)), QSize(button->width() - 40, 5));
    const int s = spread(start, bottomStrip);
    report(s <= 24, name, QStringLiteral("label clear of the bottom edge, spread %1").arg(s));
  }

  // A fresh profile's first click in the search box opens no empty drop-down.
  auto* edit = window.findChild<QLineEdit*>(QStringLiteral("search_edit"));
  auto* dropDown = window.findChild<QListWidget*>(QStringLiteral("search_associate"));
  QTest::mouseClick(edit, Qt::LeftButton);
  fakeengine::answerAssociateHistory(fakeengine::lastOf(QStringLiteral("associateHistory")).id, "[]");
  QTest::qWait(100);
  QImage clicked;
  if (!save(&window, folder + QStringLiteral("/search_click.png"), &clicked)) return 4;
  const QRect under(dropDown->mapTo(&window, QPoint(0, 0)), dropDown->size());
  const QColor belowBox = at(clicked, under.topLeft() + QPoint(under.width() / 2, 60));
  report(!dropDown->isVisible(), "a fresh profile's first click opens no empty drop-down", belowBox.name());

  // Keywords: a list of hits and the batch bar.
  search(edit, QStringLiteral("loopback bay"), answers::hits(1, 3, QString()));
  QPushButton* batch = shownButton(window, "btachBtn", "batch bar");
  if (!batch) return 1;
  QImage results;
  if (!saveChecked(&window, folder + QStringLiteral("/results.png"), &results, "a list of search hits")) return 4;
  checkTextClearOfRightBorder(results, batch, &window, "\"Batch Download\" keeps clear of its border");
  QTest::mouseClick(batch, Qt::LeftButton);
  QTest::qWait(100);
  auto* batchDownload = window.findChild<QPushButton*>(QStringLiteral("downloadBtn"));
  QImage batchImage;
  if (!saveChecked(&window, folder + QStringLiteral("/batch.png"), &batchImage, "the hits with the batch bar")) return 4;
  if (batchDownload && batchDownload->isVisible())
    checkTextClearOfRightBorder(batchImage, batchDownload, &window, "the batch bar's download keeps clear of its border");
  else
    report(false, "the batch bar's download button is shown", QStringLiteral("hidden"));

  // A pasted link parsed into one medium with its qualities.
  search(edit, QStringLiteral("http://127.0.0.1:9/watch/1"),
         answers::parsed(answers::medium({answers::video("1080p"), answers::video("720p")},
                                         {answers::video("128k", "m4a")}, {})));
  QImage parsed;
  if (!saveChecked(&window, folder + QStringLiteral("/parsed.png"), &parsed, "a parsed medium with its quality rows")) return 4;
  auto* download = window.findChild<QPushButton*>(QStringLiteral("quality_download_btn"));
  if (!download || !download->isVisible()) {
    std::printf("FAIL no quality row shown\n");
    return 1;
  }
  // The Download button's border is orange (#EB8E25): the middle of its top edge.
  const QPoint topEdge = download->mapTo(&window, QPoint(download->width() / 2, 0));
  const QColor border = closestIn(parsed, QRect(topEdge - QPoint(2, 1), QSize(5, 3)), QColor(0xEB, 0x8E, 0x25));
  // A screen scaled by an odd fraction (1.04) spreads the one-pixel border
  // over two device pixels, each half orange, half white.
  const qreal ratio = parsed.devicePixelRatio() * 4;
  const bool blended = !qFuzzyCompare(ratio, qreal(qRound(ratio))) && border.red() > border.green() &&
                       border.green() > border.blue() + 40;
  check(near(border, 0xEB, 0x8E, 0x25, 40) || blended, "Download button border is orange", border);
  checkTextClearOfRightBorder(parsed, download, &window, "a quality row's Download keeps clear of its border");

  // A search the site refused (it wants a login the program cannot do):
  // the picture, the reason and Retry.
  search(edit, QStringLiteral("refused"), answers::json(QJsonObject{{"code", answers::code(QStringLiteral("100031"))}}));
  if (!shownButton(window, "result_retry_btn", "Retry under a refused search")) return 1;
  QImage refused;
  if (!saveChecked(&window, folder + QStringLiteral("/search_failed.png"), &refused, "a failed search with its reason")) return 4;

  // The other pages, as the left bar opens them.
  for (const auto& page : {std::make_pair("left_onlineBtn", "online"), std::make_pair("left_downloadingBtn", "downloading"),
                           std::make_pair("left_downloadedBtn", "downloaded"), std::make_pair("left_searchBtn", "search")}) {
    QTest::mouseClick(window.findChild<QPushButton*>(QString::fromLatin1(page.first)), Qt::LeftButton);
    QTest::qWait(150);
    QImage shot;
    if (!saveChecked(&window, folder + QStringLiteral("/page_%1.png").arg(QString::fromLatin1(page.second)), &shot, page.second)) return 4;
  }

  if (const int code = checkFloatingPanel(window, folder)) return code;

  VAboutWin about(&window);
  about.show();
  if (!QTest::qWaitForWindowExposed(&about, 10000)) return 3;
  QImage aboutImage;
  if (!saveChecked(&about, folder + QStringLiteral("/about.png"), &aboutImage, "the About window")) return 4;
  checkOnScreen(about.findChild<QWidget*>(QStringLiteral("closeBtn")), &about, aboutImage,
                "the About window's close button is on the screen");
  const QWidget* title = about.findChild<QWidget*>(QStringLiteral("titleWd"));
  const QColor titleColour = at(aboutImage, title->mapTo(&about, QPoint(title->width() / 2, 20)));
  check(near(titleColour, 0xF0, 0xF3, 0xF5, 6), "About title band is #F0F3F5", titleColour);
  const QWidget* detail = about.findChild<QWidget*>(QStringLiteral("detailWd"));
  int lowest = 0;
  for (const QWidget* child : detail->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    lowest = qMax(lowest, child->geometry().bottom() + 1);
  const int emptyBelow = detail->height() - lowest;
  report(emptyBelow <= 30, "the About window has no empty space below its details",
         QStringLiteral("%1 px empty").arg(emptyBelow));
  about.close();

  // A menu without a compositor: no black band around it.
  VMenu menu(&window);
  menu.addDataAction(QStringLiteral(":/fch/resource/img/email.png"), QStringLiteral("Support"), 12, &window,
                     SLOT(update()));
  menu.addDataAction(QStringLiteral(":/fch/resource/img/about.png"), QStringLiteral("About"), 14, &window,
                     SLOT(update()));
  menu.popup(window.mapToGlobal(QPoint(window.width() - 300, 60)));
  if (!QTest::qWaitForWindowExposed(&menu, 10000)) return 3;
  QTest::qWait(100);
  const QImage menuShot = screenShot(menu.geometry());
  save(menuShot, folder + QStringLiteral("/menu.png"));
  if (!vui::compositingActive()) {
    for (const QPoint& p : {QPoint(1, 1), QPoint(menu.width() - 2, menu.height() / 2), QPoint(menu.width() / 2, menu.height() - 2)}) {
      const QColor c = at(menuShot, p);
      check(c.red() + c.green() + c.blue() > 3 * 150, "a menu without a compositor has no black frame", c);
    }
  }
  menu.close();

  // A message box in the program's style: white, with a blue button.
  window.showMessage(QStringLiteral("The download engine could not be started."));
  auto* box = window.findChild<QMessageBox*>(QStringLiteral("main_message_box"));
  if (!box || !QTest::qWaitForWindowExposed(box, 10000)) {
    std::printf("FAIL no message box shown\n");
    return 1;
  }
  QTest::qWait(100);
  QImage boxImage;
  if (!saveChecked(box, folder + QStringLiteral("/message.png"), &boxImage, "a message box")) return 4;
  // Our frame, drawn also without a window manager: the title in its band
  // above the text, and a close button, as the screen shows them.
  const QWidget* boxTitle = box->findChild<QWidget*>(QStringLiteral("titleWd"));
  const auto* boxTitleText = box->findChild<QLabel*>(QStringLiteral("titleLab"));
  report(boxTitle && boxTitle->isVisible() && boxTitleText && boxTitleText->text() == box->windowTitle(),
         "a message box carries our title bar with its title", boxTitleText ? boxTitleText->text() : QString());
  if (boxTitle) {
    const QColor bandShown =
        shownAt(boxTitle, QRect(QPoint(4, boxTitle->height() / 2), QSize(1, 1)), QColor(0xF0, 0xF3, 0xF5));
    check(near(bandShown, 0xF0, 0xF3, 0xF5, 6), "a message box's title band is #F0F3F5 on the screen", bandShown);
    checkOnScreen(box->findChild<QWidget*>(QStringLiteral("closeBtn")), box, boxImage,
                  "a message box's close button is on the screen");
  }
  const QPoint bodyPoint = boxTitle ? QPoint(boxTitle->geometry().left() + 2, boxTitle->geometry().bottom() + 4)
                                    : QPoint(3, 3);
  const QColor boxBackground = at(boxImage, bodyPoint);
  check(near(boxBackground, 255, 255, 255, 4), "a message box is white", boxBackground);
  const QAbstractButton* ok = box->button(QMessageBox::Ok);
  const QColor okColour = ok ? at(boxImage, ok->mapTo(box, QPoint(4, ok->height() / 2))) : QColor();
  check(ok && near(okColour, 0x00, 0x9f, 0xfb, 12), "a message box's button is the program's blue", okColour);
  report(ok && ok->iconSize().isEmpty(), "a message box's button shows no stock icon over its text",
         ok ? QStringLiteral("%1x%2").arg(ok->iconSize().width()).arg(ok->iconSize().height()) : QString());
  box->close();

  if (const int code = checkLibraryPages(folder)) return code;
  // The window's Downloaded page now holds the finished row.
  QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("left_downloadedBtn")), Qt::LeftButton);
  QTest::qWait(150);
  QImage downloadedRow;
  if (!saveChecked(&window, folder + QStringLiteral("/page_downloaded_row.png"), &downloadedRow, "downloaded with a row")) return 4;
  if (const int code = checkSiteTiles(folder)) return code;
  if (const int code = checkRoundDownloadButton(folder)) return code;

  // Resizing from an edge: the window manager's when it offers one, our own
  // otherwise. Last, as the window manager then holds the pointer.
  auto* resizer = window.findChild<vui::EdgeResizer*>();
  window.activateWindow();
  const QPoint edgeInWindow(window.width() - 2, window.height() / 2);
  QWidget* atEdge = window.childAt(edgeInWindow);
  QWidget* target = atEdge ? atEdge : &window;
  const QPoint local = target->mapFrom(&window, edgeInWindow);
  const int before = window.width();
  QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, local);
  if (windowManager) {
    report(resizer && resizer->lastPressWentToSystem(), "an edge press is handed to the window manager",
           resizer ? QString() : QStringLiteral("no resizer"));
  } else {
    // Near its minimum size (also one that fills a small screen) the window
    // can only grow.
    const QPoint drag(window.width() - 120 >= window.minimumWidth() ? -120 : 120, 0);
    QMouseEvent move(QEvent::MouseMove, local + drag, target->mapToGlobal(local + drag), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, local + drag);
    waitUntil([&] { return window.width() != before; }, 3000);
    report(window.width() == before + drag.x(), "dragging the right edge resizes the window",
           QStringLiteral("%1 -> %2").arg(before).arg(window.width()));
  }
  window.hide();

  VImageTool::instance()->stop();
  VImageTool::instance()->wait(3000);
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
