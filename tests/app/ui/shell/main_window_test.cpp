// The main window, its left bar, title bar and About window.
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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
#include "core/cookies_manage.h"
#include "core/data_manage.h"
#include "core/database.h"
#include "core/storage_path.h"
#include "ui/dialogs/vabout_win.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/dialogs/vmenu.h"
#include "ui/library/vdownloaded_wd.h"
#include "ui/library/vlibrary_list.h"
#include "ui/shell/main_window.h"
#include "ui/shell/vball_wd.h"
#include "ui/shell/vleft_bar_wd.h"
#include "ui/shell/vsingle_instance.h"
#include "ui/vlogin_notice.h"
#include <QTimer>
#include <QUrlQuery>
#include "ui/browser/vweb_login_window.h"
#include "ui/dialogs/vui_frame.h"
#include "ui/shell/vtitle_wd.h"

namespace {

// Opening links is captured, never launched.
class LinkCatcher : public QObject {
  Q_OBJECT

 public:
  // Desktop services find the handler by the method name "open", so `open` must stay a slot of a
  // Q_OBJECT class; that is why the moc file is included further down. The handlers hold for the
  // whole process, not for one window, so a catcher has to exist before the action that opens a
  // link is triggered.
  LinkCatcher() {
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), this, "open");
  }
  // Takes off the same three schemes the constructor registered, so that no test after this one
  // has its links caught here. A scheme added to one list must be added to the other.
  ~LinkCatcher() override {
    for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
  // In the order they were asked for. A test that runs several cases on one catcher clears this
  // between them, so that the count belongs to one case.
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.append(url); }
};

// Searches the whole tree under `root` by object name and by type, so a widget of the right name
// but another class is not found. A miss is recorded as a failure but does not stop the test, and
// the null pointer is returned: callers that go on to use the result count on the name being
// there.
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
  // The smaller of the two in each direction: on an 800 x 600 screen the least size is 800 x 600,
  // on a 1920 x 1080 one it is 1024 x 600.
  const QSize least = QSize(1024, 600).boundedTo(room.size());
  EXPECT_EQ(window.minimumSize(), least);
  EXPECT_TRUE(room.contains(window.frameGeometry())) << window.width() << "x" << window.height();
  // Below the least size both ways, so the window has to stop at `least`.
  window.resize(400, 300);
  EXPECT_EQ(window.size(), least);
}

TEST(MainWindowForm, WidgetsCarryTheirObjectNamesAndSizes) {
  MainWindow window;
  EXPECT_EQ(window.objectName(), QStringLiteral("MainWindowClass"));
  // The form's 1250 x 800 where the screen has room for it, never more than
  // the screen's free area (down to what the layout needs).
  const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size();
  // On an 800 x 600 screen the form's size is cut to 800 x 600 and the least size adds nothing; on
  // a 1920 x 1080 one the full 1250 x 800 stays.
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
  // The window is not shown in this test, so isVisible() would be false for each widget in it;
  // isHidden() tells whether this one was hidden on its own account.
  EXPECT_TRUE(child(&window, "aboutWd")->isHidden());  // no about-us link configured
}

TEST(MainWindowForm, PageButtonsAndModelRequestsSwitchPages) {
  MainWindow window;
  // A page counts as visible only when the window around it is shown too, so the checks below need
  // this.
  window.show();
  const char* pages[] = {"right_SearchWd", "right_onlineWd", "right_downloadingWd", "right_downloadedWd",
                         "right_convetorWd"};
  // Joins the names of all pages that show. Two pages at once give "a,b" and none gives an empty
  // string, so comparing with a single name also proves that the others are hidden.
  auto visiblePage = [&]() -> QString {
    QStringList shown;
    for (const char* page : pages)
      if (child(&window, page)->isVisible()) shown << QString::fromLatin1(page);
    return shown.join(',');
  };
  EXPECT_EQ(visiblePage(), QStringLiteral("right_SearchWd"));
  // Both the text buttons and the icons beside them are pressed. The last row goes back to the
  // search page, so the request for the online page further down is a real change.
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
  // Made after the clicks above, so it counts only what the two model requests cause: one switch
  // for the first, none for the second.
  QSignalSpy switched(window.leftBar(), &VLeftBarWd::sSwitchToPage);
  emit DataManage::instance()->sSwitchMainwindowPage(OnlinePage);
  EXPECT_EQ(visiblePage(), QStringLiteral("right_onlineWd"));
  EXPECT_TRUE(child<QPushButton>(&window, "left_onlineBtn")->isChecked());
  emit DataManage::instance()->sSwitchMainwindowPage(OnlinePage);  // already there: nothing again
  EXPECT_EQ(switched.count(), 1);

  // An emptied downloading page gives way to the downloaded page, only while shown.
  QTest::mouseClick(child<QPushButton>(&window, "left_downloadingBtn"), Qt::LeftButton);
  // The count alone shows the badge and leaves the page as it is; the fall to 0 then hides the
  // badge and changes the page. The click above matters, since the change is made only from the
  // downloading page.
  emit DataManage::instance()->sDownloadintCountUpdated(3);
  EXPECT_TRUE(child(&window, "left_count_wd")->isVisible());
  emit DataManage::instance()->sDownloadintCountUpdated(0);
  EXPECT_EQ(visiblePage(), QStringLiteral("right_downloadedWd"));
  EXPECT_FALSE(child(&window, "left_count_wd")->isVisible());
}

