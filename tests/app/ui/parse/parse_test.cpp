// A search hit parsed on demand, its quality rows and the downloads they ask for.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <ios>
#include <sys/stat.h>

#include "app_test_kit.h"
#include "core/cookies_manage.h"
#include "core/data_manage.h"
#include "core/library_item.h"
#include "core/storage_path.h"
#include "fake_engine.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/parse/vparse_result_container.h"
#include "ui/parse/vquality_item_wd.h"
#include "ui/parse/vsubtitle_item_wd.h"
#include "ui/search/vresult_item_detail_wd.h"
#include "ui/search/vresult_item_wd.h"
#include "ui/vlogin_notice.h"
#include "ui_answers.h"

using answers::video;

namespace {

// Two tracks rather than one, so that index 1 and index 0 give different links. The panel test
// relies on this order: subtitle row 1 must yield de.vtt, lyric row 0 must yield en.vtt, and index
// 2 must be out of range.
QJsonArray subtitles() {
  return QJsonArray{QJsonObject{{"abbr", "en"}, {"showname", "English"}, {"url", "http://127.0.0.1:9/en.vtt"}},
                    QJsonObject{{"abbr", "de"}, {"showname", "Deutsch"}, {"url", "http://127.0.0.1:9/de.vtt"}}};
}

// An unparsed hit in a list, as the results list makes it.
struct Hit : ::testing::Test {
  // The call log is shared by the tests of this program, so it is cleared first; otherwise
  // lastOf() could find a call of an earlier test. The hit must be given its list item, because
  // the tests read the row height from that item's size hint. The list is shown because
  // isVisible() is true only when every ancestor is shown too.
  Hit() {
    fakeengine::clearCalls();
    list.resize(900, 600);
    item = new QListWidgetItem(&list);
    hit = new VResultItemWd(QJsonObject{{"title", "Clip"}, {"url", "http://127.0.0.1:9/watch?v=ab"}}, false, false,
                            &list);
    list.setItemWidget(item, hit);
    hit->setListItem(item);
    list.show();
  }
  // Goes through the real button, then returns the id the fake engine recorded for the newest
  // parse call. Tests pass that id to answerParse() so the answer reaches this hit. Each click
  // gives a new request, so an id kept from an earlier click must not be reused.
  int clickDownload() {
    QTest::mouseClick(hit->findChild<QPushButton*>(QStringLiteral("result_download_btn")), Qt::LeftButton);
    return fakeengine::lastOf(QStringLiteral("parseUtubedlUrl")).id;
  }
  // Looked up anew at each call and null when no such button exists, so a test should assert on it
  // before using it.
  QPushButton* retry() const { return hit->findChild<QPushButton*>(QStringLiteral("detail_retry_btn")); }

  // Owns the other two: the item is created in this list and the hit is its child widget, so both
  // go when the list is destroyed and the raw pointers are never deleted here.
  QListWidget list;
  QListWidgetItem* item = nullptr;
  VResultItemWd* hit = nullptr;
};

}  // namespace

TEST_F(Hit, OneMediumAnswerBuildsVideoMusicAndSubtitleRows) {
  // The row's height follows its state, and the tests of this fixture pin the numbers: 134 before
  // parsing, 250 while analysing, 200 after a failure, then 270 for three rows and 400 for six. A
  // change of layout has to be carried into all of them.
  EXPECT_EQ(item->sizeHint().height(), 134);
  const int id = clickDownload();
  EXPECT_EQ(fakeengine::lastOf(QStringLiteral("parseUtubedlUrl")).text, QStringLiteral("http://127.0.0.1:9/watch?v=ab"));
  EXPECT_EQ(hit->parseState(), VResultItemWd::Analysing);
  EXPECT_EQ(item->sizeHint().height(), 250);

  fakeengine::answerParse(id + 100, 200, "{}");  // another row's answer
  // Several hits can be waiting at once, so an answer with an id that is not this hit's own must
  // leave its state alone.
  EXPECT_EQ(hit->parseState(), VResultItemWd::Analysing);
  // Six qualities go in, best first, but only the first four get a row: 360p and 240p are left
  // out. The loop below compares row i with videos[i], so it checks the order as well as the
  // choice.
  const QJsonArray videos{video("2160p"), video("1080p"), video("720p"), video("480p"), video("360p"), video("240p")};
  fakeengine::answerParse(id, 200,
                          answers::parsed(answers::medium(videos, QJsonArray{video("128k", "m4a")}, subtitles())));
  EXPECT_EQ(hit->parseState(), VResultItemWd::Parsed);
  const QVector<QWidget*> rows = hit->detail()->rows();
  ASSERT_EQ(rows.size(), 6);  // four video rows, the music row, the subtitle row
  for (int i = 0; i < 4; ++i) EXPECT_EQ(qobject_cast<VQualityItemWd*>(rows[i])->qualityText(), videos[i].toObject()["formatNote"].toString());
  EXPECT_EQ(qobject_cast<VQualityItemWd*>(rows[4])->iconPath(), QStringLiteral(":/fch/resource/img/music.png"));
  EXPECT_NE(qobject_cast<VSubtitleItemWd*>(rows[5]), nullptr);
  EXPECT_EQ(item->sizeHint().height(), 400);
  EXPECT_TRUE(hit->panel()->meta.contains(QStringLiteral("Someone")));
  EXPECT_TRUE(hit->findChild<QPushButton*>(QStringLiteral("result_download_btn"))->isHidden());
}

