// The layout check of the screenshot lane, on small forms whose faults are
// known: it must find each one and nothing in a sound form.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <functional>

#include "layout_checker.h"

namespace {

// The expectation is exact: a form with a non-null found must yield a single fault, so it must not
// trip a second check as well.
struct Case {
  const char* what;
  std::function<void(QWidget*)> build;  // children of a 300 x 200 form
  const char* found;                    // a piece of the one fault, or null for none
};

// The parent owns the widget. No layout is involved, since one would move the children apart and
// undo the faults being built.
QLabel* label(QWidget* parent, const QString& text, const QRect& geometry) {
  auto* l = new QLabel(text, parent);
  l->setGeometry(geometry);
  return l;
}

QPushButton* button(QWidget* parent, const QString& text, const QRect& geometry) {
  auto* b = new QPushButton(text, parent);
  b->setGeometry(geometry);
  return b;
}

}  // namespace

TEST(LayoutChecker, FindsClippedCutAndOverlappingControls) {
  const Case cases[] = {
      {"a sound form", [](QWidget* f) {
         label(f, QStringLiteral("Title"), QRect(10, 10, 100, 30));
         button(f, QStringLiteral("Download"), QRect(10, 50, 120, 30));
       },
       nullptr},
      {"a button past the right edge", [](QWidget* f) { button(f, QStringLiteral("Download"), QRect(250, 50, 120, 30)); },
       "clipped by"},
      {"a button past its box's edge", [](QWidget* f) {
         // The button reaches x = 60 + 80 = 140, past the box's 100 but well inside the form's
         // 300, so the box is what clips it. checkReach stops at the first ancestor that clips,
         // which keeps this to one fault.
         auto* box = new QWidget(f);
         box->setGeometry(0, 0, 100, 100);
         button(box, QStringLiteral("Go"), QRect(60, 10, 80, 30));
       },
       "clipped by"},
      {"two labels on each other", [](QWidget* f) {
         label(f, QStringLiteral("1.30MB"), QRect(10, 10, 80, 30));
         label(f, QStringLiteral("Failed"), QRect(50, 15, 80, 30));
       },
       "overlaps"},
      {"labels of two boxes squeezed into each other", [](QWidget* f) {
         // In form coordinates the labels cover y 20 to 50 and 40 to 70, so they share 10 px
         // although they have different parents. The overlap is found when the form's own children
         // are compared.
         for (int i = 0; i < 2; ++i) {
           auto* box = new QWidget(f);
           box->setGeometry(0, 20 * i, 200, 60);
           label(box, QStringLiteral("Row %1").arg(i), QRect(0, 20, 100, 30));
         }
       },
       "overlaps"},
      {"an icon button of one box over a text button of another", [](QWidget* f) {
         // The icon button, at x 150 to 180 and y 20 to 40, lies wholly inside the text button's
         // 50 to 190 by 10 to 50. It is still a fault because the two are not direct siblings,
         // which collide requires before it excuses containment.
         auto* left = new QWidget(f);
         left->setGeometry(0, 0, 200, 60);
         button(left, QStringLiteral("Batch Download"), QRect(50, 10, 140, 40));
         auto* right = new QWidget(f);
         right->setGeometry(150, 0, 100, 60);
         button(right, QString(), QRect(0, 20, 30, 20));
       },
       "overlaps"},
      {"an icon button placed inside its sibling button", [](QWidget* f) {
         // Both buttons are direct children of the form, so full containment is accepted here.
         button(f, QStringLiteral("Search"), QRect(0, 0, 180, 90));
         button(f, QString(), QRect(70, 14, 45, 45));
       },
       nullptr},
      {"a label too narrow for its text", [](QWidget* f) {
         label(f, QStringLiteral("This site needs a login."), QRect(10, 10, 40, 30));
       },
       "does not fit"},
      {"a button too narrow for its text", [](QWidget* f) {
         button(f, QStringLiteral("Download everything"), QRect(10, 10, 40, 30));
       },
       "needs"},
      {"rows below a scroll area's view, within its reach", [](QWidget* f) {
         auto* area = new QScrollArea(f);
         area->setGeometry(0, 0, 300, 100);
         auto* content = new QWidget;
         // The button ends at y = 390, far below the 100 px area but within the 400 px content
         // that the vertical bar can scroll to.
         content->setFixedSize(280, 400);
         button(content, QStringLiteral("Last"), QRect(10, 360, 100, 30));
         area->setWidget(content);
       },
       nullptr},
      {"a row past a scroll area's reach", [](QWidget* f) {
         auto* area = new QScrollArea(f);
         area->setGeometry(0, 0, 300, 100);
         // With the bar off, the reach is no wider than the viewport. The button at x 450 to 550
         // fits its 600 px content, so only the viewport check can report it.
         area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
         auto* content = new QWidget;
         content->setFixedSize(600, 80);
         button(content, QStringLiteral("Far"), QRect(450, 10, 100, 30));
         area->setWidget(content);
       },
       "beyond the scroll reach"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh form per case; its destructor deletes the children that build added.
    QWidget form;
    form.resize(300, 200);
    c.build(&form);
    // Showing comes after build and before the check: faults returns nothing for a hidden root and
    // skips hidden children.
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QStringList faults = layoutcheck::faults(&form);
    if (!c.found) {
      EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
    } else {
      // This must be an ASSERT, because first() below needs a non-empty list.
      ASSERT_EQ(faults.size(), 1) << faults.join(QLatin1Char('\n')).toStdString();
      EXPECT_TRUE(faults.first().contains(QLatin1String(c.found))) << faults.first().toStdString();
    }
  }
}