TEST(MainWindowForm, ShadowBandFollowsTheCompositorAndTheWindowState) {
  // With compositing the band is 10 pixels on each side and the window is translucent; without it
  // there is no band and the window is opaque.
  const struct {
    int compositing;
    int normal;
  } cases[] = {{1, 10}, {0, 0}};
  for (const auto& c : cases) {
    // Set before the window is built, because the first two checks look at what the window chose
    // while it was being constructed.
    vui::setCompositingOverride(c.compositing);
    MainWindow window;
    auto* layout = child(&window, "main_center_wd")->layout();
    EXPECT_EQ(layout->contentsMargins(), QMargins(c.normal, c.normal, c.normal, c.normal));
    EXPECT_EQ(window.testAttribute(Qt::WA_TranslucentBackground), c.compositing == 1);
    // The band goes to zero when maximised whatever the compositor does, and comes back to the
    // case's own width, 10 or 0, with `true`.
    window.updateMargins(false);  // maximised
    EXPECT_EQ(layout->contentsMargins(), QMargins());
    window.updateMargins(true);
    EXPECT_EQ(layout->contentsMargins().left(), c.normal);
    // The title bar's own buttons reach the window's band the same way.
    child<QPushButton>(&window, "title_max_btn")->click();
    // Read straight after the click with no events run in between, so the margins have to change
    // within the click itself.
    EXPECT_EQ(layout->contentsMargins(), QMargins());
    child<QPushButton>(&window, "title_restore_btn")->click();
    EXPECT_EQ(layout->contentsMargins().left(), c.normal);
  }
  // The override is not tied to a window and would reach the tests that follow, so it is put back
  // after the last case.
  vui::setCompositingOverride(-1);
}

TEST(MainWindowForm, BallFliesToTheDownloadingButtonAndHides) {
  MainWindow window;
  window.show();
  // The signal carries a point of the screen while the ball moves in the window's own coordinates.
  // Mapping (600, 400) out here and expecting (600, 400) back in the start value checks that
  // conversion.
  const QPoint from = window.mapToGlobal(QPoint(600, 400));
  emit DataManage::instance()->sShowBallAnimation(from);
  VBallWd* ball = window.ball();
  ASSERT_TRUE(ball->isVisible());
  QPropertyAnimation* flight = ball->flight();
  EXPECT_EQ(flight->duration(), 1800);
  EXPECT_EQ(flight->startValue().toRect(), QRect(600, 400, 15, 15));
  // The button reports its place on the screen, so it is mapped into the window before it is
  // compared. The ball shrinks on its way from 15 x 15 to 10 x 10.
  const QPoint target = window.mapFromGlobal(window.leftBar()->downloadingButtonPos());
  EXPECT_EQ(flight->endValue().toRect(), QRect(target, QSize(10, 10)));
  EXPECT_EQ(flight->easingCurve().type(), QEasingCurve::OutInSine);
  // The flight lasts 1800 ms, so the 5 seconds are only an upper bound; the wait ends as soon as
  // the ball hides.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ball->isVisible(); }, 5000));
}

