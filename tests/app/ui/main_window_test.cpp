// The main window, its left bar, title bar and About window.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "app_test_kit.h"
#include "core/app_config.h"
#include "core/build_settings.h"
#include "core/storage_path.h"
#include "core/cookies_manage.h"
#include "core/data_manage.h"
#include "ui/main_window.h"
#include "ui/vabout_win.h"
#include "ui/vball_wd.h"
#include "ui/vdialogs.h"
#include "ui/vleft_bar_wd.h"
#include "ui/vlogin_notice.h"
#include "ui/vmenu.h"
#include <QTimer>
#include <QUrlQuery>
#include "ui/vtitle_wd.h"
#include "ui/vui_frame.h"
#include "ui/vweb_login_window.h"

namespace {

// Opening links is captured, never launched.
class LinkCatcher : public QObject {
  Q_OBJECT

 public:
  // A URL handler is registered for the whole process and finds its slot by name, so "open" has to
  // stay a slot of a Q_OBJECT class with exactly that name. From here on QDesktopServices::openUrl
  // calls it for these three schemes instead of starting a browser or mail program.
  LinkCatcher() {
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), this, "open");
  }
  // The registrations are global, so they are taken back here and no scheme stays bound to a
  // catcher that is gone. The list has to match the schemes set in the constructor.
  ~LinkCatcher() override {
    for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
  // Links in the order they were opened. A test that runs several cases with one catcher clears it
  // before each case.
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.append(url); }
};

// Searches the whole tree below root by object name and type. A miss is recorded as a non-fatal
// failure and null is returned, so a caller that dereferences the result at once still crashes,
// with the missing name already reported.
template <typename T = QWidget>
T* child(QObject* root, const char* name) {
  T* found = root->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

}  // namespace

// Narrower or lower than 1024 x 600, result rows push their Download
// buttons out of the window and the hot words under the left bar; on a
// smaller screen (the offscreen one is 800 x 600) the screen sets the least
// size, or the title bar's buttons would lie off it.
TEST(MainWindowForm, CannotBeMadeSmallerThanItsPagesNeedNorStartLargerThanTheScreen) {
  MainWindow window;
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  // boundedTo takes the smaller value of each dimension: an 800 x 600 screen gives 800 x 600, a
  // 1920 x 1080 one leaves 1024 x 600.
  const QSize least = QSize(1024, 600).boundedTo(room.size());
  EXPECT_EQ(window.minimumSize(), least);
  EXPECT_TRUE(room.contains(window.frameGeometry())) << window.width() << "x" << window.height();
  // A request below the minimum is clamped by Qt, so the window ends at exactly the least size,
  // not at 400 x 300.
  window.resize(400, 300);
  EXPECT_EQ(window.size(), least);
}

TEST(MainWindowForm, WidgetsCarryTheirObjectNamesAndSizes) {
  MainWindow window;
  EXPECT_EQ(window.objectName(), QStringLiteral("MainWindowClass"));
  // The form's 1250 x 800 where the screen has room for it, never more than
  // the screen's free area (down to what the layout needs).
  const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size();
  // On a free area of 1920 x 1080 this is 1250 x 800, on 800 x 600 it is 800 x 600. expandedTo
  // comes last, so the minimum size wins over the screen.
  EXPECT_EQ(window.size(), QSize(1250, 800).boundedTo(room).expandedTo(window.minimumSize()));
  for (const char* name : {"main_center_wd", "main_bg_frame", "bottom_wd", "right_wd", "right_SearchWd",
                           "right_onlineWd", "right_downloadingWd", "right_downloadedWd", "right_convetorWd",
                           "left_bg_wd", "left_logo", "left_appname", "left_searchBtn", "left_onlineBtn",
                           "left_downloadingBtn", "left_downloadedBtn", "left_count_wd", "aboutusBtn",
                           "title_menu_btn", "title_min_btn", "title_max_btn", "title_restore_btn",
                           "title_close_btn", "search_edit", "search_associate", "search_hotword_wd",
                           "search_result_wd", "batchOpWd", "result_list"})
    child(&window, name);
  EXPECT_EQ(child(&window, "left_wd")->width(), 180);
  EXPECT_EQ(child(&window, "title_wd")->height(), 90);
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(child<QLabel>(&window, "left_appname")->text(), AppConfig::instance()->appname);
  // isHidden, not isVisible: the window is never shown in this test, so isVisible would be false
  // for each child and prove nothing.
  EXPECT_TRUE(child(&window, "aboutWd")->isHidden());  // no about-us link configured
}

