#include "ui/vdownloaded_wd.h"

VDownloadedWd::VDownloadedWd(QWidget* parent) : QWidget(parent) {}
