// Small shared widgets and start-up helpers.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "app_test_kit.h"
#include "ui/dialogs/vabout_win.h"
#include "ui/dialogs/vdesktop_open.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/dialogs/vmenu.h"
#include "ui/library/vlibrary_page.h"
#include "ui/parse/vquality_item_wd.h"
#include "ui/parse/vsubtitle_item_wd.h"
#include "ui/search/vline_edit.h"
#include "ui/shell/vapp_start.h"
#include "ui/shell/vcount_tip_wd.h"
#include "ui/widgets/vlabel.h"
#include "ui/widgets/vloding_wd.h"
#include "ui/widgets/vui_links.h"

// Drives small widgets, start-up helpers and framed dialogs with synthetic clicks, keys and focus
// changes, then checks signals, state and drawn pixels. The dialog tests share one path: they
// install a modal hook, call the function that opens the dialog, and let the hook show, inspect
// and close it. The hook's return value stands for the dialog's result, and findings travel out
// through locals captured by reference. Because the hook is set through a static function and
// holds those references, it must be cleared before the locals go out of scope.
TEST(SharedWidgets, LabelReportsLeftReleasesWithItsText) {
  VLabel label(QStringLiteral("lofi"));
  QSignalSpy clicked(&label, &VLabel::clicked);
  // The right click comes first, so a count of zero can only mean that the button was filtered
  // out.
  QTest::mouseClick(&label, Qt::RightButton);
  EXPECT_EQ(clicked.count(), 0);
  // Changing the text between the clicks shows that the signal carries the label's current text
  // and not the one it was constructed with.
  label.setText(QStringLiteral("piano"));
  QTest::mouseClick(&label, Qt::LeftButton);
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.at(0).at(0).toString(), QStringLiteral("piano"));
}

TEST(SharedWidgets, LineEditReportsEveryLeftClickAndFocusLossOutsideItsCompanion) {
  QWidget window;
  auto* edit = new VLineEdit(&window);
  auto* list = new QListWidget(&window);
  // The button sits in the list's viewport, two levels below the companion, so the focus check has
  // to recognise descendants and not just the list itself.
  auto* row = new QPushButton(list->viewport());
  auto* elsewhere = new QPushButton(&window);
  edit->setFocusCompanion(list);
  window.show();
  window.activateWindow();
  // Focus events reach widgets only in the active window. Without this, setFocus would merely note
  // the wish and neither spy could be relied on.
  QApplication::setActiveWindow(&window);
  QSignalSpy in(edit, &VLineEdit::focusIn);
  QSignalSpy out(edit, &VLineEdit::focusOut);
  QTest::mouseClick(edit, Qt::LeftButton);
  QTest::mouseClick(edit, Qt::LeftButton);
  QTest::mouseClick(edit, Qt::RightButton);
  // The second left click finds the edit already focused and still counts, so the signal follows
  // clicks rather than focus changes. The right click adds nothing.
  EXPECT_EQ(in.count(), 2);

  edit->setFocus();
  row->setFocus();  // a drop-down row keeps the drop-down open
  EXPECT_EQ(out.count(), 0);
  // Focus has to return to the edit first: a move from the row straight to the other button would
  // take no focus away from the edit.
  edit->setFocus();
  elsewhere->setFocus();
  EXPECT_EQ(out.count(), 1);
}

TEST(SharedWidgets, LoadingIndicatorStartsOnceAndKeepsItsFrameOnRestart) {
  VLodingWd loading;
  loading.resize(30, 30);
  loading.setFrameSet(2);
  loading.start();
  // A second start while running must be harmless, and the single stop below must be enough to end
  // both.
  loading.start();
  EXPECT_TRUE(loading.isRunning());
  loading.show();
  // Waiting for a counter of at least 2 gives the restart check its meaning: with a frozen value
  // of 0, a counter that was reset would pass too.
  ASSERT_TRUE(QTest::qWaitFor([&] { return loading.frameCounter() >= 2; }, 5000));
  loading.stop();
  EXPECT_FALSE(loading.isRunning());
  const int frozen = loading.frameCounter();
  loading.start();
  EXPECT_GE(loading.frameCounter(), frozen);  // the counter is not reset
}