TEST(TitleBar, CloseButtonEndsTheProgramThroughAboutToQuit) {
  MainWindow window;
  window.show();
  QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
  // Queued, so that the click comes when the event loop of exec() is already running: a quit asked
  // before that would not end it.
  QTimer::singleShot(0, [&] { QTest::mouseClick(child<QPushButton>(&window, "title_close_btn"), Qt::LeftButton); });
  // The code 2 tells this way out from a proper quit: exec() then returns 2 and the check for 0
  // fails, instead of the test hanging.
  QTimer::singleShot(5000, [] { QCoreApplication::exit(2); });  // a bound, should the button do nothing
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
  // The starting state is waited for first, so that the swaps checked below are those the clicks
  // caused.
  ASSERT_TRUE(QTest::qWaitFor([&] { return max->isVisible() && !restore->isVisible(); }, 2000));
  QTest::mouseClick(max, Qt::LeftButton);
  // The band is checked at once but the buttons are waited for: the margins change within the
  // click, while the buttons may follow the window's state a little later.
  EXPECT_EQ(layout->contentsMargins(), QMargins());
  EXPECT_TRUE(QTest::qWaitFor([&] { return restore->isVisible() && !max->isVisible(); }, 2000));
  QTest::mouseClick(restore, Qt::LeftButton);
  EXPECT_EQ(layout->contentsMargins().left(), 10);
  EXPECT_TRUE(QTest::qWaitFor([&] { return max->isVisible() && !restore->isVisible(); }, 2000));
  // A double click on the bar toggles the same way.
  QTest::mouseDClick(child(&window, "title_wd"), Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
  // Asks for both in one wait, since the window's state and the button need not change at the same
  // moment.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isMaximized() && restore->isVisible(); }, 2000));
  vui::setCompositingOverride(-1);
}

TEST(TitleBar, SupportMailCarriesTheWholePlainTextBody) {
  // Has to be there before the action is triggered, or the mail link would go to the desktop's
  // mail program.
  LinkCatcher links;
  MainWindow window;
  auto* title = child<VTitleWd>(&window, "title_wd");
  // A plain pointer does not keep the configuration alive; this relies on the shared instance
  // being held elsewhere for the whole test.
  const AppConfig* config = AppConfig::instance().data();
  // Looked up by its text, so the order of the menu does not matter. It stays null when no entry
  // matches, and the assertion then stops the test before it is used.
  QAction* support = nullptr;
  for (QAction* action : title->ensureOptionMenu()->actions())
    if (action->text() == QStringLiteral("Support")) support = action;
  ASSERT_NE(support, nullptr);
  support->trigger();
  ASSERT_EQ(links.opened.size(), 1);
  const QUrl mail = links.opened.first();
  EXPECT_EQ(mail.scheme(), QStringLiteral("mailto"));
  EXPECT_EQ(mail.path(), config->email);
  // A '#' left unescaped in the body would end the query there and turn the rest into a fragment.
  EXPECT_FALSE(mail.hasFragment()) << "nothing of the body is cut off as a fragment";
  const QUrlQuery query(mail);
  // Fully decoded, so that escapes such as %0A are line breaks again and the text can be compared
  // as the reader of the mail sees it.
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
  AppConfig* config = AppConfig::instance().data();
  // Only the last row may give a link, and its address gains a closing slash: "/us" becomes
  // "/us/". The others are no address at all, two schemes that are not web ones, and a web address
  // that carries a quote and markup, which would break out of the href attribute.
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
    // Counts the dialogs the hook saw. The checks on the window sit inside the hook, so without
    // this count a window that never opened would pass them all.
    int shown = 0;
    VDialogs::setModalHook([&](QDialog* dialog) {
      ++shown;
      EXPECT_EQ(dialog->objectName(), QStringLiteral("VAboutWin"));
      EXPECT_EQ(dialog->size(), QSize(536, 152));
      EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("appLabel"))->text(), config->appname);
      EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("versionLabel"))->text(), config->version);
      auto* about = dialog->findChild<QLabel*>(QStringLiteral("aboutusLab"));
      // The label must be empty exactly when the case expects no link, so this fails both for a
      // link too many and for one that is missing.
      EXPECT_EQ(about->text().isEmpty(), QString::fromLatin1(c.href).isEmpty()) << c.about;
      if (!about->text().isEmpty()) {
        EXPECT_TRUE(about->text().contains(QStringLiteral("href=\"") + QString::fromLatin1(c.href) + '"'))
            << about->text().toStdString();
        // Stands for a click on the link. The catcher then has to hold one address for this case,
        // and none for the cases without a link, where nothing is emitted.
        emit about->linkActivated(QString::fromLatin1(c.href));
      }
      return 0;
    });
    VTitleWd title;
    // Taken by its place in the menu: a new entry before it would trigger something else, which
    // the dialog count or the object name in the hook would show.
    title.ensureOptionMenu()->actions().at(1)->trigger();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(links.opened.size(), QString::fromLatin1(c.href).isEmpty() ? 0 : 1);
  }
  // The hook refers to locals of the loop by reference, so it must not stay installed once the
  // loop is over.
  VDialogs::setModalHook(nullptr);
  // The configuration is shared by the process; the test of the object names expects that no about
  // link is configured.
  config->aboutUsUrl.clear();
}

