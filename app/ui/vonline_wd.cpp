/*
 * Builds a plain, empty widget under the given parent.
 */
#include "ui/vonline_wd.h"

VOnlineWd::VOnlineWd(QWidget* parent) : QWidget(parent) {}