TEST(SharedWidgets, MenuActionsCarryTheirId) {
  VMenu menu;
  // The action is never triggered here. The slot is just one that a plain QObject has; running it
  // would schedule the deletion of an object that lives on the stack.
  QObject receiver;
  QAction* action = menu.addDataAction(QStringLiteral(":/fch/resource/img/about.png"), QStringLiteral("About"), 3,
                                       &receiver, SLOT(deleteLater()));
  EXPECT_EQ(action->data().toInt(), 3);
  EXPECT_FALSE(action->icon().isNull());  // the rendered picture is in the resources
}

TEST(SharedWidgets, CountBadgeShowsUpTo99ThenCapsAndHidesAtZero) {
  QWidget host;
  auto* badge = new VCountTipWd(&host);
  // A child reports itself visible only while its parents are shown, so the host must be up before
  // the badge is asked.
  host.show();
  const struct {
    int count;
    bool visible;
    const char* text;
  } cases[] = {{1, true, "1"}, {99, true, "99"}, {100, true, "99+"}, {0, false, "0"}, {-3, false, "-3"}};
  // One badge takes the counts in order: 99 and 100 lie on either side of the cap, and 0 hides a
  // badge that was visible a step before. The text is still updated while hidden, so -3 reads
  // "-3".
  for (const auto& c : cases) {
    badge->setCount(c.count);
    EXPECT_EQ(badge->isVisible(), c.visible) << c.count;
    EXPECT_EQ(badge->countText(), QString::fromLatin1(c.text)) << c.count;
  }
}

TEST(StartUp, BrowserSwitchesFollowTheUsersArguments) {
  const QStringList given{QStringLiteral("Fetchora"), QStringLiteral("--disable-gpu")};
  const QStringList withBlacklist =
      given + QStringList{QStringLiteral("--ignore-gpu-blacklist"), QStringLiteral("--disable-gpu-rasterization")};
  // List equality includes order: the user's two entries stay in front and the added switches
  // follow, four in total. Passing true below leaves out the blacklist switch, which gives three.
  // The user's own --disable-gpu is kept in both.
  EXPECT_EQ(vui::chromiumArguments(given, false), withBlacklist);
  const QStringList withoutBlacklist = given + QStringList{QStringLiteral("--disable-gpu-rasterization")};
  EXPECT_EQ(vui::chromiumArguments(given, true), withoutBlacklist);
}

TEST(StartUp, StyleSheetAndPicturesAreBuiltIn) {
  EXPECT_TRUE(vui::applicationStyleSheet().contains(QStringLiteral("QScrollBar:vertical")));
  // An image is null when the resource is missing and also when it cannot be decoded, so this
  // covers both the path and the picture format.
  for (const char* name : {"close.png", "download.png", "no_result.png", "default_img.png", "checked.png"}) {
    QImage image(QStringLiteral(":/fch/resource/img/") + QString::fromLatin1(name));
    EXPECT_FALSE(image.isNull()) << name;
  }
}