// The messages the main window put up at start, once they are shown.
QStringList startMessages(MainWindow& window, int atLeast) {
  // Waits up to 5 seconds for `atLeast` messages and then returns all there are, so a caller that
  // asks for one and gets two can see it. The result of the wait is dropped on purpose: when
  // nothing comes the list is short, and the caller's check on its size reports that.
  QStringList texts;
  static_cast<void>(QTest::qWaitFor([&] {
    // The lambda runs again at each poll, so the list is started afresh, or one message would be
    // counted many times.
    texts.clear();
    for (QMessageBox* box : window.findChildren<QMessageBox*>(QStringLiteral("main_message_box")))
      texts << box->text();
    return texts.size() >= atLeast;
  }, 5000));
  QCoreApplication::processEvents();  // a message that would come twice has come by now
  // Collected again because the events just run may have added a message after the wait was
  // satisfied.
  texts.clear();
  for (QMessageBox* box : window.findChildren<QMessageBox*>(QStringLiteral("main_message_box"))) texts << box->text();
  return texts;
}

// The two parts are joined with no separator between them, and the result ends in a slash, so
// callers append the file name directly.
QString libraryFolder() { return StoragePath::dataRoot() + QStringLiteral(".029m3gex2gxd2rt/"); }

TEST(StartUp, AnUnreadableConfigurationIsToldOnceAndTheLibraryKeepsItsName) {
  QTemporaryDir dir;
  // Nothing was written into the new folder, so there is no such file and the loading fails. It
  // has to come before the window is built, as the window tells of the problem at start.
  AppConfig::instance()->loadFrom(dir.filePath(QStringLiteral("config")), buildsettings::configKey());
  MainWindow window;
  window.show();
  const QStringList shown = startMessages(window, 1);
  ASSERT_EQ(shown.size(), 1) << shown.join('|').toStdString();
  EXPECT_TRUE(shown[0].contains(QStringLiteral("configuration"))) << shown[0].toStdString();
  // The user's library, not a fresh hidden one named after nothing.
  EXPECT_TRUE(QFile::exists(libraryFolder() + QStringLiteral("Fetchora.vdb")));
  // An empty application name would give a file called just ".vdb", which is hidden.
  EXPECT_FALSE(QFile::exists(libraryFolder() + QStringLiteral(".vdb")));
}

TEST(StartUp, ADamagedLibraryIsNamedAtStart) {
  const QString library = libraryFolder() + QStringLiteral("Fetchora.vdb");
  QDir().mkpath(libraryFolder());
  // The library opens once per process: the locked case is the next test.
  {
    // 4096 bytes of the same letter do not begin with an SQLite header, so the file exists but is
    // no database. The block closes it, and so writes it out, before the window opens the library.
    QFile file(library);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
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
    // This holder ends with its block and leaves the file behind; the one below then takes its
    // lock on a library that already exists.
    apptest::LibraryHolder maker(library);  // a valid file for the holder to lock
  }
  apptest::LibraryHolder holder(library);
  ASSERT_TRUE(holder.holds());
  MainWindow window;
  window.show();
  const QStringList shown = startMessages(window, 1);
  ASSERT_EQ(shown.size(), 1) << shown.join('|').toStdString();
  EXPECT_TRUE(shown[0].contains(QStringLiteral("in use by another program"))) << shown[0].toStdString();
  // The start above met a held library; from here on it is free, and the same run has to be able
  // to write to it.
  holder.release();
  // Downloads are not refused for the rest of the run.
  const LibraryItemPtr item = DataManage::instance()->addDownload(
      MEDIA_VIDEO, QDir::tempPath() + QStringLiteral("/x.mp4"), QStringLiteral("x"), QStringLiteral("{}"),
      QStringLiteral("mp4"), QStringLiteral("00:10"), QStringLiteral("720p"), QStringLiteral("https://s.example/w"),
      QStringLiteral("https://cdn.example/v"), QString(), QString());
  // Checked right after the call, with no wait: the row must have been written, and its id handed
  // out, within addDownload().
  EXPECT_GT(item->fileId, 0);
}

