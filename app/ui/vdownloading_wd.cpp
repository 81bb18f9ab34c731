#include "ui/vdownloading_wd.h"

VDownloadingWd::VDownloadingWd(QWidget* parent) : QWidget(parent) {}