TEST(MainWindowForm, PageButtonsAndModelRequestsSwitchPages) {
  MainWindow window;
  window.show();
  const char* pages[] = {"right_SearchWd", "right_onlineWd", "right_downloadingWd", "right_downloadedWd",
                         "right_convetorWd"};
  // Joins the names of all pages on show, so two pages visible at once give "a,b" and fail the
  // comparison just as a wrong page does. It works only on a shown window, as isVisible also
  // depends on the parents.
  auto visiblePage = [&]() -> QString {
    QStringList shown;
    for (const char* page : pages)
      if (child(&window, page)->isVisible()) shown << QString::fromLatin1(page);
    return shown.join(',');
  };
  EXPECT_EQ(visiblePage(), QStringLiteral("right_SearchWd"));
  // The order matters: the window starts on the search page and each row leads to a page other
  // than the one before, so each click has to cause a real switch. The last row returns to search,
  // which makes the request for the online page below a change too.
  const struct {
    const char* button;
    const char* page;
  } clicks[] = {{"left_onlineBtn", "right_onlineWd"},
                {"left_downloadedIcon", "right_downloadedWd"},
                {"left_downloadingBtn", "right_downloadingWd"},
                {"left_search_Icon", "right_SearchWd"}};
  for (const auto& c : clicks) {
    QTest::mouseClick(child<QPushButton>(&window, c.button), Qt::LeftButton);
    EXPECT_EQ(visiblePage(), QString::fromLatin1(c.page)) << c.button;
  }
  // Created after the clicks, so it counts only the switches asked for through DataManage: one for
  // the first request, none for the repeated one.
  QSignalSpy switched(window.leftBar(), &VLeftBarWd::sSwitchToPage);
  emit DataManage::instance()->sSwitchMainwindowPage(OnlinePage);
  EXPECT_EQ(visiblePage(), QStringLiteral("right_onlineWd"));
  EXPECT_TRUE(child<QPushButton>(&window, "left_onlineBtn")->isChecked());
  emit DataManage::instance()->sSwitchMainwindowPage(OnlinePage);  // already there: nothing again
  EXPECT_EQ(switched.count(), 1);

  // An emptied downloading page gives way to the downloaded page, only while shown.
  QTest::mouseClick(child<QPushButton>(&window, "left_downloadingBtn"), Qt::LeftButton);
  // The downloading page is open at this point. A count of 3 brings up the badge and keeps the
  // page; the drop to 0 hides the badge and moves on to the downloaded page.
  emit DataManage::instance()->sDownloadintCountUpdated(3);
  EXPECT_TRUE(child(&window, "left_count_wd")->isVisible());
  emit DataManage::instance()->sDownloadintCountUpdated(0);
  EXPECT_EQ(visiblePage(), QStringLiteral("right_downloadedWd"));
  EXPECT_FALSE(child(&window, "left_count_wd")->isVisible());
}

TEST(MainWindowForm, ShadowBandFollowsTheCompositorAndTheWindowState) {
  const struct {
    int compositing;
    int normal;
  } cases[] = {{1, 10}, {0, 0}};
  for (const auto& c : cases) {
    // Set before the window is built, because the margins and the translucency are checked
    // straight after construction.
    vui::setCompositingOverride(c.compositing);
    MainWindow window;
    auto* layout = child(&window, "main_center_wd")->layout();
    EXPECT_EQ(layout->contentsMargins(), QMargins(c.normal, c.normal, c.normal, c.normal));
    EXPECT_EQ(window.testAttribute(Qt::WA_TranslucentBackground), c.compositing == 1);
    window.updateMargins(false);  // maximised
    EXPECT_EQ(layout->contentsMargins(), QMargins());
    window.updateMargins(true);
    EXPECT_EQ(layout->contentsMargins().left(), c.normal);
    // The title bar's own buttons reach the window's band the same way.
    child<QPushButton>(&window, "title_max_btn")->click();
    EXPECT_EQ(layout->contentsMargins(), QMargins());
    child<QPushButton>(&window, "title_restore_btn")->click();
    EXPECT_EQ(layout->contentsMargins().left(), c.normal);
  }
  // The override outlives the window, so neither forced value, 0 or 1, may be left in place for a
  // later test.
  vui::setCompositingOverride(-1);
}