TEST(StartUp, OnlyHttpAndHttpsLinksOpen) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {{"https://fetchora.example/about", true},
               {"http://127.0.0.1:8080/x", true},
               {"HTTPS://Fetchora.example", true},
               {"file:///etc/passwd", false},
               {"javascript:alert(1)", false},
               {"ftp://host/x", false},
               {"https://", false},
               {"not a link", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(!vui::webLink(QString::fromLatin1(c.text)).isEmpty(), c.accepted) << c.text;
}

namespace {

// A widget's pixels as drawn now.
QImage drawn(QWidget* widget) { return widget->grab().toImage(); }

}  // namespace

// The music row as a keyboard user meets it: Tab goes left to right (the
// bit-rate box before its Download button), and each control looks
// different while it has the focus.
TEST(QualityRow, TabFollowsTheRowAndFocusIsVisible) {
  QWidget window;
  // Qt's default tab chain follows the order in which widgets are created in a window, not their
  // positions. These three must therefore be created from top to bottom for the Tab checks to
  // hold.
  auto* before = new QPushButton(QStringLiteral("before"), &window);
  auto* row = new VQualityItemWd(&window);
  auto* after = new QPushButton(QStringLiteral("after"), &window);
  before->setGeometry(0, 0, 80, 30);
  row->move(0, 40);
  after->setGeometry(0, 90, 80, 30);
  row->setData(0, QStringLiteral("Audio"), QStringLiteral("m4a"), QStringLiteral("3.00MB"), false);
  auto* rates = row->findChild<QComboBox*>(QStringLiteral("music_combx"));
  auto* download = row->findChild<QPushButton*>(QStringLiteral("quality_download_btn"));
  ASSERT_NE(rates, nullptr);
  ASSERT_NE(download, nullptr);
  window.resize(620, 130);
  window.show();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  before->setFocus();
  ASSERT_TRUE(before->hasFocus());
  QTest::keyClick(before, Qt::Key_Tab);
  EXPECT_TRUE(rates->hasFocus()) << "Tab from the control above reaches the bit-rate box first";
  // The key goes to whatever has the focus now, so each step continues from where the previous Tab
  // really led.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(download->hasFocus()) << "then its Download button";
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(after->hasFocus()) << "then what comes below the row";

  for (QWidget* control : {static_cast<QWidget*>(rates), static_cast<QWidget*>(download)}) {
    SCOPED_TRACE(control->objectName().toStdString());
    // Focus is first moved away so that the baseline picture is unfocused. For the Download
    // button, it would otherwise depend on what the previous round left behind.
    after->setFocus();
    ASSERT_FALSE(control->hasFocus());
    const QImage unfocused = drawn(control);
    control->setFocus();
    ASSERT_TRUE(control->hasFocus());
    EXPECT_TRUE(drawn(control) != unfocused) << "the focus shows on the control";
  }
}

// The subtitle row: its radio buttons, language box and Download button each
// look different while they have the focus.
TEST(SubtitleRow, FocusIsVisibleOnEachControl) {
  QWidget window;
  auto* row = new VSubtitleItemWd(&window);
  auto* elsewhere = new QPushButton(QStringLiteral("elsewhere"), &window);
  elsewhere->setGeometry(0, 50, 80, 30);
  window.resize(620, 90);
  window.show();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  int checked = 0;
  for (QWidget* control : row->findChildren<QWidget*>()) {
    // findChildren also returns labels and hidden inner widgets. The bit test keeps what Tab can
    // reach: StrongFocus contains the TabFocus bit and passes, while ClickFocus (2 & 1 = 0) is
    // skipped.
    if (!control->isVisible() || !(control->focusPolicy() & Qt::TabFocus)) continue;
    SCOPED_TRACE(control->objectName().toStdString());
    elsewhere->setFocus();
    const QImage unfocused = drawn(control);
    control->setFocus();
    ASSERT_TRUE(control->hasFocus());
    ++checked;
    EXPECT_TRUE(drawn(control) != unfocused) << "the focus shows on the control";
  }
  // Without this floor the test would pass when the filter skips everything, since the loop would
  // then check nothing.
  EXPECT_GE(checked, 3);
}

// A question shows our frame, also without a window manager: its title in a
// title bar above the text, and a close button that answers No.
TEST(SharedWidgets, AQuestionCarriesOurDialogFrameAndItsCloseButtonAnswersNo) {
  QWidget owner;
  owner.resize(600, 400);
  owner.show();
  // The defaults are the failing values, so a hook that leaves early makes the checks below fail.
  struct Seen {
    bool frameless = false;
    QString title;
    bool textBelowTitle = false;
    bool closeShown = false;
  } seen;
  VDialogs::setModalHook([&](QDialog* dialog) {
    dialog->show();
    seen.frameless = dialog->windowFlags() & Qt::FramelessWindowHint;
    auto* titleBar = dialog->findChild<QWidget*>(QStringLiteral("titleWd"));
    auto* title = dialog->findChild<QLabel*>(QStringLiteral("titleLab"));
    // This is the object name QMessageBox itself gives to its text label.
    auto* text = dialog->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* close = dialog->findChild<QPushButton*>(QStringLiteral("closeBtn"));
    // Yes is the failing answer in this test: a missing part, or a dialog still visible after the
    // click, returns it and trips the final check instead of passing as a No.
    if (!titleBar || !title || !text || !close) return int(QMessageBox::Yes);
    // Both sides are in dialog coordinates, given that the title bar is a direct child of the
    // dialog. QRect::bottom() is top + height - 1, so under a 40-pixel bar starting at 0 the text
    // must begin at 39 or lower.
    seen.title = title->text();
    seen.textBelowTitle = titleBar->isVisible() && text->mapTo(dialog, QPoint(0, 0)).y() >=
                                                       titleBar->geometry().bottom();
    seen.closeShown = close->isVisible();
    QTest::mouseClick(close, Qt::LeftButton);
    return dialog->isVisible() ? int(QMessageBox::Yes) : dialog->result();
  });
  const bool yes = vui::askYesNo(&owner, QStringLiteral("Delete"), QStringLiteral("Move the file to the trash?"));
  VDialogs::setModalHook(nullptr);
  EXPECT_TRUE(seen.frameless);
  EXPECT_EQ(seen.title, QStringLiteral("Delete"));
  EXPECT_TRUE(seen.textBelowTitle);
  EXPECT_TRUE(seen.closeShown);
  EXPECT_FALSE(yes) << "closing the question keeps everything as it was";
}

// Every dialog the pages open shows our frame, also without a window
// manager: the message boxes that say no program opens a file or that an
// action is done, the save dialog and the folder chooser. Each shows its
// title in the title bar's band above its content, and a close button that
// closes it.
namespace {

// The page a dialog belongs to, shown.
struct ShownOwner : QWidget {
  ShownOwner() {
    resize(800, 600);
    show();
  }
};

// The asked flag separates a dialog that never reached the hook from one with a wrong frame. The
// default colour is invalid and so matches no expected one.
struct FrameSeen {
  bool asked = false;
  bool frameless = false;
  QString title;
  QColor band;
  bool contentBelowTitle = false;
  bool closes = false;
};

// A dialog that does not come through the seam runs its own modal loop:
// it is closed as soon as that loop runs, so that a test never waits on it.
void closeUnhookedDialogs(const QPointer<QDialog>& hooked) {
  // The zero timer fires on the first pass of an event loop, which may be the dialog's own. The
  // pointer is captured by reference because it is still empty now and is filled by the hook
  // later.
  QTimer::singleShot(0, [&hooked] {
    QWidget* modal = QApplication::activeModalWidget();
    // With a hooked dialog the two pointers match and it is left alone. With an unhooked one the
    // pointer is still null, so the modal widget differs from it and is closed.
    if (modal && modal != hooked) modal->close();
  });
}

// Opens the dialog through the seam and looks at it as shown.
FrameSeen frameOf(const std::function<void()>& open) {
  FrameSeen seen;
  QPointer<QDialog> hooked;
  closeUnhookedDialogs(hooked);
  VDialogs::setModalHook([&](QDialog* dialog) {
    // This must be set before anything below runs the event loop: the exposure wait processes
    // events, and the timer would then close the dialog being inspected.
    hooked = dialog;
    seen.asked = true;
    dialog->show();
    if (!QTest::qWaitForWindowExposed(dialog)) return int(QDialog::Rejected);
    seen.frameless = dialog->windowFlags() & Qt::FramelessWindowHint;
    auto* titleBar = dialog->findChild<QWidget*>(QStringLiteral("titleWd"));
    auto* title = dialog->findChild<QLabel*>(QStringLiteral("titleLab"));
    auto* close = dialog->findChild<QPushButton*>(QStringLiteral("closeBtn"));
    if (!titleBar || !title || !close || !titleBar->isVisible() || !close->isVisible())
      return int(QDialog::Rejected);
    seen.title = title->text();
    const QImage drawn = dialog->grab().toImage();
    // Samples the bar 4 pixels from its left edge at half height, so at y 18 for a bar 36 high.
    // Using widget coordinates as image pixels relies on the scale factor of 1 that the test main
    // sets.
    seen.band = drawn.pixelColor(titleBar->mapTo(dialog, QPoint(4, titleBar->height() / 2)));
    seen.contentBelowTitle = true;
    // Only direct children are compared, because geometry() is relative to the parent and deeper
    // widgets would use other coordinates. With a bar from 0 to 35, a visible child whose top is
    // 34 fails and one at 35 passes.
    for (QWidget* child : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (child != titleBar && child->isVisible() && child->geometry().top() < titleBar->geometry().bottom())
        seen.contentBelowTitle = false;
    QTest::mouseClick(close, Qt::LeftButton);
    seen.closes = !dialog->isVisible();
    return dialog->result();
  });
  open();
  VDialogs::setModalHook(nullptr);
  return seen;
}

}  // namespace

TEST(SharedWidgets, MessageBoxesAndFileDialogsCarryOurDialogFrame) {
  ShownOwner owner;
  QTemporaryDir dir;
  // A non-empty start value, so that the final emptiness check needs a dialog to have really
  // written an empty answer.
  QString chosen = QStringLiteral("not asked");
  const struct {
    const char* name;
    const char* title;
    std::function<void()> open;
  } cases[] = {
      {"no program plays the file", "Play",
       [&] { vui::playFile(&owner, dir.filePath(QStringLiteral("clip.mp4"))); }},
      {"an action is done", "Clear Web Cache",
       [&] { vui::tellInfo(&owner, QStringLiteral("Clear Web Cache"), QStringLiteral("clear successful!")); }},
      {"save dialog", "Download Video", [&] { chosen = VDialogs::saveFileDialog(&owner, QStringLiteral("clip"), 2); }},
      {"folder chooser", "save dir",
       [&] { chosen = VDialogs::existingDirectory(&owner, QStringLiteral("save dir"), dir.path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameSeen seen = frameOf(c.open);
    // Stops the test here, since the remaining fields hold only defaults when the hook was not
    // reached.
    ASSERT_TRUE(seen.asked) << "the dialog did not come through the modal seam";
    EXPECT_TRUE(seen.frameless);
    EXPECT_EQ(seen.title, QString::fromLatin1(c.title));
    EXPECT_EQ(seen.band, QColor(0xF0, 0xF3, 0xF5)) << seen.band.name().toStdString();
    EXPECT_TRUE(seen.contentBelowTitle);
    EXPECT_TRUE(seen.closes);
  }
  EXPECT_TRUE(chosen.isEmpty()) << "closing a file dialog chooses nothing: " << chosen.toStdString();
}

// The framed file dialogs answer with what the user chose in them.
TEST(SharedWidgets, FramedFileDialogsAnswerWithTheChosenFileOrFolder) {
  ShownOwner owner;
  QTemporaryDir dir;
  // The file is never created, so accepting this name raises no question about overwriting. The
  // space in it must survive the round trip.
  const QString file = dir.filePath(QStringLiteral("my clip.mp4"));
  // Each choice differs from what the dialog opens with: the save dialog is offered "clip" and the
  // chooser starts in the home folder. An answer that merely echoes the starting value therefore
  // fails.
  const struct {
    const char* name;
    std::function<void(QFileDialog*)> choose;
    std::function<QString()> open;
    QString wanted;
  } cases[] = {
      {"save dialog", [&](QFileDialog* d) { d->selectFile(file); },
       [&] { return VDialogs::saveFileDialog(&owner, QStringLiteral("clip"), 2); }, file},
      {"folder chooser", [&](QFileDialog* d) { d->setDirectory(dir.path()); },
       [&] { return VDialogs::existingDirectory(&owner, QStringLiteral("save dir"), QDir::homePath()); },
       dir.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool fileDialog = false;
    QPointer<QDialog> hooked;
    closeUnhookedDialogs(hooked);
    VDialogs::setModalHook([&](QDialog* dialog) {
      hooked = dialog;
      auto* files = qobject_cast<QFileDialog*>(dialog);
      fileDialog = files != nullptr;
      if (!files) return int(QDialog::Rejected);
      files->show();
      c.choose(files);
      // QFileDialog declares accept as protected, while QDialog has it public. The cast only gets
      // past the access check; the call is virtual and still runs the file dialog's version.
      static_cast<QDialog*>(files)->accept();  // as the dialog's own button does
      return files->result();
    });
    const QString answer = c.open();
    VDialogs::setModalHook(nullptr);
    EXPECT_TRUE(fileDialog);
    // Cleaning both paths keeps a trailing or doubled slash from counting as a difference.
    EXPECT_EQ(QDir::cleanPath(answer), QDir::cleanPath(c.wanted));
  }
}

// Our frameless windows move only when dragged by their title bar: a drag
// that starts on the title text moves the window by as much as the mouse,
// one that starts on the body leaves it where it is. The About window and a
// question box carry two different frames.
namespace {

// Presses the left button at the middle of grip, moves the mouse by delta
// and lets go; returns how far the window moved.
QPoint dragBy(QWidget* window, QWidget* grip, QPoint delta) {
  const QPoint before = window->pos();
  const QPoint local = grip->rect().center();
  // The global point is fixed before the press, so the later events stay correct on screen even
  // though the window, and its local coordinates with it, may move in between.
  const QPoint global = grip->mapToGlobal(local);
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // sendEvent goes through the application's normal delivery, so a press that the label ignores
  // climbs to its parents, where a drag can be handled.
  QApplication::sendEvent(grip, &press);
  // In a move no button changes, so the button argument is NoButton while the held buttons still
  // list the left one. The release below is the reverse: left changed, none held.
  QMouseEvent move(QEvent::MouseMove, local + delta, global + delta, Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(grip, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, local + delta, global + delta, Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(grip, &release);
  QApplication::processEvents();
  return window->pos() - before;
}

// A body that stays put yields (0, 0), which is also the default of byBody. Only the found flag
// tells a real result from a drag that never took place.
struct DragSeen {
  QPoint byTitle;
  QPoint byBody;
  bool found = false;
};

DragSeen dragTitleThenBody(QWidget* window, const char* bodyName) {
  DragSeen seen;
  auto* titleBar = window->findChild<QWidget*>(QStringLiteral("titleWd"));
  auto* titleText = window->findChild<QLabel*>(QStringLiteral("titleLab"));
  auto* body = window->findChild<QWidget*>(QString::fromLatin1(bodyName));
  if (!titleBar || !titleText || !body || !titleBar->isAncestorOf(titleText)) return seen;
  seen.found = true;
  seen.byTitle = dragBy(window, titleText, QPoint(30, 20));
  // Each drag is measured from its own start, so the first shift of (30, 20) does not enter here.
  // The different direction would also reveal a title drag that the release had failed to end.
  seen.byBody = dragBy(window, body, QPoint(-40, 25));
  return seen;
}

}  // namespace

TEST(SharedWidgets, FramedWindowsMoveOnlyWhenDraggedByTheirTitle) {
  ShownOwner owner;

  VAboutWin about(&owner);
  about.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
  const DragSeen aboutSeen = dragTitleThenBody(&about, "detailWd");

  DragSeen questionSeen;
  // The question exists only while askYesNo runs, so the drags happen inside the hook and just the
  // measured offsets are kept for the checks below.
  VDialogs::setModalHook([&](QDialog* dialog) {
    dialog->show();
    if (QTest::qWaitForWindowExposed(dialog)) {
      questionSeen = dragTitleThenBody(dialog, "qt_msgbox_label");
    }
    // The answer plays no part in this test; the return value of askYesNo is ignored.
    return int(QMessageBox::No);
  });
  vui::askYesNo(&owner, QStringLiteral("Delete"), QStringLiteral("Move the file to the trash?"));
  VDialogs::setModalHook(nullptr);

  const struct {
    const char* window;
    DragSeen seen;
  } cases[] = {{"About", aboutSeen}, {"question", questionSeen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    ASSERT_TRUE(c.seen.found) << "title bar, title text or body missing";
    EXPECT_EQ(c.seen.byTitle, QPoint(30, 20));
    EXPECT_EQ(c.seen.byBody, QPoint(0, 0));
  }
}