// No audio list and no subtitles are given, yet three rows are expected: two videos plus the music
// row, which is still offered because the sound can be taken from a video. Only the subtitle row
// disappears.
TEST_F(Hit, TwoVideosWithoutSubtitlesGiveThreeRows) {
  const int id = clickDownload();
  fakeengine::answerParse(id, 200, answers::parsed(answers::medium({video("720p"), video("360p")}, {}, {})));
  EXPECT_EQ(hit->detail()->rows().size(), 3);
  EXPECT_EQ(item->sizeHint().height(), 270);
}

// Sound alone (an <audio> page, a direct m4a or mp3 link): the music row and
// nothing else; its Download sends the site's audio file to be made into the
// MP3 at the chosen bit rate.
TEST_F(Hit, AnAudioOnlyAnswerShowsTheMusicRow) {
  const int id = clickDownload();
  fakeengine::answerParse(id, 200, answers::parsed(answers::medium({}, QJsonArray{video("", "m4a")}, {})));
  EXPECT_EQ(hit->parseState(), VResultItemWd::Parsed);
  const QVector<QWidget*> rows = hit->detail()->rows();
  ASSERT_EQ(rows.size(), 1);
  auto* music = qobject_cast<VQualityItemWd*>(rows[0]);
  ASSERT_NE(music, nullptr);
  EXPECT_EQ(music->iconPath(), QStringLiteral(":/fch/resource/img/music.png"));
  EXPECT_TRUE(music->isVisibleTo(hit));
  auto* bitRate = music->findChild<QComboBox*>(QStringLiteral("music_combx"));
  ASSERT_NE(bitRate, nullptr);
  EXPECT_TRUE(bitRate->isVisibleTo(hit));
  // The third entry of the box is the 320 kbit/s one; the quality of the recorded download is
  // checked against it below.
  bitRate->setCurrentIndex(2);

  const QString chosen = QDir::tempPath() + QStringLiteral("/fetchora-ui-test-song.mp3");
  // The hook answers in place of the file dialog, which would otherwise block the test. It must be
  // set before the click and taken away before `chosen` goes out of scope, since the lambda holds
  // a reference to it.
  VDialogs::setSaveHook([&](QWidget*, const QString&, const QString&, const QString&) { return chosen; });
  QTest::mouseClick(music->findChild<QPushButton*>(QStringLiteral("quality_download_btn")), Qt::LeftButton);
  VDialogs::setSaveHook(nullptr);
  const FakeCall download = fakeengine::lastOf(QStringLiteral("downloadFile"));
  // The link of a test stream ends in its note, and this one has an empty note, so nothing follows
  // "/v/".
  EXPECT_EQ(download.extra, QStringLiteral("http://127.0.0.1:9/v/"));
  EXPECT_EQ(download.flags, 1);  // audio, converted to MP3
  EXPECT_EQ(download.quality, 320);
  EXPECT_TRUE(download.text.endsWith(QStringLiteral(".mp3"))) << download.text.toStdString();
}