// Writes the quit can neither make (another program holds the library) nor
// keep for the next start (the library's folder is read-only) are lost: the
// user is told so, and why, in a box that waits for them before the window
// goes.
TEST(Quit, WritesNeitherMadeNorKeptAreToldBeforeTheWindowGoes) {
  MainWindow window;
  window.show();
  const QString library = libraryFolder() + QStringLiteral("Fetchora.vdb");
  // The order matters. The window is built first, so its start meets a free library; the lock is
  // taken next, while the folder can still be written; the folder is made read-only last.
  apptest::LibraryHolder holder(library, true);
  ASSERT_TRUE(holder.holds());
  apptest::ReadOnlyFolder readOnly(libraryFolder());
  // Where the folder could not be made read-only the test has nothing to show, so it is skipped
  // with the reason rather than failed.
  if (!readOnly.problem().isEmpty()) GTEST_SKIP() << readOnly.problem().toStdString();
  QStringList toldAtQuit;
  // Keeps the text of message boxes only; another dialog would be answered with 0 and leave no
  // trace. The hook takes the place of the box waiting for an answer, so the quit goes on by
  // itself.
  VDialogs::setModalHook([&toldAtQuit](QDialog* dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) toldAtQuit << box->text();
    return 0;
  });
  // The write at stake: the library is held, so this clearing is still waiting when the window is
  // closed.
  DataManage::instance()->removeArchivedItems();
  QTimer::singleShot(0, [&] { QTest::mouseClick(child<QPushButton>(&window, "title_close_btn"), Qt::LeftButton); });
  // As in the test of the close button, the code 2 makes a quit that never ends fail the check on
  // exec().
  QTimer::singleShot(20000, [] { QCoreApplication::exit(2); });  // a bound, should the quit hang
  EXPECT_EQ(QCoreApplication::exec(), 0);
  VDialogs::setModalHook(nullptr);
  ASSERT_EQ(toldAtQuit.size(), 1) << toldAtQuit.join('|').toStdString();
  EXPECT_TRUE(toldAtQuit[0].contains(QStringLiteral("the cleared list of downloaded files"))) << toldAtQuit[0].toStdString();
  EXPECT_TRUE(toldAtQuit[0].contains(QStringLiteral("lost"))) << toldAtQuit[0].toStdString();
  EXPECT_TRUE(toldAtQuit[0].contains(QStringLiteral("cannot be written"))) << toldAtQuit[0].toStdString();
}

// A link at the library's name that leads round in a loop: the start names
// the cause in plain words, as for the other causes, never in the driver's.
TEST(StartUp, ALinkLoopAtTheLibrarysNameIsNamedInPlainWords) {
  const QString library = libraryFolder() + QStringLiteral("Fetchora.vdb");
  QDir().mkpath(libraryFolder());
  // The link's target is its own name, so following it leads back to the link without end and no
  // file is ever reached.
  ASSERT_TRUE(QFile::link(library, library));
  MainWindow window;
  window.show();
  const QStringList shown = startMessages(window, 1);
  ASSERT_EQ(shown.size(), 1) << shown.join('|').toStdString();
  EXPECT_TRUE(shown[0].contains(QStringLiteral("link that leads round in a loop"))) << shown[0].toStdString();
  EXPECT_TRUE(shown[0].contains(library)) << shown[0].toStdString();
  // Texts of the database driver, which must not reach the user even when they accompany the plain
  // words.
  for (const char* driver : {"unable to open database file", "Error opening database"})
    EXPECT_FALSE(shown[0].contains(QLatin1String(driver))) << shown[0].toStdString();
  // isSymLink() looks at the link itself. A check for existence would follow it and find nothing.
  EXPECT_TRUE(QFileInfo(library).isSymLink()) << "the link was replaced";
}

