#include "core/vimage_tool.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QMutexLocker>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_replace.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"

namespace {

// A thumbnail is a few hundred KiB at most; anything near this is no
// thumbnail, and an endless answer must not fill the disk.
constexpr int kThumbnailCapKiB = 4 * 1024;
// The engine's report of a transfer it ended because the file outgrew its
// cap (or could not be written): trying again gives the same.
constexpr int kWriteFailed = 23;

// Whether Qt reads the file as a picture (by its content, not its name).
bool readsAsImage(const QString& path) {
  QImageReader reader(path);
  reader.setDecideFormatFromContent(true);
  return reader.canRead();
}

// Only a plain file at the cache name is a picture we fetched. Anything
// else there (a link planted in the data folder) is no picture of ours: the
// name is freed for the download, and the rows never rewrite what it
// leads to.
bool isCachedPicture(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(name.constData(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) ::unlink(name.constData());
  return S_ISREG(st.st_mode) && st.st_size > 100;
}

}  // namespace

VImageTool::VImageTool(QObject* parent) : QThread(parent) {
  VrelayUtil* engine = VrelayUtil::instance().data();
  connect(engine, &VrelayUtil::sDownloadBegin, this, &VImageTool::onDownloadBegin);
  connect(engine, &VrelayUtil::sDownloadDone, this, &VImageTool::onDownloadDone);
}

VImageTool* VImageTool::instance(QObject* parent) {
  static VImageTool* self = new VImageTool(parent);
  return self;
}

int VImageTool::addTask(const QString& url, const QString& imgpath) {
  bool start = false;
  {
    QMutexLocker lock(&mutex_);
    if (!active_) {
      active_ = true;
      start = true;
    }
  }
  // A worker told to stop may still be on its way out.
  if (start) {
    wait();
    this->start(QThread::InheritPriority);
  }
  auto task = ImageTaskPtr::create();
  task->url = url;
  task->imgpath = imgpath;
  QMutexLocker lock(&mutex_);
  task->id = ++nextId_;
  queue_.append(task);
  wake_.wakeOne();
  return task->id;
}

void VImageTool::stop() {
  QMutexLocker lock(&mutex_);
  active_ = false;
  wake_.wakeAll();
}

void VImageTool::run() {
  for (;;) {
    QMutexLocker lock(&mutex_);
    while (active_ && queue_.isEmpty()) wake_.wait(&mutex_);
    if (!active_) return;
    const ImageTaskPtr task = queue_.takeFirst();
    lock.unlock();

    if (isCachedPicture(task->imgpath)) {
      emit sUpdateImage(task->id, task->imgpath);
      continue;
    }
    // Held across the call: the engine may report on this download before
    // its id is recorded, and the report must find its task.
    lock.relock();
    ++task->attempts;
    const int id = VrelayUtil::instance()->downloadFile(task->url, task->imgpath, 0, 0, kThumbnailCapKiB, QString());
    if (id > 0) running_.insert(id, task);
  }
}

void VImageTool::onDownloadBegin(int callbackId, int httpCode, qlonglong /*totoalSize*/, bool /*isHttpLive*/) {
  if (httpCode == 200) return;
  QMutexLocker lock(&mutex_);
  const ImageTaskPtr task = running_.take(callbackId);
  if (!task) return;
  if (httpCode == kWriteFailed) {
    QFile::remove(task->imgpath);
    return;
  }
  if (task->attempts >= 10) return;
  queue_.append(task);
  wake_.wakeOne();
}

void VImageTool::onDownloadDone(int callbackId, int /*threadIdx*/) {
  ImageTaskPtr task;
  {
    QMutexLocker lock(&mutex_);
    task = running_.take(callbackId);
  }
  if (!task) return;
  // An error page or other text under a picture's link is no thumbnail.
  if (!readsAsImage(task->imgpath)) {
    QFile::remove(task->imgpath);
    return;
  }
  emit sUpdateImage(task->id, task->imgpath);
}

bool VImageTool::composeThumbnail(const QString& path, int width, int height, const QString& text, int radius) {
  QImage picture;
  if (!picture.load(path) || picture.isNull()) return false;
  const int w = width;
  const int h = height == 0 ? width : height;
  const float ratioW = static_cast<float>(w) / static_cast<float>(picture.width());
  const float ratioH = static_cast<float>(h) / static_cast<float>(picture.height());
  QImage scaled;
  if (qAbs(ratioW - ratioH) < 0.00001f) {
    scaled = picture.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  } else {
    const float ratio = qMax(ratioW, ratioH);
    scaled = picture.scaled(static_cast<int>(picture.width() * ratio), static_cast<int>(picture.height() * ratio),
                            Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  QImage canvas(w, h, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, w, h), radius, radius);
  painter.setClipPath(clip);
  if (scaled.width() < w || scaled.height() < h) painter.fillRect(0, 0, w, h, Qt::black);
  painter.drawImage((w - scaled.width()) / 2, (h - scaled.height()) / 2, scaled);
  if (!text.isEmpty()) {
    QFont font(StoragePath::uiFontFamily());
    font.setPixelSize(10);
    painter.setFont(font);
    const QFontMetrics metrics(font);
    const int tw = metrics.horizontalAdvance(text);
    const int th = metrics.height();
    const QRect badge(w - tw - 11, h - th - 5, tw + 6, th);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(badge, 2, 2);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, text);
  }
  painter.end();
  QByteArray png;
  QBuffer buffer(&png);
  return buffer.open(QIODevice::WriteOnly) && canvas.save(&buffer, "png") &&
         FileReplace::write(path, png, FileReplace::Durability::Cache);
}

bool VImageTool::isPngFile(const QString& path) {
  QImage image;
  if (!image.load(path)) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = file.read(4);
  return head.size() == 4 && static_cast<unsigned char>(head[0]) == 0x89 && head.mid(1) == "PNG";
}

// ---- loading animation ----

namespace {

struct FrameSet {
  int width, height, dots;
  double largest, smallest;
  const char* text;
};

bool frameSetFor(int key, FrameSet& set) {
  switch (key) {
    case 1: set = {90, 90, 10, 10.0, 1.0, nullptr}; return true;
    case 2: set = {30, 30, 6, 4.0, 1.0, nullptr}; return true;
    case 4: set = {120, 120, 10, 10.0, 1.0, "Loading"}; return true;
    default: return false;
  }
}

}  // namespace

VLoadingImageManage::VLoadingImageManage() : default_(30, 30) { default_.fill(Qt::transparent); }

VLoadingImageManage* VLoadingImageManage::instance() {
  static VLoadingImageManage* self = new VLoadingImageManage;
  return self;
}

void VLoadingImageManage::loadingFrames(int key) {
  FrameSet set{};
  if (frames_.contains(key) || !frameSetFor(key, set)) return;
  const int textBand = set.text ? set.height / 3 : 0;
  const int c = (qMin(set.width, set.height) - textBand) / 2;
  const double radius = c - set.largest / 2 - 1;
  QVector<double> dotRadius(set.dots);
  QVector<QPoint> at(set.dots);
  for (int i = 0; i < set.dots; ++i) {
    dotRadius[i] = set.largest / 2 - i * (set.largest - set.smallest) / (2.0 * (set.dots - 1));
    const double theta = -i * (360.0 / set.dots) * 0.017453292;
    at[i] = QPoint(static_cast<int>(c + radius * qCos(theta)), static_cast<int>(c - radius * qSin(theta)));
  }
  const QColor colour(QStringLiteral("#00a8fb"));
  QVector<QPixmap> frames;
  for (int k = 0; k < set.dots; ++k) {
    QPixmap frame(set.width, set.height);
    frame.fill(Qt::transparent);
    QPainter painter(&frame);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.setPen(colour);
    painter.setBrush(colour);
    for (int j = 0; j < set.dots; ++j) {
      const double r = dotRadius[((k - j) % set.dots + set.dots) % set.dots];
      painter.drawEllipse(QPointF(at[j]), r, r);
    }
    if (set.text) {
      QFont font(StoragePath::uiFontFamily());
      font.setPixelSize(14);
      painter.setFont(font);
      const QString line = QString::fromLatin1(set.text) + QStringLiteral(" .").repeated(k % 5 + 1);
      painter.drawText(QRect(10, (set.height - 1) - textBand + 10, set.width, textBand - 10),
                       Qt::AlignLeft, line);
    }
    painter.end();
    frames.append(frame);
  }
  frames_.insert(key, frames);
}

QPixmap VLoadingImageManage::frame(int key, int index) const {
  const QVector<QPixmap> set = frames_.value(key);
  if (set.isEmpty()) return default_;
  return set.at(((index % set.size()) + set.size()) % set.size());
}