TEST_F(Hit, FailuresSecondLoginsAndEmptyAnswersEndInRetry) {
  // Each case reaches Failed by another way: an HTTP error without a body, unreadable JSON, an
  // error code without a message, an error whose message holds a 404, a login asked for again, and
  // a good answer without any stream. The fourth shows that the text inside the answer decides the
  // note, not the outer code 400. Code 100031 fails at once, unlike 10003 in the next test, which
  // opens a login.
  const struct {
    int http;
    QByteArray text;
    const char* note;
  } cases[] = {{500, "", "No answer from the site scripts (code 500)."},
               {200, "{not json", "The site scripts gave no readable answer."},
               {200, answers::json({{"code", answers::code("10002")}}), "The site scripts failed."},
               {400,
                R"({"code":{"error":"10002","msg":"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found"}})",
                "The page was not found (HTTP 404)."},
               {200, answers::json({{"code", answers::code("100031", "http://127.0.0.1:9/in", "http://127.0.0.1:9/x")}}),
                "This site needs a login."},
               {200, answers::parsed(answers::medium({}, {}, {})), "nothing to download"}};
  for (const auto& c : cases) {
    const int id = clickDownload();
    fakeengine::answerParse(id, c.http, c.text);
    EXPECT_EQ(hit->parseState(), VResultItemWd::Failed) << c.text.constData();
    ASSERT_NE(retry(), nullptr);
    EXPECT_TRUE(retry()->isVisible());
    auto* note = hit->findChild<QLabel*>(QStringLiteral("detail_note_lab"));
    ASSERT_NE(note, nullptr) << c.text.constData();
    EXPECT_TRUE(note->isVisible()) << c.text.constData();
    // Compared as a whole, so rewording a note in the program means changing it in the table too.
    EXPECT_EQ(note->text(), QString::fromUtf8(c.note));
    EXPECT_FALSE(note->geometry().intersects(retry()->geometry())) << "beside Retry, not over it";
    EXPECT_EQ(item->sizeHint().height(), 200);
    // Retry parses again.
    const int before = fakeengine::callsOf(QStringLiteral("parseUtubedlUrl")).size();
    QTest::mouseClick(retry(), Qt::LeftButton);
    EXPECT_EQ(fakeengine::callsOf(QStringLiteral("parseUtubedlUrl")).size(), before + 1);
    // The click on Retry started a parse that nobody will answer. The state is put back by hand so
    // that the next case does not start from a hit that is still analysing.
    hit->setParseState(VResultItemWd::Failed);
  }
}

TEST_F(Hit, LoginRequestKeepsLoadingUntilTheWindowIsClosedByHand) {
  // The spy has to exist before the answer is given, because the login request is emitted while
  // the answer is handled.
  QSignalSpy toLogin(CookiesManage::instance(), &CookiesManage::toWebLogin);
  const int id = clickDownload();
  fakeengine::answerParse(id, 200, answers::json({{"code", answers::code("10003", "http://127.0.0.1:9/signin",
                                                                        "http://127.0.0.1:9/watch")}}));
  ASSERT_EQ(toLogin.count(), 1);
  EXPECT_EQ(hit->parseState(), VResultItemWd::Analysing);
  // Stands in for the user closing the login window. Until this signal the hit keeps waiting,
  // since a finished login could still let the parse go on; afterwards it must offer Retry instead
  // of loading forever.
  emit VLoginNotice::instance()->sLoginAbandoned();
  EXPECT_EQ(hit->parseState(), VResultItemWd::Failed);
  EXPECT_TRUE(retry()->isVisible());
}

