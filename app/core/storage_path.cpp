/*
 * Decides where the program's data lives, turns titles into usable file names, and holds small
 * helpers for text, links, JSON and the desktop. The data root is worked out once and cached; the
 * data folders are built from it through underRoot, which passes on the empty string of a refused
 * root. File names go through safeFileName first, and uniqueFileName then looks for a free one;
 * numberingBase and isNameOrNumberedForm recognise its numbered names by building them again with
 * the same numberedName. Failures come back as empty strings or false.
 */
#include "core/storage_path.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <sys/stat.h>

namespace {

// A refused root is empty, just like one not asked for yet; `computed` tells the two apart, so a
// refusal is logged once and not worked out again.
struct DataRootState {
  bool computed = false;
  QString root;     // ends in '/', or empty when refused
  QString problem;  // the user-facing reason when refused
};

DataRootState& dataRootState() {
  static DataRootState state;
  return state;
}

// A folder under the data root, made when missing; empty when the root is
// refused, so callers never fall back to a relative path.
QString underRoot(const QString& sub) {
  const QString root = StoragePath::dataRoot();
  if (root.isEmpty()) return QString();
  return StoragePath::makeDir(root, sub);
}

// Each becomes a space in safeFileName, not nothing, so that words stay apart: "a_b#1" turns into
// "a b 1". '/' must stay in the list, or a title could name a folder.
const QChar kUnsafeFileNameChars[] = {'\\', '/', ':', '*', '?', '"', '<', '>',
                                      '|',  '\'', '%', '_', '#', '\r', '\n', '\t'};

}  // namespace

QSharedPointer<StoragePath> StoragePath::instance() {
  static QSharedPointer<StoragePath> self(new StoragePath);
  return self;
}

// Swaps the last part of the location for the program's own folder: "/home/u/.local/share/app"
// gives "/home/u/.local/share/tuwa/". The closing '/' is relied on by makeDir, which joins without
// adding one. *problem is written only on a refusal.
QString StoragePath::dataRootFor(const QString& appDataLocation, QString* problem) {
  QString location = appDataLocation;
  const int slash = location.lastIndexOf('/');
  if (slash >= 0) location = location.left(slash + 1) + QStringLiteral("tuwa");
  if (location.contains('"')) {
    *problem = QStringLiteral(
                   "Fetchora cannot keep its data in \"%1\" because the path holds a double quote "
                   "(\"). Set XDG_DATA_HOME to a folder without one.")
                   .arg(location);
    return QString();
  }
  return location + '/';
}

// The first call settles the root for the whole run; a later change of XDG_DATA_HOME has no
// effect.
QString StoragePath::dataRoot() {
  DataRootState& state = dataRootState();
  if (state.computed) return state.root;
  state.computed = true;
  state.root = dataRootFor(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation), &state.problem);
  if (state.root.isEmpty())
    qWarning().noquote() << state.problem;
  else
    QDir().mkpath(state.root);
  return state.root;
}

QString StoragePath::dataRootProblem() {
  // Called for its side effect: the problem is filled in only once the root has been worked out.
  dataRoot();
  return dataRootState().problem;
}

bool StoragePath::isDataFolder(const QString& folder) {
  const QString root = dataRoot();
  if (root.isEmpty() || folder.isEmpty()) return false;
  // A folder not made yet has no canonical path: its written one counts.
  const auto resolved = [](const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
  };
  const QString inside = resolved(folder);
  const QString top = resolved(root);
  // The '/' is needed: without it "/data/tuwa2" would count as lying inside "/data/tuwa". Both
  // sides are resolved first, so a symbolic link into the data root is recognised, and the root's
  // own closing '/' is gone by then.
  return inside == top || inside.startsWith(top + QLatin1Char('/'));
}

QString StoragePath::databaseDir() { return underRoot(QStringLiteral(".029m3gex2gxd2rt/")); }

QString StoragePath::databaseFile(const QString& name) {
  const QString dir = databaseDir();
  // Without this check a refused root would leave a bare file name, which is relative to the
  // current directory.
  if (dir.isEmpty()) return QString();
  return dir + name + QStringLiteral(".vdb");
}

QString StoragePath::downloadingDir() {
  return underRoot(QStringLiteral(".f2fbce70f1c24752bf48/.70155db09de9/downloading/"));
}

