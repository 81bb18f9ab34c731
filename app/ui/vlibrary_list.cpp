/*
 * Configures a read-only, single-selection list view that scrolls by pixel.
 */
#include "ui/vlibrary_list.h"

VLibraryList::VLibraryList(QWidget* parent) : QListView(parent) {
  setUniformItemSizes(true);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setAlternatingRowColors(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
}

// Zero also while no model is set.
int VLibraryList::count() const { return model() ? model()->rowCount() : 0; }