TEST(MainWindowForm, BallFliesToTheDownloadingButtonAndHides) {
  MainWindow window;
  window.show();
  // The signal carries a screen position, while the flight is set in window coordinates. The point
  // is mapped to global here and has to come back as 600, 400 in the start rectangle.
  const QPoint from = window.mapToGlobal(QPoint(600, 400));
  emit DataManage::instance()->sShowBallAnimation(from);
  VBallWd* ball = window.ball();
  ASSERT_TRUE(ball->isVisible());
  QPropertyAnimation* flight = ball->flight();
  EXPECT_EQ(flight->duration(), 1800);
  EXPECT_EQ(flight->startValue().toRect(), QRect(600, 400, 15, 15));
  // downloadingButtonPos is global as well, so it is mapped back before the comparison. The ball
  // shrinks on its way, from 15 x 15 to 10 x 10.
  const QPoint target = window.mapFromGlobal(window.leftBar()->downloadingButtonPos());
  EXPECT_EQ(flight->endValue().toRect(), QRect(target, QSize(10, 10)));
  EXPECT_EQ(flight->easingCurve().type(), QEasingCurve::OutInSine);
  // The flight takes 1.8 s; the 5 s are only an upper bound, and the wait ends as soon as the ball
  // is hidden.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ball->isVisible(); }, 5000));
}

TEST(TitleBar, CloseButtonEndsTheProgramThroughAboutToQuit) {
  MainWindow window;
  window.show();
  QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
  // A zero timer fires only once an event loop runs, so the click lands inside exec() below, where
  // quitting has an effect. The captured window stays valid because exec() blocks until then.
  QTimer::singleShot(0, [&] { QTest::mouseClick(child<QPushButton>(&window, "title_close_btn"), Qt::LeftButton); });
  QTimer::singleShot(5000, [] { QCoreApplication::exit(2); });  // a bound, should the button do nothing
  // The exit code tells the two ways out apart: 0 when the button ended the loop, 2 when the time
  // limit did.
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(quitting.count(), 1);
}

TEST(TitleBar, MaximiseAndRestoreSwapTheirButtonsAndTheShadowBand) {
  vui::setCompositingOverride(1);
  MainWindow window;
  window.show();
  auto* max = child<QPushButton>(&window, "title_max_btn");
  auto* restore = child<QPushButton>(&window, "title_restore_btn");
  auto* layout = child(&window, "main_center_wd")->layout();
  ASSERT_TRUE(QTest::qWaitFor([&] { return max->isVisible() && !restore->isVisible(); }, 2000));
  QTest::mouseClick(max, Qt::LeftButton);
  // The band has to change within the click itself and is checked without a wait. The two buttons
  // may follow later with the window's state, so they get up to 2 s.
  EXPECT_EQ(layout->contentsMargins(), QMargins());
  EXPECT_TRUE(QTest::qWaitFor([&] { return restore->isVisible() && !max->isVisible(); }, 2000));
  QTest::mouseClick(restore, Qt::LeftButton);
  EXPECT_EQ(layout->contentsMargins().left(), 10);
  EXPECT_TRUE(QTest::qWaitFor([&] { return max->isVisible() && !restore->isVisible(); }, 2000));
  // A double click on the bar toggles the same way.
  QTest::mouseDClick(child(&window, "title_wd"), Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isMaximized() && restore->isVisible(); }, 2000));
  vui::setCompositingOverride(-1);
}

TEST(TitleBar, SupportMailCarriesTheWholePlainTextBody) {
  LinkCatcher links;
  MainWindow window;
  auto* title = child<VTitleWd>(&window, "title_wd");
  const AppConfig* config = AppConfig::instance().data();
  QAction* support = nullptr;
  // Found by its text, so the order of the menu doesn't matter. Without a match the pointer stays
  // null and the assertion below ends the test before trigger().
  for (QAction* action : title->ensureOptionMenu()->actions())
    if (action->text() == QStringLiteral("Support")) support = action;
  ASSERT_NE(support, nullptr);
  support->trigger();
  // Fatal, because first() on an empty list is not allowed.
  ASSERT_EQ(links.opened.size(), 1);
  const QUrl mail = links.opened.first();
  EXPECT_EQ(mail.scheme(), QStringLiteral("mailto"));
  EXPECT_EQ(mail.path(), config->email);
  // An unescaped '#' ends the query of a URL: of a body "a#b" only "a" would remain, and "b" would
  // become the fragment.
  EXPECT_FALSE(mail.hasFragment()) << "nothing of the body is cut off as a fragment";
  const QUrlQuery query(mail);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("Please, help me"));
  const QString body = query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded);
  EXPECT_TRUE(body.startsWith(QStringLiteral("Hi,\n"))) << body.toStdString();
  EXPECT_TRUE(body.contains(QStringLiteral("Client Name: ") + config->appname + '\n'));
  EXPECT_TRUE(body.contains(QStringLiteral("Client Version: ") + config->version + '\n'));
  EXPECT_TRUE(body.contains(QStringLiteral("Release Date: ") + config->pubdate + '\n'));
  EXPECT_FALSE(body.contains('<')) << "plain text, no markup";
}