// Asks the panel for its download requests directly, without dialogs or an engine, so null parents
// are enough. The table fixes how a row's stream becomes a media type, a format, a link and a
// quality text.
TEST(ParsePanel, EachRowAsksForItsDownload) {
  VParseResultContainer panel(nullptr, nullptr);
  // Only the 720p video has a separate audio link. That is why its request carries two links
  // joined by ";" with the music flag added, while the other two carry one link and the flag of
  // their stream type. "MPD" is in capitals on purpose: the type is recognised in either case, as
  // "mpd" and "M3U8" show further down.
  panel.loadVideos(answers::medium({video("720p", "mp4", "http://127.0.0.1:9/a720"), video("1080p", "MPD"),
                                    video("480p", "m3u8")},
                                   {}, {}));
  panel.loadSubtitles(answers::medium({}, {}, subtitles()));
  enum Row { Video, Music, Subtitle, Lyric };
  const struct {
    Row row;
    int idx;
    int bitRate;
    int media;
    const char* format;
    const char* link;
    const char* quality;
  } cases[] = {
      {Video, 0, -1, MEDIA_VIDEO | MEDIA_MUSIC, "mp4", "http://127.0.0.1:9/v/720p;http://127.0.0.1:9/a720", "720p"},
      {Video, 1, -1, MEDIA_VIDEO | MEDIA_MPD, "mp4", "http://127.0.0.1:9/v/1080p", "1080p"},
      {Video, 2, -1, MEDIA_VIDEO | MEDIA_M3U8, "mp4", "http://127.0.0.1:9/v/480p", "480p"},
      // No audio list: the lowest video gives the sound, and a separate
      // audio stream met on the way down wins over a later plain link.
      {Music, 0, 192, MEDIA_MUSIC | MEDIA_M3U8, "mp3", "http://127.0.0.1:9/a720", "192k"},
      {Subtitle, 1, 0, MEDIA_SUBTITLE, "vtt", "http://127.0.0.1:9/de.vtt", ""},
      {Lyric, 0, 0, MEDIA_LYRIC, "lrc", "http://127.0.0.1:9/en.vtt", ""},
  };
  for (const auto& c : cases) {
    // Video and music share qualityRequest(), told apart by its second argument; subtitle and
    // lyric share subtitleRequest(), where true means subtitle. The bit rate is passed only to the
    // first pair, so the 0 in the last two table rows has no effect.
    const DownloadRequest r = c.row == Video   ? panel.qualityRequest(c.idx, true, c.bitRate)
                              : c.row == Music ? panel.qualityRequest(c.idx, false, c.bitRate)
                                               : panel.subtitleRequest(c.row == Subtitle, c.idx);
    ASSERT_TRUE(r.valid) << c.link;
    EXPECT_EQ(r.mediaType, c.media) << c.link;
    EXPECT_EQ(r.format, QString::fromLatin1(c.format)) << c.link;
    EXPECT_EQ(r.link, QString::fromLatin1(c.link));
    EXPECT_EQ(r.quality, QString::fromLatin1(c.quality)) << c.link;
  }
  // Three videos and two subtitles are loaded, so 3 and 2 are each one past the end. An index out
  // of range must give an invalid request rather than the nearest row.
  EXPECT_FALSE(panel.qualityRequest(3, true, -1).valid);
  EXPECT_FALSE(panel.qualityRequest(-1, true, -1).valid);
  EXPECT_FALSE(panel.subtitleRequest(true, 2).valid);

  // The site's first audio stream, always made into an MP3 at the chosen
  // bit rate: an "m4a" format would reach the engine, which keeps an m4a.
  const struct {
    const char* firstExt;
    int bitRate;
    int media;
  } audioCases[] = {{"M3U8", 320, MEDIA_MUSIC | MEDIA_M3U8}, {"m4a", 192, MEDIA_MUSIC}, {"mpd", 128, MEDIA_MUSIC | MEDIA_MPD}};
  for (const auto& c : audioCases) {
    // A new panel for each case, so that the audio streams of the case before cannot be picked.
    // The second stream, "b", is there to show that the first one is taken whatever its type.
    VParseResultContainer withAudio(nullptr, nullptr);
    withAudio.loadAudios(answers::medium({}, {video("a", c.firstExt), video("b", "webm")}, {}));
    const DownloadRequest music = withAudio.qualityRequest(0, false, c.bitRate);
    EXPECT_EQ(music.mediaType, c.media) << c.firstExt;
    EXPECT_EQ(music.format, QStringLiteral("mp3")) << c.firstExt;
    EXPECT_EQ(music.quality, QStringLiteral("%1k").arg(c.bitRate)) << c.firstExt;
    EXPECT_EQ(music.link, QStringLiteral("http://127.0.0.1:9/v/a")) << c.firstExt;
  }
}

TEST(ParsePanel, FormatNotesReadAsNumbers) {
  // Digits with at most one closing p or P count as a number; everything else gives 0. So "1080P"
  // is 1080, but "1080p60" is 0 and not 1080 or 108060.
  const struct {
    const char* note;
    int number;
  } cases[] = {{"1080p", 1080}, {"1080P", 1080}, {"1080", 1080}, {"1080p60", 0}, {"", 0}, {"auto", 0}};
  for (const auto& c : cases) EXPECT_EQ(VParseResultContainer::formatNoteNumber(QString::fromLatin1(c.note)), c.number) << c.note;
  // The parts are joined only when present: without a view count the date stands alone, and
  // without a date the views keep their trailing space. The comparison is exact, including the two
  // spaces before the dash.
  EXPECT_EQ(VParseResultContainer::viewText("1200", "2023-05-01"), QStringLiteral("1200 views  - 2023-05-01"));
  EXPECT_EQ(VParseResultContainer::viewText("", "2023-05-01"), QStringLiteral("2023-05-01"));
  EXPECT_EQ(VParseResultContainer::viewText("7", ""), QStringLiteral("7 views "));
}

