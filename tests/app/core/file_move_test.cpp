// Moving a finished download to its name: a rename on one file system; a
// checked copy under a hidden name, then a rename, across file systems. The
// name appears only with the whole file, nothing at the target is replaced
// or written through, and a failure (a full disk, a killed process) leaves
// the source and nothing under the user's name.
#include "core/file_move.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_test_kit.h"

namespace {

QByteArray bytesOf(qint64 size) {
  QByteArray data(int(size), Qt::Uninitialized);
  for (int i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7 + i / 251) % 26);
  return data;
}

void writeFile(const QString& path, const QByteArray& data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  ASSERT_EQ(file.write(data), data.size());
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

class FileMoveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(work_.isValid()); }
  // A source in the folder that stands for the downloading folder.
  QString source(const QByteArray& data) {
    const QString path = work_.filePath(QStringLiteral("{0a1b}.mp4"));
    writeFile(path, data);
    return path;
  }
  QTemporaryDir work_;
};

// Same shape on one file system and across two: a free name, a taken name,
// and a dangling link at the name that points out of the folder.
TEST_F(FileMoveTest, NothingAtTheTargetIsReplacedOrWrittenThrough) {
  enum Taken { Free, File, DanglingLink };
  for (const bool across : {false, true}) {
    for (const Taken taken : {Free, File, DanglingLink}) {
      SCOPED_TRACE(std::string(across ? "across file systems, " : "one file system, ") +
                   (taken == Free ? "free" : taken == File ? "taken by a file" : "a dangling link"));
      QTemporaryDir sameFs;
      apptest::SmallTmpfs otherFs(1 << 20);
      if (across && !otherFs.problem().isEmpty()) GTEST_SKIP() << otherFs.problem().toStdString();
      const QString folder = across ? otherFs.path() : sameFs.path();
      QTemporaryDir outside;
      const QString target = folder + QStringLiteral("/clip.mp4");
      const QString linkTarget = outside.filePath(QStringLiteral("planted.mp4"));
      if (taken == File) {
        writeFile(target, "the user's own file");
      } else if (taken == DanglingLink) {
        ASSERT_TRUE(QFile::link(linkTarget, target));
      }

      const QByteArray data = bytesOf(300000);
      const QString from = source(data);
      const FileMove::Result moved = FileMove::toFreeName(from, target);
      ASSERT_TRUE(moved.ok()) << moved.errorText().toStdString();
      const QString expected = taken == Free ? target : folder + QStringLiteral("/clip(1).mp4");
      EXPECT_EQ(moved.path, expected);
      EXPECT_EQ(readFile(expected), data);
      EXPECT_FALSE(QFileInfo::exists(from));
      EXPECT_FALSE(QFileInfo::exists(linkTarget)) << "written through the link";
      if (taken == File) {
        EXPECT_EQ(readFile(target), "the user's own file");
      } else if (taken == DanglingLink) {
        EXPECT_EQ(QFileInfo(target).symLinkTarget(), linkTarget);
      }
      // No hidden copy is left beside the file.
      EXPECT_EQ(entries(folder).size(), taken == Free ? 1 : 2) << entries(folder).join(' ').toStdString();
    }
  }
}

TEST_F(FileMoveTest, AFullDiskLeavesTheSourceAndNothingAtTheTarget) {
  apptest::SmallTmpfs small(64 * 1024);
  if (!small.problem().isEmpty()) GTEST_SKIP() << small.problem().toStdString();
  // Just over the room there is: the copy fails at its last blocks.
  const QByteArray data = bytesOf(64 * 1024 + 10888);
  const QString from = source(data);
  const FileMove::Result moved = FileMove::toFreeName(from, small.filePath(QStringLiteral("big.mp4")));
  EXPECT_FALSE(moved.ok());
  EXPECT_EQ(moved.error, ENOSPC);
  EXPECT_EQ(moved.errorText(), QStringLiteral("No space left on device"));
  EXPECT_TRUE(entries(small.path()).isEmpty()) << entries(small.path()).join(' ').toStdString();
  EXPECT_EQ(readFile(from), data);
}

// A process killed while it copies (here by the file size limit, which
// ends it with SIGXFSZ in the middle of a write) leaves nothing under the
// user's name; the next move finds the complete source, takes the plain
// name and clears the half copy.
TEST_F(FileMoveTest, AKillDuringTheCopyLeavesNoFileUnderTheName) {
  apptest::SmallTmpfs other(4 << 20);
  if (!other.problem().isEmpty()) GTEST_SKIP() << other.problem().toStdString();
  const QByteArray data = bytesOf(3 << 20);
  const QString from = source(data);
  const QString target = other.filePath(QStringLiteral("clip.mp4"));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    FileMove::toFreeName(from, target);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the copy was not cut short: " << status;
  EXPECT_FALSE(QFileInfo::exists(target)) << "a half file under the user's name";
  EXPECT_EQ(readFile(from), data);

  const FileMove::Result moved = FileMove::toFreeName(from, target);
  ASSERT_TRUE(moved.ok()) << moved.errorText().toStdString();
  EXPECT_EQ(moved.path, target);
  EXPECT_EQ(readFile(target), data);
  EXPECT_EQ(entries(other.path()), QStringList{QStringLiteral("clip.mp4")});
}

TEST_F(FileMoveTest, AMissingFolderOrSourceIsAFailureWithItsReason) {
  const FileMove::Result noFolder =
      FileMove::toFreeName(source("x"), work_.filePath(QStringLiteral("missing/clip.mp4")));
  EXPECT_FALSE(noFolder.ok());
  EXPECT_EQ(noFolder.error, ENOENT);
  const FileMove::Result noSource =
      FileMove::toFreeName(work_.filePath(QStringLiteral("gone.mp4")), work_.filePath(QStringLiteral("clip.mp4")));
  EXPECT_FALSE(noSource.ok());
  EXPECT_FALSE(noSource.errorText().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(work_.filePath(QStringLiteral("clip.mp4"))));
}

}  // namespace