TEST(TitleBar, AboutWindowShowsTheConfigurationAndOnlyAWebAboutLink) {
  LinkCatcher links;
  // The shared configuration, changed in place for each case. The link is cleared at the end
  // because another test expects the about-us widget to be hidden when no link is configured.
  AppConfig* config = AppConfig::instance().data();
  // Only the last row yields a link, and it gains a closing slash on the way: "/us" becomes
  // "/us/". The fourth has the web scheme but holds a quote and a tag, which would end the href
  // attribute if they were put into the label's rich text as they are.
  const struct {
    const char* about;
    const char* href;  // empty: no link shown
  } cases[] = {{"", ""},
               {"javascript:alert(1)", ""},
               {"file:///etc/passwd", ""},
               {"https://fetchora.example/us\"><b>x</b>", ""},
               {"https://fetchora.example/us", "https://fetchora.example/us/"}};
  for (const auto& c : cases) {
    config->aboutUsUrl = QString::fromLatin1(c.about);
    links.opened.clear();
    int shown = 0;
    // The hook receives the dialog while the menu action runs, so the labels have to be checked in
    // here; nothing is left to inspect after trigger(). The counter proves that the hook ran, as
    // otherwise none of these checks would happen.
    VDialogs::setModalHook([&](QDialog* dialog) {
      ++shown;
      EXPECT_EQ(dialog->objectName(), QStringLiteral("VAboutWin"));
      EXPECT_EQ(dialog->size(), QSize(536, 152));
      EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("appLabel"))->text(), config->appname);
      EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("versionLabel"))->text(), config->version);
      auto* about = dialog->findChild<QLabel*>(QStringLiteral("aboutusLab"));
      EXPECT_EQ(about->text().isEmpty(), QString::fromLatin1(c.href).isEmpty()) << c.about;
      if (!about->text().isEmpty()) {
        EXPECT_TRUE(about->text().contains(QStringLiteral("href=\"") + QString::fromLatin1(c.href) + '"'))
            << about->text().toStdString();
        // Emitted by hand in place of a click on the link; the catcher then has to hold exactly
        // one URL.
        emit about->linkActivated(QString::fromLatin1(c.href));
      }
      return 0;
    });
    VTitleWd title;
    // Taken by position: the About entry has to stay second in the menu, or the hook meets another
    // dialog or none.
    title.ensureOptionMenu()->actions().at(1)->trigger();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(links.opened.size(), QString::fromLatin1(c.href).isEmpty() ? 0 : 1);
  }
  // The hook refers to locals of the loop, which are gone by now, so it must not be called again.
  VDialogs::setModalHook(nullptr);
  config->aboutUsUrl.clear();
}

// The messages the main window put up at start, once they are shown.
QStringList startMessages(MainWindow& window, int atLeast) {
  QStringList texts;
  // The result of the wait is dropped on purpose: on a timeout the caller's own check of the list
  // size fails and prints the texts that did come.
  static_cast<void>(QTest::qWaitFor([&] {
    texts.clear();
    for (QMessageBox* box : window.findChildren<QMessageBox*>(QStringLiteral("main_message_box")))
      texts << box->text();
    return texts.size() >= atLeast;
  }, 5000));
  QCoreApplication::processEvents();  // a message that would come twice has come by now
  // Collected afresh, since the list from the wait was filled before the pending events ran and
  // would miss a late duplicate.
  texts.clear();
  for (QMessageBox* box : window.findChildren<QMessageBox*>(QStringLiteral("main_message_box"))) texts << box->text();
  return texts;
}

// Ends in a slash so that file names can be appended directly; dataRoot() is joined without a
// separator too.
QString libraryFolder() { return StoragePath::dataRoot() + QStringLiteral(".029m3gex2gxd2rt/"); }

TEST(StartUp, AnUnreadableConfigurationIsToldOnceAndTheLibraryKeepsItsName) {
  QTemporaryDir dir;
  // The directory is new and empty, so the path names no existing file and the load has nothing to
  // read. It runs before the window is built, as the message is put up at start.
  AppConfig::instance()->loadFrom(dir.filePath(QStringLiteral("config")), buildsettings::configKey());
  MainWindow window;
  window.show();
  const QStringList shown = startMessages(window, 1);
  ASSERT_EQ(shown.size(), 1) << shown.join('|').toStdString();
  EXPECT_TRUE(shown[0].contains(QStringLiteral("configuration"))) << shown[0].toStdString();
  // The user's library, not a fresh hidden one named after nothing.
  EXPECT_TRUE(QFile::exists(libraryFolder() + QStringLiteral("Fetchora.vdb")));
  EXPECT_FALSE(QFile::exists(libraryFolder() + QStringLiteral(".vdb")));
}

