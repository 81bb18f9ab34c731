#pragma once
// The hot-word chips under the search box: keywords flow in rows, links take
// a line each.
#include <QVector>
#include <QWidget>

class VLabel;

class VHotwordsWd : public QWidget {
  Q_OBJECT

 public:
  explicit VHotwordsWd(QWidget* parent = nullptr);

  void setHotwords(const QStringList& words);
  void layoutChips();
  // How tall the chips stand at a width: a scroll area shows them all.
  int heightForWidth(int width) const override;
  const QVector<VLabel*>& keywordChips() const { return keywordChips_; }
  const QVector<VLabel*>& linkChips() const { return linkChips_; }

 signals:
  void clicked(QString txt);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Where each chip goes at a width (keywords first, then links), and the
  // height they take.
  QVector<QPoint> chipPlaces(int width, int* height) const;

  QVector<VLabel*> keywordChips_;
  QVector<VLabel*> linkChips_;
  int widest_ = 666;
};
