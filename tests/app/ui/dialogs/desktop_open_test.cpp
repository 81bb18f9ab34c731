// A finished row whose file is gone or that the trash refuses: Play, Open
// Containing Folder and Delete from the Downloaded page's menu say what
// happened instead of blaming the desktop or doing nothing.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include "app_test_kit.h"
#include "core/data_manage.h"
#include "fake_engine.h"
#include "library_rows.h"
#include "open_catcher.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/dialogs/vmenu.h"
#include "ui/library/vdownloaded_wd.h"

namespace {

// What the page said in its message boxes, by object name and text.
struct Told {
  Told() {
    // The hook captures this object, so it must not stay installed after the object is gone; the
    // destructor takes it out.
    VDialogs::setModalHook([this](QDialog* dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        // A box without an object name is answered Yes and not recorded, so the lists hold only
        // named boxes.
        if (box->objectName().isEmpty()) return int(QMessageBox::Yes);  // the question before a delete
        names << box->objectName();
        texts << box->text();
      }
      return int(QMessageBox::Ok);
    });
  }
  ~Told() { VDialogs::setModalHook(nullptr); }
  // Both lists grow together: the same index in each is the same box.
  QStringList names;
  QStringList texts;
};

class MissingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works with a folder that
    // was not made.
    ASSERT_TRUE(dir.isValid());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");  // no file manager: folders open
    page.resize(900, 600);
  }

  // A finished row of the page whose file lives in `folder`.
  LibraryItemPtr finishedRow(const QString& folder, const QString& title, bool withFile) {
    QDir().mkpath(folder);
    const LibraryItemPtr item = DataManage::instance()->addDownload(
        MEDIA_VIDEO, folder + '/' + title + ".mp4", title, QString(), QStringLiteral("mp4"), QStringLiteral("01:00"),
        QStringLiteral("720P"), QStringLiteral("http://127.0.0.1:9/watch?v=") + title,
        QStringLiteral("http://127.0.0.1:9/") + title + ".mp4", QString(), QString());
    // The file goes to the path the library item holds, not to one rebuilt from the arguments, so
    // it is the file the page will look for.
    if (withFile) {
      QFile file(item->filepath);
      if (file.open(QIODevice::WriteOnly)) file.write("media");
    }
    // Only the downloading bit is cleared and the media kind stays; this comes before the insert
    // so that the page receives the row already finished.
    item->media_type &= ~MEDIA_DOWNLOADING;
    page.insertItem(item);
    return item;
  }

  // A fatal assertion leaves only this helper, not the test that called it, so a caller that must
  // stop has to check for the failure itself.
  void choose(int row, int action) {
    apptest::rightClickRow(page, row);
    ASSERT_NE(page.menu(), nullptr);
    // Actions are matched by the number in their data. An action without data reads as 0, so 0
    // cannot be used to choose one here.
    for (QAction* a : page.menu()->actions())
      if (a->data().toInt() == action) return a->trigger();
    FAIL() << "no action " << action;
  }

  // Members are destroyed in reverse order: the page goes first, then the folder its rows point
  // into.
  QTemporaryDir dir;
  VDownloadedWd page;
};

}  // namespace

TEST_F(MissingFiles, PlayAndOpenFolderSayTheFileIsMissingAndWhereItWas) {
  const struct {
    const char* name;
    int action;  // 0: a double click on the row
    bool folderStays;
    bool opensFolder;
  } cases[] = {
      {"Play", VDownloadedWd::ActPlay, true, false},
      {"double click", 0, true, false},
      {"Open Containing Folder", VDownloadedWd::ActOpenFolder, true, true},
      {"Open Containing Folder, folder gone too", VDownloadedWd::ActOpenFolder, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so removing one leaves the others alone. Spaces and
    // commas become underscores: "Folder, folder" gives "Folder__folder".
    const QString folder = dir.filePath(QString::fromLatin1(c.name).replace(' ', '_').replace(',', '_'));
    const LibraryItemPtr item = finishedRow(folder, QStringLiteral("gone"), false);
    if (!c.folderStays) {
      ASSERT_TRUE(QDir(folder).removeRecursively());
    }
    const int row = 0;  // the newest row comes first
    // The page is shared by all cases and keeps the earlier rows, so this proves that row 0 is the
    // one just added.
    ASSERT_EQ(page.itemAt(row)->fileId, item->fileId);
    // Both recorders are made anew for each case, after the row is set up, so they start empty and
    // hold only what the action causes.
    OpenCatcher opens;
    Told told;
    if (c.action == 0) {
      apptest::doubleClickRow(page, row);
    } else {
      ASSERT_NO_FATAL_FAILURE(choose(row, c.action));
    }
    if (c.opensFolder) {
      // The folder may be opened after the trigger has returned, so the test waits up to five
      // seconds for it.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !opens.opened.isEmpty(); }, 5000));
      EXPECT_EQ(opens.opened, QList<QUrl>{QUrl::fromLocalFile(folder)});
      EXPECT_TRUE(told.texts.isEmpty()) << told.texts.join('|').toStdString();
      continue;
    }
    // This has to be fatal: the next check takes the first text, which an empty list does not
    // have.
    ASSERT_EQ(told.names, QStringList{QStringLiteral("file_missing")}) << told.texts.join('|').toStdString();
    EXPECT_EQ(told.texts.first(),
              QStringLiteral("The file is missing: it was moved or deleted. It was at:\n") + item->filepath);
    EXPECT_TRUE(opens.opened.isEmpty());
  }
}

TEST_F(MissingFiles, ADeleteTheTrashRefusesSaysWhyAndKeepsTheRowAndTheFile) {
  apptest::SmallTmpfs disk(256 * 1024);
  if (!disk.problem().isEmpty()) {
    GTEST_SKIP() << disk.problem().toStdString();
  }
  const LibraryItemPtr item = finishedRow(disk.path(), QStringLiteral("held"), true);
  ASSERT_TRUE(QFile::exists(item->filepath));
  // The file must be written before the disk turns read-only. The helper does not report a failed
  // write, hence the existence check just before.
  ASSERT_TRUE(disk.makeReadOnly());

  Told told;
  // The question before the delete is answered Yes by the hook. If the action is not found, no box
  // is recorded and the next assertion ends the test.
  choose(0, VDownloadedWd::ActDelete);
  ASSERT_EQ(told.names, QStringList{QStringLiteral("trash_refused")}) << "the refusal was not told";
  EXPECT_TRUE(told.texts.first().startsWith(QStringLiteral("The trash did not take the file (its disk is read-only)")))
      << told.texts.first().toStdString();
  EXPECT_TRUE(told.texts.first().endsWith(item->filepath)) << told.texts.first().toStdString();
  EXPECT_EQ(page.list()->count(), 1);
  EXPECT_TRUE(QFile::exists(item->filepath));
  EXPECT_NE(DataManage::instance()->itemByFileId(item->fileId, false), nullptr) << "the library keeps the row";
}