QString StoragePath::scriptsDir() {
  return underRoot(QStringLiteral(".f2fbce70f1c28752bf/.70155da/static_cast/"));
}

QString StoragePath::thumbnailFile(const QString& link) {
  const QString dir = underRoot(QStringLiteral("storages/.jejngxbb80/thumbnail/"));
  if (dir.isEmpty()) return QString();
  // The hash gives each link a fixed name of 32 hex digits, whatever its length or characters, so
  // the same link finds the same file again.
  const QByteArray digest = QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Md5);
  return dir + QString::fromLatin1(digest.toHex()) + QStringLiteral(".png");
}

// Lies beside the program, not under the data root, so a refused root does not affect it.
QString StoragePath::configFile() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/info/config");
}

QString StoragePath::imagesDir() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/info/imgs/");
}

// Built from the unchanged AppLocalDataLocation, not from dataRoot(), whose last folder differs.
QString StoragePath::cookiesDbFile() {
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
         QStringLiteral("/QtWebEngine/Default/Cookies");
}

QString StoragePath::uiFontFamily() { return QStringLiteral("DejaVu Sans"); }

QFont StoragePath::uiFont(int pixelSize) {
  QFont font(uiFontFamily());
  font.setPixelSize(pixelSize);
  return font;
}

QString StoragePath::elidedText(const QString& text, const QFont& font, int maxWidth) {
  return QFontMetrics(font).elidedText(text, Qt::ElideRight, maxWidth);
}

int StoragePath::textWidth(const QString& text, const QFont& font) {
  return QFontMetrics(font).horizontalAdvance(text);
}

int StoragePath::textHeight(const QFont& font, int extra) { return QFontMetrics(font).height() + extra; }

// The text is joined on after arg() has run, so a "%1" inside it is not taken for a placeholder.
QString StoragePath::richText(const QString& text) {
  return QStringLiteral(
             "<html><head/><body><p><span style=\" font-family:'%1'; "
             "font-size:14px; color:#555555;\">").arg(uiFontFamily()) +
         text + QStringLiteral("</span></p></body></html>");
}

// Hours appear only from 3600 on: 125 gives "02:05", 3725 gives "01:02:05". Two digits are a
// minimum, so 360000 gives "100:00:00".
QString StoragePath::durationText(int seconds) {
  if (seconds < 0) return QStringLiteral("00:00");
  const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  if (seconds < 3600) return two(seconds / 60) + ':' + two(seconds % 60);
  return two(seconds / 3600) + ':' + two(seconds % 3600 / 60) + ':' + two(seconds % 60);
}

// Units are steps of 1024: 1536 gives "1.50KB". GB is the largest, so 2 TB shows as "2048.00GB".
// With dashForm, zero and negative sizes become "--".
QString StoragePath::sizeText(qint64 bytes, bool dashForm) {
  if (dashForm && bytes <= 0) return QStringLiteral("--");
  if (bytes < 1024) return QStringLiteral("%1B").arg(bytes);
  const auto scaled = [bytes](double unit, const char* suffix) {
    return QString::number(static_cast<double>(bytes) / unit, 'f', 2) + QLatin1String(suffix);
  };
  if (bytes < 1048576) return scaled(1024.0, "KB");
  if (bytes < 1073741824) return scaled(1048576.0, "MB");
  return scaled(1073741824.0, "GB");
}