namespace {

// A data folder, with the library a former run left in it, on a disk that
// then takes no writes.
struct UnwritableDataFolder {
  // Also ends the name of the test case, so it must be unique among the cases and made of letters
  // and digits.
  const char* name;
  bool readOnly;  // else full
};

// Found through the namespace of its argument, so it stays beside the struct. Without it a failing
// case would be printed as raw bytes.
void PrintTo(const UnwritableDataFolder& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; each case builds its disk in the test body.
class StartOnAnUnwritableDataFolder : public ::testing::TestWithParam<UnwritableDataFolder> {};

}  // namespace

// One cause, one message: the lock file and the library in the data folder
// both meet the disk that takes no writes, and the user is told once which
// folder cannot be written and why.
TEST_P(StartOnAnUnwritableDataFolder, TheFolderIsNamedInOneMessage) {
  const UnwritableDataFolder& c = GetParam();
  const QString dataHome = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
  // The small disk is mounted at this folder, so without a name there is nowhere to put it.
  ASSERT_FALSE(dataHome.isEmpty());
  ASSERT_TRUE(QDir().mkpath(dataHome));
  // Declared before the instance lock and the window, so it is destroyed after them and the disk
  // is still there while they close their files.
  apptest::SmallTmpfs disk(4 * 1024 * 1024, dataHome);
  if (!disk.problem().isEmpty()) {
    GTEST_SKIP() << disk.problem().toStdString();
  }
  ASSERT_TRUE(QDir().mkpath(libraryFolder()));
  // The library is made and closed again while the disk still takes writes; only then is the disk
  // made read-only or filled, so the start finds a library a former run could have left.
  const QString library = libraryFolder() + Database::libraryName() + QStringLiteral(".vdb");
  { Database made(library); }
  ASSERT_TRUE(QFile::exists(library));
  if (c.readOnly) {
    ASSERT_TRUE(disk.makeReadOnly());
  } else {
    disk.fill(QStringLiteral("filler"));
  }

  // As the program starts.
  VSingleInstance instance(QStringLiteral("Fetchora"));
  // Not being able to write the lock file does not keep the program from starting: the instance
  // counts as the first one and carries the problem for the window to tell.
  ASSERT_TRUE(instance.tryPrimary());
  ASSERT_FALSE(instance.problem().isEmpty());
  MainWindow window;
  window.tellDataFolderProblem(instance);
  window.show();

  const QStringList shown = startMessages(window, 1);
  // The lock file and the library each meet the same disk, so a second message here would mean
  // that the two were told separately.
  ASSERT_EQ(shown.size(), 1) << shown.join('|').toStdString();
  EXPECT_TRUE(shown[0].startsWith(QStringLiteral("Fetchora cannot write its data folder ") +
                                  QDir::toNativeSeparators(QDir(StoragePath::dataRoot()).absolutePath())))
      << shown[0].toStdString();
  EXPECT_TRUE(shown[0].contains(QStringLiteral("New downloads are refused"))) << shown[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Disks, StartOnAnUnwritableDataFolder,
                         ::testing::Values(UnwritableDataFolder{"ReadOnly", true},
                                           UnwritableDataFolder{"Full", false}),
                         [](const ::testing::TestParamInfo<UnwritableDataFolder>& info) {
                           // Gives the cases the endings "ReadOnly" and "Full" instead of 0 and 1,
                           // which is also how one of them is picked on the command line.
                           return std::string(info.param.name);
                         });

#include "main_window_test.moc"

// Each control Tab can reach on every page draws differently while it has
// the focus, so a keyboard user sees where Enter or Space will act.
TEST(MainWindowForm, EveryControlTabReachesShowsItsFocus) {
  MainWindow window;
  window.show();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // A tiny button in the corner that takes the focus away from the control under test, so that its
  // unfocused picture can be taken.
  auto* elsewhere = new QPushButton(&window);
  elsewhere->setGeometry(0, 0, 1, 1);
  elsewhere->show();
  // Counts the controls really compared: if the filters below skipped them all, the loop would
  // pass without having checked anything.
  int checked = 0;
  for (const char* page : {"left_searchBtn", "left_onlineBtn", "left_downloadingBtn", "left_downloadedBtn"}) {
    QTest::mouseClick(child(&window, page), Qt::LeftButton);
    for (QWidget* control : window.findChildren<QWidget*>()) {
      if (control == elsewhere || !control->isVisible() || control->size().isEmpty()) continue;
      // A control with a focus proxy hands the focus on to another widget, and that one comes up
      // in the loop by itself.
      if (!(control->focusPolicy() & Qt::TabFocus) || control->focusProxy()) continue;
      SCOPED_TRACE(QStringLiteral("%1 %2 on %3")
                       .arg(QString::fromLatin1(control->metaObject()->className()), control->objectName(),
                            QString::fromLatin1(page))
                       .toStdString());
      elsewhere->setFocus();
      const QImage unfocused = control->grab().toImage();
      control->setFocus(Qt::TabFocusReason);
      // Some controls refuse the focus, a disabled one for example. Tab cannot stop there either,
      // so they are left out.
      if (!control->hasFocus()) continue;
      ++checked;
      EXPECT_TRUE(control->grab().toImage() != unfocused);
    }
  }
  EXPECT_GT(checked, 0);
}

namespace {

// The window shown and active, so that key events find their focus.
void showActive(MainWindow& window) {
  // The assertion at the end only leaves this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  window.show();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
}

// Joins the names as the page test above does, but leaves out "right_convetorWd": with that page
// in front the result is empty.
QString visiblePageOf(MainWindow& window) {
  QStringList shown;
  for (const char* page : {"right_SearchWd", "right_onlineWd", "right_downloadingWd", "right_downloadedWd"})
    if (child(&window, page)->isVisible()) shown << QString::fromLatin1(page);
  return shown.join(',');
}

}  // namespace

// A page button with the focus changes the page on Space, Return and Enter,
// as a click does.
TEST(LeftBar, SpaceAndEnterOnAFocusedPageButtonSwitchThePage) {
  MainWindow window;
  ASSERT_NO_FATAL_FAILURE(showActive(window));
  // Each row asks for a page other than the one the row before it left open, and the first for one
  // other than the search page shown at start, so a key that does nothing cannot pass.
  const struct {
    Qt::Key key;
    const char* button;
    const char* page;
  } cases[] = {{Qt::Key_Space, "left_downloadedBtn", "right_downloadedWd"},
               {Qt::Key_Return, "left_onlineBtn", "right_onlineWd"},
               {Qt::Key_Enter, "left_downloadingBtn", "right_downloadingWd"},
               {Qt::Key_Space, "left_searchBtn", "right_SearchWd"},
               {Qt::Key_Return, "left_downloadedBtn", "right_downloadedWd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    auto* button = child<QPushButton>(&window, c.button);
    button->setFocus(Qt::TabFocusReason);
    // Without the focus the key would go to another widget and the failure would seem to be about
    // the page.
    ASSERT_EQ(QApplication::focusWidget(), button);
    QTest::keyClick(QApplication::focusWidget(), c.key);
    EXPECT_EQ(visiblePageOf(window), QString::fromLatin1(c.page));
    EXPECT_TRUE(button->isChecked());
  }
}

// A title-bar button with the focus wears a frame that stands out from the
// bar as clearly as focus frames elsewhere: a Space on Close must not come
// as a surprise.
TEST(TitleBar, AFocusedButtonShowsAFrameThatStandsOut) {
  MainWindow window;
  ASSERT_NO_FATAL_FAILURE(showActive(window));
  // Lies outside the title bar, so moving the focus there does not change what is drawn around the
  // button under test.
  auto* elsewhere = child<QPushButton>(&window, "left_searchBtn");
  // The restore button is not in the list because it is hidden while the window is not maximised.
  for (const char* name : {"title_menu_btn", "title_min_btn", "title_max_btn", "title_close_btn"}) {
    SCOPED_TRACE(name);
    auto* button = child<QPushButton>(&window, name);
    ASSERT_TRUE(button->isVisible());
    // As the window shows it, over the bar's own background.
    const QRect place(button->mapTo(&window, QPoint(0, 0)), button->size());
    elsewhere->setFocus(Qt::TabFocusReason);
    const QImage unfocused = window.grab(place).toImage();
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    const QImage focused = window.grab(place).toImage();
    // The button's edge: where a frame shows, away from its icon.
    int standsOut = 0, edge = 0;
    for (int y = 0; y < focused.height(); ++y)
      for (int x = 0; x < focused.width(); ++x) {
        // Skips the inside and keeps a ring two pixels wide. A button of 20 x 20 has 400 pixels,
        // of which 16 x 16 = 256 are skipped, leaving 144.
        if (x > 1 && y > 1 && x < focused.width() - 2 && y < focused.height() - 2) continue;
        ++edge;
        // Each pixel is compared with itself in the unfocused picture, so what counts is the
        // change the focus makes.
        if (apptest::contrastRatio(focused.pixel(x, y), unfocused.pixel(x, y)) >= 3) ++standsOut;
      }
    // Three quarters of the ring have to change, for example 108 of 144 pixels, which leaves room
    // for rounded corners.
    EXPECT_GE(standsOut, edge * 3 / 4) << standsOut << " of " << edge << " edge pixels";
  }
}

// The library from the keyboard alone: Tab reaches the rows, arrows move
// the selection, Menu and Shift+F10 open the menu of the selected row and
// Delete asks about it by its title.
TEST(LibraryKeys, TabReachesTheRowsWhichTakeArrowsMenuAndDelete) {
  // The rows are put in before the window is built, so its loading of the library finds them.
  const QSharedPointer<Database> db = Database::instance();
  QTemporaryDir dir;
  QStringList titles;
  for (int i = 0; i < 3; ++i) {
    // Prepended, so the list ends as "keyed 2", "keyed 1", "keyed 0", newest first as on the page;
    // titles.first() is then the title of row 0, which the last question must name.
    titles.prepend(QStringLiteral("keyed %1").arg(i));
    ASSERT_GT(db->libraryInsert(titles.first(), 1000, QStringLiteral("mp4"), QStringLiteral("01:00"),
                                QStringLiteral("720p"), QStringLiteral("{}"), QString(),
                                dir.filePath(titles.first() + ".mp4"), QString(),
                                QStringLiteral("http://127.0.0.1:9/watch?v=%1").arg(i), QString(), MEDIA_VIDEO),
              0);
  }
  MainWindow window;
  ASSERT_NO_FATAL_FAILURE(showActive(window));
  QSharedPointer<DataManage> model = DataManage::instance();
  auto* page = child<VDownloadedWd>(&window, "right_downloadedWd");
  // Waits for the end of the loading as well as for the three rows, so that nothing changes the
  // list while the keys are sent.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->list()->count() == 3 && !model->libraryLoading(); }, 30000));

  auto* button = child<QPushButton>(&window, "left_downloadedBtn");
  button->setFocus(Qt::TabFocusReason);
  QTest::keyClick(button, Qt::Key_Space);
  ASSERT_EQ(visiblePageOf(window), QStringLiteral("right_downloadedWd"));
  // Each Tab goes to whichever widget has the focus at that moment, as from a keyboard. The 30 is
  // a bound, should the rows not be reachable.
  for (int tabs = 0; tabs < 30 && QApplication::focusWidget() != page->list(); ++tabs)
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), page->list()) << "Tab never reached the rows";

  QItemSelectionModel* selection = page->list()->selectionModel();
  // Gives -1 both for no selected row and for several, so comparing with a row number also proves
  // that it is the only one.
  const auto selectedRow = [&] {
    const QModelIndexList rows = selection->selectedRows();
    return rows.size() == 1 ? rows.first().row() : -1;
  };
  // The focus starts on the first row, which shows it; the arrows select
  // as they move.
  EXPECT_EQ(page->list()->currentIndex().row(), 0);
  const QRect firstRow = page->rowRect(0);
  // Taken while the list has the focus; the same piece of the list is drawn again after the focus
  // has gone to the page button, and the two must differ.
  const QImage focusedRow = page->list()->viewport()->grab(firstRow).toImage();
  button->setFocus(Qt::TabFocusReason);
  EXPECT_NE(page->list()->viewport()->grab(firstRow).toImage(), focusedRow) << "the focused row looks the same";
  page->list()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(page->list(), Qt::Key_Down);
  EXPECT_EQ(selectedRow(), 1);
  QTest::keyClick(page->list(), Qt::Key_Up);
  ASSERT_EQ(selectedRow(), 0);

  const struct {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } menuKeys[] = {{"Menu", Qt::Key_Menu, Qt::NoModifier}, {"Shift+F10", Qt::Key_F10, Qt::ShiftModifier}};
  for (const auto& k : menuKeys) {
    SCOPED_TRACE(k.name);
    // Down and then Up ends on row 0 again, so the menu belongs to the row whose link is compared
    // below.
    QTest::keyClick(page->list(), Qt::Key_Down);
    QTest::keyClick(page->list(), Qt::Key_Up);
    QTest::keyClick(page->list(), k.key, k.modifiers);
    ASSERT_NE(page->menu(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->menu()->isVisible(); }, 5000));
    for (QAction* action : page->menu()->actions())
      if (action->data().toInt() == VDownloadedWd::ActCopyLink) action->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), page->itemAt(0)->sourceUrl);
    // The next key waits for a visible menu; one left open from this pass would satisfy that wait
    // at once.
    page->menu()->hide();
  }

  QString question;
  // Answers No to each question and keeps its text, so the test can read what was asked while the
  // row stays.
  VDialogs::setModalHook([&](QDialog* dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) question = box->text();
    return int(QMessageBox::No);
  });
  page->list()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(page->list(), Qt::Key_Delete);
  // The hook writes to a local of this test, so it is removed before that goes out of scope.
  VDialogs::setModalHook(nullptr);
  EXPECT_TRUE(question.contains(titles.first())) << question.toStdString();
  EXPECT_EQ(page->list()->count(), 3) << "No keeps the row";
}