TEST(ParsePanel, ChosenRowReachesTheEngineAfterTheSaveDialog) {
  fakeengine::clearCalls();
  QWidget view;
  VParseResultContainer panel(&view, &view);
  // The colon and the slash cannot stay in a suggested file name; the slash would even read as a
  // folder. The name expected below is "Clip the best.mp4".
  panel.title = QStringLiteral("Clip: the/best");
  panel.url = QStringLiteral("http://127.0.0.1:9/watch/1");
  panel.loadVideos(answers::medium({video("720p", "mp4", "http://127.0.0.1:9/a720")}, {}, {}));
  // Empty at first, which the hook returns as a cancelled dialog. The hook holds it by reference,
  // so filling it later turns the same hook into one that accepts.
  QString chosen;
  QStringList suggested;
  VDialogs::setSaveHook([&](QWidget*, const QString& title, const QString& file, const QString& filter) {
    // Only the last part of the path is kept, because the folder the dialog starts in depends on
    // the machine and is tested elsewhere.
    suggested << title + '|' + file.section('/', -1) + '|' + filter;
    return chosen;
  });
  QSignalSpy ball(DataManage::instance().data(), &DataManage::sShowBallAnimation);
  panel.onItemDownloadClicked(0, true, -1);  // cancelled
  // Cancelling must leave no trace: neither the animation that announces a download nor a call to
  // the engine.
  EXPECT_EQ(ball.count(), 0);
  EXPECT_TRUE(fakeengine::callsOf(QStringLiteral("downloadFile")).isEmpty());

  chosen = QDir::tempPath() + QStringLiteral("/fetchora-ui-test.mp4");
  panel.onItemDownloadClicked(0, true, -1);
  EXPECT_EQ(suggested.last(), QStringLiteral("Download Video|Clip the best.mp4|Videos (*.mp4)"));
  EXPECT_EQ(ball.count(), 1);
  const FakeCall download = fakeengine::lastOf(QStringLiteral("downloadFile"));
  EXPECT_EQ(download.extra, QStringLiteral("http://127.0.0.1:9/v/720p;http://127.0.0.1:9/a720"));
  EXPECT_EQ(download.flags, 2);  // video, post-processed by joining
  EXPECT_TRUE(download.text.contains(QLatin1Char(';')));  // two temporary names: video and audio
  VDialogs::setSaveHook(nullptr);
}

TEST(ParsePanel, EachKindOfSaveDialogOpensWhereItsLastFileWent) {
  QTemporaryDir dir;
  // The user has the standard folders (the test's home starts without them).
  for (const auto location : {QStandardPaths::MusicLocation, QStandardPaths::MoviesLocation})
    QDir().mkpath(QStandardPaths::writableLocation(location));
  // Kinds 2 and 8 share a standard folder, and so do 1 and 128. They are still remembered apart,
  // which the second loop below would show if two of them wrote to the same entry.
  const struct {
    int kind;
    QStandardPaths::StandardLocation home;
    const char* extension;
  } kinds[] = {{1, QStandardPaths::MusicLocation, ".mp3"},
               {2, QStandardPaths::MoviesLocation, ".mp4"},
               {8, QStandardPaths::MoviesLocation, ".vtt"},
               {128, QStandardPaths::MusicLocation, ".lrc"}};
  QString offered;
  QString answer;
  VDialogs::setSaveHook([&](QWidget*, const QString&, const QString& file, const QString&) {
    offered = file;
    return answer;
  });
  // One folder per kind, named after its number, so kind 8 uses "8" in the temporary folder and a
  // mix-up between kinds shows in the path.
  auto chosenFolder = [&](int kind) { return dir.filePath(QString::number(kind)); };
  for (const auto& k : kinds) {
    // An empty answer makes the first dialog a cancelled one: it reveals the starting folder
    // without storing anything. Only the second call, with a real answer, is remembered.
    answer.clear();
    VDialogs::saveFileDialog(nullptr, QStringLiteral("clip"), k.kind);
    EXPECT_EQ(QFileInfo(offered).absolutePath(), QStandardPaths::writableLocation(k.home)) << k.kind;
    // The folder has to exist, since a remembered folder that is missing is passed over for the
    // standard one.
    QDir().mkpath(chosenFolder(k.kind));
    answer = chosenFolder(k.kind) + QStringLiteral("/mine") + QLatin1String(k.extension);
    EXPECT_EQ(VDialogs::saveFileDialog(nullptr, QStringLiteral("clip"), k.kind), answer);
  }
  // Each kind opens in its own last folder; a cancelled dialog changes nothing.
  answer.clear();
  // Runs after all four choices are made, so a later kind overwriting an earlier one would be
  // noticed. These dialogs are cancelled too, and each must still offer the folder chosen before.
  for (const auto& k : kinds) {
    VDialogs::saveFileDialog(nullptr, QStringLiteral("clip"), k.kind);
    EXPECT_EQ(offered, chosenFolder(k.kind) + QStringLiteral("/clip") + QLatin1String(k.extension)) << k.kind;
  }
  // Kept on disk beside the library for the next run.
  EXPECT_TRUE(QFile::exists(StoragePath::dataRoot() + QStringLiteral("settings.ini")));
  // A folder that is gone gives way to the standard one.
  QDir(chosenFolder(1)).removeRecursively();
  VDialogs::saveFileDialog(nullptr, QStringLiteral("clip"), 1);
  EXPECT_EQ(QFileInfo(offered).absolutePath(), QStandardPaths::writableLocation(QStandardPaths::MusicLocation));
  VDialogs::setSaveHook(nullptr);
}

