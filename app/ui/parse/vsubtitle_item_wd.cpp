/*
 * Builds a row of two radio buttons, a language box and a button, all at fixed places. The owner
 * must call addLanguage in the order of its own subtitle list, because a click reports only the
 * position in the box. The language to preselect is compared as each entry is added, so changing
 * it later does not move the selection.
 */
#include "ui/parse/vsubtitle_item_wd.h"

#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>

#include "ui/widgets/vui_styles.h"

VSubtitleItemWd::VSubtitleItemWd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("subtitleItemWd"));
  resize(600, 40);
  subRadio_ = new QRadioButton(tr("subtitles"), this);
  subRadio_->setObjectName(QStringLiteral("subtitle_sub_radio"));
  subRadio_->setGeometry(36, 10, 86, 20);
  // Set before the toggled connection below exists; the starting icon therefore comes from the
  // style sheet, not from onToggled.
  subRadio_->setChecked(true);
  subRadio_->setCursor(Qt::PointingHandCursor);
  lyricsRadio_ = new QRadioButton(tr("lyrics"), this);
  lyricsRadio_->setObjectName(QStringLiteral("subtitle_lyrics_radio"));
  lyricsRadio_->setGeometry(130, 10, 61, 20);
  lyricsRadio_->setCursor(Qt::PointingHandCursor);
  icon_ = new QLabel(this);
  icon_->setObjectName(QStringLiteral("subtitle_icon_lab"));
  icon_->setGeometry(0, 7, 26, 26);
  languages_ = new QComboBox(this);
  languages_->setObjectName(QStringLiteral("subtitle_combx"));
  languages_->setGeometry(208, 5, 161, 28);
  languages_->setCursor(Qt::PointingHandCursor);
  languages_->setView(new QListView(languages_));
  button_ = new QPushButton(tr("Download"), this);
  button_->setObjectName(QStringLiteral("subtitle_download_btn"));
  button_->setGeometry(390, 4, 110, 30);
  button_->setCursor(Qt::PointingHandCursor);
  setStyleSheet(QStringLiteral("QWidget{font-size:14px;}\n"
                               "QLabel#subtitle_icon_lab{image:url(:/fch/resource/img/cc.png);}\n") +
                vui::orangeButtonStyle(QStringLiteral("QPushButton"), 14, 7, QStringLiteral("download.png"),
                                       QStringLiteral("download_hover.png"),
                                       QStringLiteral("padding:4px;padding-left:-65px;padding-right:12px;")));
  connect(button_, &QPushButton::clicked, this, &VSubtitleItemWd::onDownloadBtnClicked);
  // One radio is enough to watch: both share a parent, so Qt keeps them exclusive and each change
  // of choice toggles this one.
  connect(lyricsRadio_, &QRadioButton::toggled, this, &VSubtitleItemWd::onToggled);
  // Keeps the part before the underscore: "en_US" becomes "en".
  language_ = QLocale::system().name().section(QLatin1Char('_'), 0, 0);
}

void VSubtitleItemWd::addLanguage(const QString& name, const QString& code) {
  languages_->addItem(name);
  // The last matching entry wins. Without a match the box stays on its first entry, which Qt
  // selects by itself.
  if (code.compare(language_, Qt::CaseInsensitive) == 0) languages_->setCurrentIndex(languages_->count() - 1);
}

void VSubtitleItemWd::onDownloadBtnClicked() {
  // With no language added the index is -1.
  emit sSubtitleDownload(subRadio_->isChecked(), languages_->currentIndex());
}

void VSubtitleItemWd::onToggled(bool checked) {
  icon_->setStyleSheet(QStringLiteral("QLabel#subtitle_icon_lab\n{\nimage: url(:/fch/resource/img/%1); \n}")
                           .arg(checked ? QStringLiteral("lyrics.png") : QStringLiteral("cc.png")));
}