namespace {

// Linux file systems commonly limit a name to 255 bytes, not characters, so lengths are measured
// in UTF-8.
constexpr int kMaxNameBytes = 255;

// The longest start of `name` whose UTF-8 form fits `bytes`, cut between
// characters, never inside one.
QString cutToBytes(const QString& name, int bytes) {
  QByteArray utf8 = name.toUtf8();
  if (utf8.size() <= bytes) return name;
  // A negative budget, left by a very long suffix, counts as 0. The loop then steps back over
  // continuation bytes (10xxxxxx): "aé" is 61 C3 A9, and a cut at 2 would split the "é", so it
  // moves to 1 and leaves "a".
  int cut = qMax(bytes, 0);
  while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  utf8.truncate(cut);
  return QString::fromUtf8(utf8);
}

// Characters a title may carry that make a name lie about itself: controls
// (a bell, a terminal escape) and the bidirectional embeddings, overrides
// and isolates that show "evil\u202Efdp.exe" as "evilexe.pdf".
bool isHiddenControl(uint c) {
  // Control characters that are also white space, such as a tab, are kept here; safeFileName turns
  // them into spaces later, so "a\tb" becomes "a b" and not "ab".
  if (QChar::category(c) == QChar::Other_Control) return !QChar::isSpace(c);
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString withoutHiddenControls(const QString& text) {
  // Whole code points are tested, so a character stored as a surrogate pair is kept or dropped as
  // one.
  const QVector<uint> codes = text.toUcs4();
  QVector<uint> kept;
  kept.reserve(codes.size());
  for (const uint c : codes)
    if (!isHiddenControl(c)) kept.append(c);
  return kept.size() == codes.size() ? text : QString::fromUcs4(kept.constData(), kept.size());
}

}  // namespace

// Returns the name without the extension, which only counts towards the length. The order matters:
// characters are replaced before simplified() so that the new spaces collapse, and "a/b: c" ends
// as "a b c". A title with nothing left becomes "unnamed".
QString StoragePath::safeFileName(const QString& title, const QString& extension) {
  QString name = withoutHiddenControls(title.normalized(QString::NormalizationForm_C));
  for (const QChar c : kUnsafeFileNameChars) name.replace(c, QLatin1Char(' '));
  name = name.simplified();
  // A leading dot would hide the file (".bashrc").
  int start = 0;
  while (start < name.size() && (name[start] == '.' || name[start] == ' ')) ++start;
  // With ".mp4" 251 bytes remain for the name. The trimming of the end must follow the cut, which
  // can itself leave a space or a dot last.
  name = cutToBytes(name.mid(start), kMaxNameBytes - extension.toUtf8().size());
  while (!name.isEmpty() && (name.endsWith(' ') || name.endsWith('.'))) name.chop(1);
  return name.isEmpty() ? QStringLiteral("unnamed") : name;
}

bool StoragePath::isTaken(const QString& path) {
  // lstat, not stat: a dangling link is a name in use, and writing through
  // it would put the file wherever the link points.
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A symbolic link is not plain even when it leads to a regular file, since lstat looks at the link
// itself.
bool StoragePath::isPlainFile(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

struct NameParts {
  QString folder;  // up to and with the last '/'
  QString base;
  QString extension;  // from the '.' on, or empty
};

// The three parts joined give the path back. "/a.b/film.tar.gz" splits into "/a.b/", "film.tar"
// and ".gz"; "/a.b/film" has no extension, as its last '.' lies before the last '/'.
NameParts splitName(const QString& path) {
  // Only a '.' inside the file name starts the extension; a dotted folder
  // name must not be split.
  const int slash = path.lastIndexOf('/');
  const int dot = path.lastIndexOf('.');
  const bool hasExtension = dot > slash;
  return {path.left(slash + 1), path.mid(slash + 1, (hasExtension ? dot : path.size()) - slash - 1),
          hasExtension ? path.mid(dot) : QString()};
}

QString numberedName(const NameParts& name, int counter) {
  // The counter must not push a name that fits over the limit.
  const QString suffix = QStringLiteral("(%1)").arg(counter) + name.extension;
  return name.folder + cutToBytes(name.base, kMaxNameBytes - suffix.toUtf8().size()) + suffix;
}

// The counter a numbered name's base ends with ("name(3)": 3); -1 when none.
int counterOf(const QString& base) {
  // Nine digits at most keep toInt() within an int; a longer number in brackets is treated as part
  // of the name.
  static const QRegularExpression counter(QStringLiteral("\\((\\d{1,9})\\)$"));
  const QRegularExpressionMatch match = counter.match(base);
  return match.hasMatch() ? match.captured(1).toInt() : -1;
}

}  // namespace

// A free path is returned as it is. Otherwise numbers are tried from 1 on the name in numberFrom,
// if given: with "film(1).mp4" taken and numberFrom "film.mp4", the next candidates are
// "film(1).mp4" and "film(2).mp4", not "film(1)(1).mp4".
QString StoragePath::uniqueFileName(const QString& path, const QString& numberFrom) const {
  if (!isTaken(path)) return path;
  const NameParts name = splitName(numberFrom.isEmpty() ? path : numberFrom);
  for (int counter = 1;; ++counter) {
    const QString candidate = numberedName(name, counter);
    if (!isTaken(candidate)) return candidate;
  }
}

// For the title "Film", "/d/Film(2).mp4" gives "/d/Film.mp4", a base to number from. The numbered
// name is built again and compared, not just stripped of its counter, because numberedName may
// have shortened a long base.
QString StoragePath::numberingBase(const QString& path, const QString& title) {
  const NameParts name = splitName(path);
  const QString plain = name.folder + safeFileName(title, name.extension) + name.extension;
  const int number = counterOf(name.base);
  // Exactly the name the dialog makes for that counter: "(01)", or a
  // counter after a name that is not the title's, is the user's text.
  if (number >= 0 && numberedName(splitName(plain), number) == path) return plain;
  return path;
}

bool StoragePath::isNameOrNumberedForm(const QString& candidate, const QString& path) {
  if (path.isEmpty()) return false;
  if (candidate == path) return true;
  const int number = counterOf(splitName(candidate).base);
  // Counters start at 1, as in uniqueFileName, so "film(0).mp4" is no numbered form of "film.mp4";
  // "film(03).mp4" is none either, since the name built again reads "film(3).mp4".
  return number >= 1 && numberedName(splitName(path), number) == candidate;
}

QString StoragePath::makeDir(const QString& base, const QString& sub) {
  const QString dir = base + sub;
  if (!QFileInfo::exists(dir)) QDir().mkpath(dir);
  return dir;
}

// Empties the folder but leaves the folder itself; the recursive caller removes each subfolder
// after its contents, as rmdir takes only empty ones. The check for an empty path matters because
// QDir reads one as the current directory.
void StoragePath::removeDir(const QString& folder) {
  if (folder.isEmpty() || !QFileInfo::exists(folder)) return;
  QDir dir(folder);
  const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    // isDir() follows links, so a link to a folder needs the second test: it is removed as a file,
    // and the folder it leads to is left alone.
    if (entry.isDir() && !entry.isSymLink()) {
      removeDir(entry.absoluteFilePath());
      dir.rmdir(entry.fileName());
    } else {
      QFile::remove(entry.absoluteFilePath());
    }
  }
}

bool StoragePath::openFile(const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

void StoragePath::showInFolder(const QString& path, std::function<void()> notOpened) {
  const QString folder = QFileInfo(path).absolutePath();
  // Captures copies, because the D-Bus answer can arrive after showInFolder has returned.
  // notOpened may be empty and runs only when opening the folder fails too, either before the
  // return (no session bus) or later from the event loop.
  const auto openFolder = [folder, notOpened] {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)) && notOpened) notOpened();
  };

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openFolder();
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString()} << QString();
  // Asynchronous: a file manager that is slow to start must not freeze the
  // window; without one the folder opens instead.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [openFolder](QDBusPendingCallWatcher* w) {
                     if (w->isError()) openFolder();
                     // The watcher has no parent and so must delete itself; deleteLater, because
                     // it is still sending its signal here.
                     w->deleteLater();
                   });
}