TEST(StartUp, ADamagedLibraryIsNamedAtStart) {
  const QString library = libraryFolder() + QStringLiteral("Fetchora.vdb");
  // QFile::open creates no directories, so the folder has to exist first; mkpath also succeeds
  // when it is already there.
  QDir().mkpath(libraryFolder());
  // The library opens once per process: the locked case is the next test.
  {
    QFile file(library);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Filler that is no valid library. The inner scope closes the file, so the bytes are on disk
    // before the window is built.
    file.write(QByteArray(4096, 'g'));
  }
  MainWindow window;
  window.show();
  const QStringList shown = startMessages(window, 1);
  ASSERT_EQ(shown.size(), 1) << shown.join('|').toStdString();
  EXPECT_TRUE(shown[0].contains(QStringLiteral("damaged"))) << shown[0].toStdString();
}

TEST(StartUp, ALibraryHeldByAnotherProgramIsNamedAndUsedOnceFree) {
  const QString library = libraryFolder() + QStringLiteral("Fetchora.vdb");
  QDir().mkpath(libraryFolder());
  {
    apptest::LibraryHolder maker(library);  // a valid file for the holder to lock
  }
  // Has to hold the lock before the window is built and until the message has been read; released
  // earlier, there would be nothing to report.
  apptest::LibraryHolder holder(library);
  ASSERT_TRUE(holder.holds());
  MainWindow window;
  window.show();
  const QStringList shown = startMessages(window, 1);
  ASSERT_EQ(shown.size(), 1) << shown.join('|').toStdString();
  EXPECT_TRUE(shown[0].contains(QStringLiteral("in use by another program"))) << shown[0].toStdString();
  holder.release();
  // Downloads are not refused for the rest of the run.
  const LibraryItemPtr item = DataManage::instance()->addDownload(
      MEDIA_VIDEO, QDir::tempPath() + QStringLiteral("/x.mp4"), QStringLiteral("x"), QStringLiteral("{}"),
      QStringLiteral("mp4"), QStringLiteral("00:10"), QStringLiteral("720p"), QStringLiteral("https://s.example/w"),
      QStringLiteral("https://cdn.example/v"), QString(), QString());
  // An id above 0 is taken as the sign that the item was stored, after a start at which the
  // library was locked.
  EXPECT_GT(item->fileId, 0);
}

#include "main_window_test.moc"

// Each control Tab can reach on every page draws differently while it has
// the focus, so a keyboard user sees where Enter or Space will act.
TEST(MainWindowForm, EveryControlTabReachesShowsItsFocus) {
  MainWindow window;
  window.show();
  window.activateWindow();
  // A widget has the keyboard focus only in the active window; without this hasFocus() below could
  // stay false for each control.
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // A place to park the focus, so that each control is first grabbed without it. One pixel in the
  // corner keeps it out of the way, and the loop skips it.
  auto* elsewhere = new QPushButton(&window);
  elsewhere->setGeometry(0, 0, 1, 1);
  elsewhere->show();
  int checked = 0;
  for (const char* page : {"left_searchBtn", "left_onlineBtn", "left_downloadingBtn", "left_downloadedBtn"}) {
    QTest::mouseClick(child(&window, page), Qt::LeftButton);
    for (QWidget* control : window.findChildren<QWidget*>()) {
      if (control == elsewhere || !control->isVisible() || control->size().isEmpty()) continue;
      // Controls reached by click only lack the TabFocus bit. One with a focus proxy hands the
      // focus on, so its own look need not change.
      if (!(control->focusPolicy() & Qt::TabFocus) || control->focusProxy()) continue;
      SCOPED_TRACE(QStringLiteral("%1 %2 on %3")
                       .arg(QString::fromLatin1(control->metaObject()->className()), control->objectName(),
                            QString::fromLatin1(page))
                       .toStdString());
      elsewhere->setFocus();
      const QImage unfocused = control->grab().toImage();
      // The Tab reason matters, as a widget or style may draw keyboard focus differently from
      // focus gained in another way.
      control->setFocus(Qt::TabFocusReason);
      if (!control->hasFocus()) continue;
      ++checked;
      EXPECT_TRUE(control->grab().toImage() != unfocused);
    }
  }
  // Guards against an empty pass: had each control been skipped, for instance because the window
  // never became active, the loop would have compared nothing.
  EXPECT_GT(checked, 0);
}