// A user who made the settings file private (chmod 600) or shared it with a
// group keeps that: each save of a folder chosen in a save dialog puts a
// file with that mode in its place, not the mode a new file would get.
TEST(ParsePanel, RememberingAFolderKeepsTheSettingsFilesMode) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString settings = StoragePath::dataRoot() + QStringLiteral("settings.ini");
  QString answer;
  VDialogs::setSaveHook([&](QWidget*, const QString&, const QString&, const QString&) { return answer; });
  // Creates the folder, lets the dialog answer with a file in it, and reports whether that answer
  // came back. Kind 2 is used throughout, so each call replaces the same remembered folder.
  const auto choose = [&](const QString& folder) {
    QDir().mkpath(dir.filePath(folder));
    answer = dir.filePath(folder + QStringLiteral("/clip.mp4"));
    return VDialogs::saveFileDialog(nullptr, QStringLiteral("clip"), 2) == answer;
  };
  // The first choice makes sure the settings file exists, so that there is something to change the
  // mode of.
  ASSERT_TRUE(choose(QStringLiteral("first")));
  ASSERT_TRUE(QFileInfo(settings).isFile());
  // With a umask of 022 a new file would get 0644, which is none of these three: 0600 and 0640
  // would be opened up, and 0664 would lose its group write bit.
  for (const mode_t mode : {0600, 0640, 0664}) {
    SCOPED_TRACE(QString::number(mode, 8).toStdString());
    ASSERT_EQ(::chmod(QFile::encodeName(settings).constData(), mode), 0);
    // The mode is written in octal, giving "chosen-600" for 0600. A new folder in each round means
    // that there is a changed value to save.
    const QString folder = QStringLiteral("chosen-%1").arg(mode, 0, 8);
    ASSERT_TRUE(choose(folder));
    struct stat st {};
    // lstat() does not follow links, so the check that follows is about the settings path itself
    // and not about a file it might point to.
    ASSERT_EQ(::lstat(QFile::encodeName(settings).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type bits, which st_mode also holds, and keeps the permission bits
    // together with set-id and sticky.
    EXPECT_EQ(st.st_mode & 07777, mode) << "mode 0" << std::oct << (st.st_mode & 07777);
    // The file was saved anew: the dialog now opens in the folder just chosen.
    EXPECT_EQ(VDialogs::startFolder(2), dir.filePath(folder) + QLatin1Char('/'));
  }
  VDialogs::setSaveHook(nullptr);
}

// With no folder remembered a dialog opens in the user's own folder for its
// kind, else in Downloads, else in the home folder; never in a folder that
// does not exist, where the dialog would fall back to the working folder.
TEST(ParsePanel, AFirstSaveDialogOpensInAnExistingFolderOfTheUser) {
  const QString home = QDir::homePath();  // a fresh temporary folder of the test main
  // If home were the working folder, a dialog that fell back to the working folder would look
  // right and the test would prove nothing.
  ASSERT_NE(home, QDir::currentPath());
  const struct {
    int kind;
    const char* own;
  } kinds[] = {{2, "Videos"}, {1, "Music"}, {4, "Pictures"}, {8, "Videos"}, {128, "Music"}};
  QString offered;
  // Returning an empty string cancels each dialog, so no folder is remembered and every stage goes
  // on testing the first-time choice.
  VDialogs::setSaveHook([&](QWidget*, const QString&, const QString& file, const QString&) {
    offered = file;
    return QString();
  });
  // Each stage adds folders to the user's home; expected: the kind's own
  // folder when it exists, else the fallback named.
  const struct {
    const char* stage;
    QStringList make;
    const char* fallback;
  } stages[] = {{"nothing but home", {}, ""},
                {"Downloads", {"Downloads"}, "Downloads"},
                {"the standard folders", {"Videos", "Music", "Pictures"}, "Downloads"}};
  for (const auto& stage : stages) {
    for (const QString& folder : stage.make) ASSERT_TRUE(QDir(home).mkpath(folder));
    for (const auto& k : kinds) {
      const QString own = QDir(home).filePath(QLatin1String(k.own));
      // Worked out from the disk at that moment. For kind 4 the second stage expects Downloads, as
      // Pictures does not exist yet; the third stage expects Pictures.
      const QString expected = QFileInfo(own).isDir() ? own : QDir(home).filePath(QLatin1String(stage.fallback));
      VDialogs::saveFileDialog(nullptr, QStringLiteral("clip"), k.kind);
      EXPECT_EQ(QFileInfo(offered).absolutePath(), QDir::cleanPath(expected)) << stage.stage << ' ' << k.kind;
      EXPECT_EQ(VDialogs::startFolder(k.kind), QDir::cleanPath(expected) + '/') << stage.stage << ' ' << k.kind;
    }
  }
  // The user's own names for the folders (xdg-user-dirs) are followed.
  ASSERT_TRUE(QDir(home).mkpath(QStringLiteral(".config")));
  QFile dirs(QDir(home).filePath(QStringLiteral(".config/user-dirs.dirs")));
  ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
  // Videos already exists in home from the last stage, so being offered Filme shows that the
  // configured name wins over the default one.
  dirs.write("XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  // Closing writes the buffered text to disk before the dialog needs it.
  dirs.close();
  ASSERT_TRUE(QDir(home).mkpath(QStringLiteral("Filme")));
  VDialogs::saveFileDialog(nullptr, QStringLiteral("clip"), 2);
  EXPECT_EQ(QFileInfo(offered).absolutePath(), QDir(home).filePath(QStringLiteral("Filme")));
  VDialogs::setSaveHook(nullptr);
}

TEST(ParsePanel, SubtitleRowPrefersTheSystemLanguageAndSwitchesItsIcon) {
  VSubtitleItemWd row;
  // Set before the languages are added, as the row makes its choice while they arrive. "de" must
  // match "DE", so the second entry is selected in place of the first.
  row.setSystemLanguage(QStringLiteral("de"));
  row.addLanguage(QStringLiteral("English"), QStringLiteral("en"));
  row.addLanguage(QStringLiteral("Deutsch"), QStringLiteral("DE"));
  row.addLanguage(QStringLiteral("French"), QStringLiteral("fr"));
  EXPECT_EQ(row.findChild<QComboBox*>(QStringLiteral("subtitle_combx"))->currentIndex(), 1);
  QSignalSpy download(&row, &VSubtitleItemWd::sSubtitleDownload);
  row.findChild<QRadioButton*>(QStringLiteral("subtitle_lyrics_radio"))->setChecked(true);
  EXPECT_TRUE(row.findChild<QWidget*>(QStringLiteral("subtitle_icon_lab"))->styleSheet().contains(QStringLiteral("lyrics.png")));
  row.findChild<QPushButton*>(QStringLiteral("subtitle_download_btn"))->click();
  // The arguments are those of subtitleRequest(): false because the lyrics button is checked, then
  // 1 for the selected language.
  EXPECT_EQ(download.at(0), (QVariantList{false, 1}));
}

TEST(ParsePanel, BatchDownloadNamesTheFileInTheChosenFolder) {
  fakeengine::clearCalls();
  VParseResultContainer panel(nullptr, nullptr);
  panel.title = QStringLiteral("Clip");
  panel.url = QStringLiteral("http://127.0.0.1:9/watch/1");
  // Nothing was loaded into this panel, so it has no stream to choose from and can only pass on
  // the page address and the wanted height. The folder comes as an argument, so no save dialog is
  // needed.
  panel.batchDownload(MEDIA_VIDEO, 720, QDir::tempPath() + QStringLiteral("/media/"));
  // No download link yet: the model asks the engine for the download format first.
  const FakeCall request = fakeengine::lastOf(QStringLiteral("parseUrl"));
  EXPECT_EQ(request.text, QStringLiteral("http://127.0.0.1:9/watch/1"));
  EXPECT_EQ(request.quality, 720);
  EXPECT_EQ(request.flags, 2);
}

// A title longer than a file name may be: the name the dialog suggests and
// the batch path both keep their extension within 255 bytes, cut between
// characters.
TEST(ParsePanel, LongTitlesGiveNamesThatFitWithTheirExtension) {
  fakeengine::clearCalls();
  QWidget view;
  VParseResultContainer panel(&view, &view);
  panel.url = QStringLiteral("http://127.0.0.1:9/watch/1");
  // Each title is too long in bytes: 300 for the letters, 400 for the two-byte characters, 320 for
  // the four-byte ones. The last two have fewer than 255 characters, so a limit counted in
  // characters would let them through.
  for (const QString& title : {QString(300, QLatin1Char('a')), QString(200, QChar(0x00e9)),
                               QString::fromUcs4(U"\U0001F600").repeated(80)}) {
    panel.clear();
    panel.title = title;
    panel.loadVideos(answers::medium({video("720p")}, {}, {}));
    QString suggested;
    VDialogs::setSaveHook([&](QWidget*, const QString&, const QString& file, const QString&) {
      suggested = file;
      return QString();
    });
    panel.onItemDownloadClicked(0, true, -1);
    VDialogs::setSaveHook(nullptr);
    const QByteArray name = QFileInfo(suggested).fileName().toUtf8();
    EXPECT_LE(name.size(), 255);
    // Guards against cutting too much. The extension leaves 251 bytes for the title; 62 four-byte
    // characters fill 248 of them, which makes 252 in all, so whole characters still fit above
    // this bound.
    EXPECT_GE(name.size(), 248);
    EXPECT_TRUE(name.endsWith(".mp4")) << name.constData();
    EXPECT_EQ(QString::fromUtf8(name).toUtf8(), name);

    // Created anew in each round, so the count of one belongs to this title alone. A batch shows
    // no dialog, and its file name is therefore read from the library item the signal carries.
    QSignalSpy inserted(DataManage::instance().data(), &DataManage::sInsertLibraryItem);
    panel.batchDownload(MEDIA_MUSIC, 128, QDir::tempPath() + QStringLiteral("/media/"));
    ASSERT_EQ(inserted.count(), 1);
    const QByteArray batchName = QFileInfo(inserted[0][0].value<LibraryItemPtr>()->filepath).fileName().toUtf8();
    EXPECT_LE(batchName.size(), 255);
    EXPECT_TRUE(batchName.endsWith(".mp3")) << batchName.constData();
  }
}

// The downloading folder and the rest of the data root are the program's
// own: a save dialog (a file, or a folder for a batch) that picks one of
// them is told why and opens again, until the user picks another or cancels.
TEST(ParsePanel, TheProgramsOwnFoldersAreRefusedAsSaveFolders) {
  QTemporaryDir dir;
  const QString own = StoragePath::downloadingDir();
  ASSERT_FALSE(own.isEmpty());
  QStringList refusals;
  // Answers every modal dialog with Ok so that the refusal does not block the test, and notes the
  // object name and text of message boxes for the checks below.
  VDialogs::setModalHook([&](QDialog* dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) refusals << box->objectName() + '|' + box->text();
    return int(QMessageBox::Ok);
  });
  const struct {
    const char* name;
    QString folder;
    bool refused;
  } cases[] = {
      {"the downloading folder", own, true},
      {"the data root", StoragePath::dataRoot(), true},
      {"a folder inside the data root", StoragePath::dataRoot() + "mine", true},
      {"the downloading folder through a link", dir.filePath("link"), true},
      {"a folder of the user's", dir.path(), false},
  };
  // The link has another path than the downloading folder but leads to it, so comparing the paths
  // as text would not be enough to refuse it.
  ASSERT_TRUE(QFile::link(own, dir.filePath("link")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString elsewhere = dir.filePath("elsewhere.mp4");
    for (const bool batch : {false, true}) {
      refusals.clear();
      // The first answer is the folder under test and the second one is acceptable, so a refusal
      // uses up both and an accepted folder only the first.
      QStringList answers = {QDir(c.folder).filePath("clip.mp4"), elsewhere};
      if (batch) answers = QStringList{c.folder, dir.path()};
      int asked = 0;
      // Past the end of the list value() gives an empty string, which counts as cancelling, so a
      // dialog that kept opening again would still come to an end.
      VDialogs::setSaveHook([&](QWidget*, const QString&, const QString&, const QString&) { return answers.value(asked++); });
      VDialogs::setFolderHook([&](QWidget*, const QString&, const QString&) { return answers.value(asked++); });
      const QString chosen = batch ? VDialogs::existingDirectory(nullptr, "save dir", dir.path())
                                   : VDialogs::saveFileDialog(nullptr, QStringLiteral("clip"), 2);
      EXPECT_EQ(chosen, c.refused ? answers[1] : answers[0]) << (batch ? "folder dialog" : "save dialog");
      // Needed beside the path check: for the user's own folder in the batch round both answers
      // are the same path, and only the number of dialogs shows that it was accepted at once.
      EXPECT_EQ(asked, c.refused ? 2 : 1);
      ASSERT_EQ(refusals.size(), c.refused ? 1 : 0);
      if (c.refused) {
        EXPECT_TRUE(refusals[0].startsWith("save_folder_refused|")) << refusals[0].toStdString();
        EXPECT_TRUE(refusals[0].contains("Fetchora's own data folder")) << refusals[0].toStdString();
      }
    }
  }
  VDialogs::setSaveHook(nullptr);
  VDialogs::setFolderHook(nullptr);
  VDialogs::setModalHook(nullptr);
}