void StoragePath::copyToClipboard(const QString& text) {
  static QMutex mutex;
  QMutexLocker lock(&mutex);
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

bool StoragePath::isUrl(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.contains('\n') || trimmed.contains(' ')) return false;
  static const QRegularExpression pattern(
      QStringLiteral("^((http|https|ftp)://|(www)\\.)(\\w+)(\\.?[\\.a-z0-9/:?%&=\\-_+#;]*)"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return pattern.match(trimmed).hasMatch();
}

bool StoragePath::isBlankUrl(const QString& text) {
  return text.isEmpty() || text == QLatin1String("/") || text == QLatin1String("blank") ||
         text == QLatin1String("about:blank");
}

namespace {

bool parseJson(const QString& text, QJsonDocument& doc) {
  QJsonParseError error{};
  doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  return error.error == QJsonParseError::NoError;
}

}  // namespace

// `out` is changed only on success; valid JSON of another kind, such as "{}", is refused as well.
bool StoragePath::parseJsonArray(const QString& text, QJsonArray& out) {
  QJsonDocument doc;
  if (!parseJson(text, doc) || !doc.isArray()) return false;
  out = doc.array();
  return true;
}

bool StoragePath::parseJsonObject(const QString& text, QJsonObject& out) {
  QJsonDocument doc;
  if (!parseJson(text, doc) || !doc.isObject()) return false;
  out = doc.object();
  return true;
}
