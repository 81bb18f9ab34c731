/*
 * Builds the whole About window in its constructor, which leaves nothing to call but showing it.
 * The widgets are laid out first, then styled and framed, and only then filled from the
 * application's configuration, which has to exist by that time. The about-us label stays empty
 * unless the configured address passes vui::webLink(), and a click on it goes through
 * vui::openWebLink().
 */
#include "ui/dialogs/vabout_win.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/app_config.h"
#include "ui/dialogs/vui_frame.h"
#include "ui/widgets/vui_links.h"

namespace {

// Applies by object name, including the names handed to placedLabel(); a name that differs leaves
// its widget with only the general QWidget and QLabel rules.
const char kAboutStyle[] =
    "QWidget{color:#515151;}\n"
    "QWidget#bgWd{border-radius:5px; border:1px solid #DBDCDD; background:#ffffff;}\n"
    "QWidget#titleWd{border-bottom: 1px solid #DBDCDD; background:#F0F3F5; border-top-left-radius:5px; "
    "border-top-right-radius:5px;}\n"
    "QWidget#iconWd{border-image: url(:/fch/resource/img/app.png);}\n"
    "QPushButton#closeBtn{margin:1px; border-image: url(:/fch/resource/img/close.png);}\n"
    "QPushButton#closeBtn:hover{border-image: url(:/fch/resource/img/close_active.png);}\n"
    "QPushButton#closeBtn:pressed{margin-left:2px; margin-top:2px;}\n"
    "QLabel{text-align: left center;}\n"
    "QLabel#titleLab{font-size: 14px; color:#515151; font-weight:400;}\n"
    "QLabel#appLabel{font-size: 16px;}\n"
    "QLabel#dateLabel{font-size: 10px;}\n"
    "QLabel#versionLabel{font-size: 10px;}\n";

// The label gets a fixed rectangle inside its parent and no layout, so text longer than the
// rectangle is cut off instead of moving its neighbours. The parent owns the label.
QLabel* placedLabel(QWidget* parent, const char* name, const QRect& geometry) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(geometry);
  return label;
}

}  // namespace

VAboutWin::VAboutWin(QWidget* parent) : VFramedDialog(parent) {
  setObjectName(QStringLiteral("VAboutWin"));
  // Tall enough for its one block of details: no empty space below them.
  resize(536, 152);
  bgWd_ = new QWidget(this);
  bgWd_->setObjectName(QStringLiteral("bgWd"));
  bgWd_->setGeometry(10, 10, 515, 401);
  auto* column = new QVBoxLayout(bgWd_);
  column->setObjectName(QStringLiteral("verticalLayout"));
  column->setSpacing(0);
  column->setContentsMargins(1, 1, 1, 1);
  titleWd_ = new QWidget(bgWd_);
  titleWd_->setObjectName(QStringLiteral("titleWd"));
  titleWd_->setFixedHeight(45);
  auto* titleRow = new QHBoxLayout(titleWd_);
  titleRow->setObjectName(QStringLiteral("horizontalLayout"));
  const QMargins defaults = titleRow->contentsMargins();
  // The left margin is fixed at 15 pixels, while the right and bottom ones stay at the style's
  // defaults.
  titleRow->setContentsMargins(15, 0, defaults.right(), defaults.bottom());
  auto* titleLab = new QLabel(tr("About"), titleWd_);
  titleLab->setObjectName(QStringLiteral("titleLab"));
  titleLab->setFixedHeight(40);
  titleRow->addWidget(titleLab);
  auto* closeBtn = new QPushButton(titleWd_);
  closeBtn->setObjectName(QStringLiteral("closeBtn"));
  closeBtn->setFixedSize(30, 30);
  closeBtn->setCursor(Qt::PointingHandCursor);
  titleRow->addWidget(closeBtn);
  connect(closeBtn, &QPushButton::clicked, this, &QDialog::accept);
  column->addWidget(titleWd_);
  auto* detailWd = new QWidget(bgWd_);
  detailWd->setObjectName(QStringLiteral("detailWd"));
  column->addWidget(detailWd);
  auto* iconWd = new QWidget(detailWd);
  iconWd->setObjectName(QStringLiteral("iconWd"));
  // The icon covers x from 30 up to 100, and the texts start at 130, which leaves a gap of 30
  // pixels.
  iconWd->setGeometry(30, 15, 70, 70);
  // The three texts stack by hand: 15 + 25 ends at 40 and the next starts at 41; 41 + 18 ends at
  // 59 and the last starts at 60. A change of one height means moving the labels below it.
  QLabel* appLabel = placedLabel(detailWd, "appLabel", QRect(130, 15, 171, 25));
  QLabel* versionLabel = placedLabel(detailWd, "versionLabel", QRect(130, 41, 171, 18));
  QLabel* dateLabel = placedLabel(detailWd, "dateLabel", QRect(130, 60, 171, 18));
  QLabel* aboutusLab = placedLabel(detailWd, "aboutusLab", QRect(380, 20, 111, 16));
  // The label must not open the link itself; it emits linkActivated instead, which the handler
  // below takes.
  aboutusLab->setOpenExternalLinks(false);
  setWindowTitle(tr("Dialog"));
  setStyleSheet(QString::fromLatin1(kAboutStyle));

  applyDialogFrame();

  // The configuration's texts are shown as plain text; only a checked web
  // link becomes the about-us anchor.
  const AppConfig* config = AppConfig::instance().data();
  for (QLabel* label : {appLabel, versionLabel, dateLabel}) label->setTextFormat(Qt::PlainText);
  appLabel->setText(config->appname);
  versionLabel->setText(config->version);
  dateLabel->setText(config->pubdate);
  const QUrl link = vui::webLink(config->aboutUsUrl);
  if (!link.isEmpty()) {
    const QString target = link.toString(QUrl::FullyEncoded) + QLatin1Char('/');
    // The address is percent-encoded above and HTML-escaped here, so a quote or an ampersand in it
    // cannot end the href attribute early.
    aboutusLab->setText(
        QStringLiteral("<a style=\"font-size:14px; color: green; text-decoration: none;\" href=\"%1\"> About Us</a>")
            .arg(target.toHtmlEscaped()));
    connect(aboutusLab, &QLabel::linkActivated, this, [](const QString& href) { vui::openWebLink(href); });
  }
}
