/*
 * Builds the window as nested boxes and ties the core's shared objects to it. The constructor
 * depends on its order: first the relay, then the model, the widgets, the signals between them,
 * and last two timers that wait for the event loop. Page choices come in as a number whose bits
 * select entries of the page array. A message raised during start-up is held until the first timer
 * fires, and one raised at the quit blocks until it is read.
 */
#include "ui/shell/main_window.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QApplication>
#include <QMessageBox>
#include <QPaintEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app_config.h"
#include "core/cookies_manage.h"
#include "core/data_manage.h"
#include "core/database.h"
#include "core/storage_path.h"
#include "core/vimage_tool.h"
#include "core/vrelay_util.h"
#include "ui/browser/vonline_wd.h"
#include "ui/browser/vweb_login_window.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/dialogs/vui_frame.h"
#include "ui/library/vdownloaded_wd.h"
#include "ui/library/vdownloading_wd.h"
#include "ui/search/vsearch_wd.h"
#include "ui/shell/vball_wd.h"
#include "ui/shell/vleft_bar_wd.h"
#include "ui/shell/vsingle_instance.h"
#include "ui/shell/vtitle_wd.h"
#include "ui/vlogin_notice.h"

namespace {

// The layout must be new and without an owner: the box takes it over and deletes it with itself.
// Margins start at zero, so a caller that wants some sets them after this call.
QWidget* boxWithLayout(QWidget* parent, const char* name, QBoxLayout* layout, const char* layoutName) {
  auto* box = new QWidget(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setLayout(layout);
  layout->setObjectName(QString::fromLatin1(layoutName));
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  return box;
}

}  // namespace

// Qt gives the program's folder without a final slash, so one is added: scripts folder S and a
// program in /opt/app give S"/opt/app/.
QString MainWindow::workPathSpec() {
  return StoragePath::scriptsDir() + QLatin1Char('"') + QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  // A queued signal connection can carry PageTypes only once the type is registered.
  qRegisterMetaType<PageTypes>("PageTypes");
  VrelayUtil* relay = VrelayUtil::instance().data();
  relay->checkUpdateYoutbueDl(workPathSpec());
  relay->applySystemProxy();
  // Set before the model quits on the same signal: what it tells then is
  // shown before the window goes.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { quitting_ = true; });
  DataManage* model = DataManage::instance().data();

  // Creates centerLayout_, title_, leftBar_ and the pages; everything below uses them, so it has
  // to come first.
  setupForm();

  ball_ = new VBallWd(this);
  ball_->hide();
  vui::applyFrame(this);
  updateMargins(true);
  vui::fitToScreen(this, size());
  new vui::EdgeResizer(this);
  connect(title_, &VTitleWd::sUpdateMargins, this, &MainWindow::updateMargins);
  title_->setMainWindow(this);
  connect(leftBar_, &VLeftBarWd::sSwitchToPage, this, &MainWindow::onSwitchToPage);
  // The left bar checks its Search button without sending a signal, so the matching page is chosen
  // here by hand; before this call none of the pages has been hidden.
  onSwitchToPage(SearchPage);
  VImageTool::instance();
  connect(model, &DataManage::sShowBallAnimation, this, &MainWindow::onShowBallAnimation);
  connect(CookiesManage::instance(), &CookiesManage::toWebLogin, this, &MainWindow::onToWebLogin);
  connect(model, &DataManage::sShowMessage, this, &MainWindow::showMessage);
  model->announceLibraryLoad();
  // The model is the timer's context, so the call is dropped if the model is destroyed within the
  // two seconds.
  QTimer::singleShot(2000, model, [model] { model->loadLibrary(); });
  // What start-up could not use is told once, after the window shows.
  QTimer::singleShot(0, this, &MainWindow::tellStartProblems);
}

// Runs from the zero timer, after main() has called tellDataFolderProblem, so that call's texts
// are already stored. The flag is set first: a folder problem told later is shown directly.
void MainWindow::tellStartProblems() {
  startTold_ = true;
  const QSharedPointer<Database> library = Database::instance();
  const QString libraryPath = QDir::cleanPath(library->path());
  // The added slash keeps a sibling out: with /u/data, the path /u/data2/lib.db does not match.
  // Without the empty check the prefix would be a lone slash, which every absolute path starts
  // with.
  const bool libraryInDataFolder =
      !dataFolder_.isEmpty() && libraryPath.startsWith(QDir::cleanPath(dataFolder_) + QLatin1Char('/'));
  // The library's message is dropped only when all three hold; a library elsewhere, or one that
  // failed for another reason, still gets its own box.
  const bool sameCause = !dataFolderProblem_.isEmpty() && libraryInDataFolder && library->openTakesNoWrites();
  const QStringList problems = {VrelayUtil::instance()->loadProblem(), AppConfig::instance()->problem(),
                                dataFolderProblem_, sameCause ? QString() : library->openProblem()};
  for (const QString& problem : problems) {
    if (!problem.isEmpty()) showMessage(problem);
  }
}

void MainWindow::showMessage(const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Warning, QGuiApplication::applicationDisplayName(), text,
                              QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("main_message_box"));
  // Paths and error texts may hold angle brackets, which must appear as typed and not as markup.
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  VDialogs::frame(box);
  // At the quit the event loop is over: the user reads it before the
  // program ends.
  if (quitting_) {
    VDialogs::exec(box);
    return;
  }
  box->open();
}

// An empty problem means there is nothing to tell. Otherwise the text is logged at once and either
// shown or stored, depending on whether the start-up messages are already out.
void MainWindow::tellDataFolderProblem(const VSingleInstance& instance) {
  if (instance.problem().isEmpty()) return;
  qWarning().noquote() << instance.problem();
  const QString message = instance.problem() + QStringLiteral(" New downloads are refused until it can be written.");
  if (startTold_) {
    showMessage(message);
    return;
  }
  dataFolder_ = instance.folder();
  dataFolderProblem_ = message;
}

MainWindow::~MainWindow() = default;

// The nesting is centre, frame, then the left bar beside a column that holds the title bar above
// the pages.
void MainWindow::setupForm() {
  setObjectName(QStringLiteral("MainWindowClass"));
  resize(1250, 800);
  // Below this the result rows' Download buttons, the batch bar and the
  // left bar's page buttons no longer fit; it is the smallest screen served.
  setMinimumSize(1024, 600);
  setStyleSheet(QStringLiteral(
      "QWidget#main_bg_frame\n{\n\tborder-radius:5px;\n\tborder:1px solid #a1a1a1;\n\tbackground:#ffffff;\n}\n"));
  centerLayout_ = new QHBoxLayout();
  QWidget* center = boxWithLayout(this, "main_center_wd", centerLayout_, "horizontalLayout_2");
  auto* frameLayout = new QHBoxLayout();
  QWidget* frame = boxWithLayout(center, "main_bg_frame", frameLayout, "horizontalLayout");
  // One pixel stays free on each side so that the children do not cover the frame's border.
  frameLayout->setContentsMargins(1, 1, 1, 1);
  centerLayout_->addWidget(frame);

  leftBar_ = new VLeftBarWd(frame);
  leftBar_->setObjectName(QStringLiteral("left_wd"));
  leftBar_->setFixedWidth(180);
  frameLayout->addWidget(leftBar_);
  auto* bottomLayout = new QVBoxLayout();
  QWidget* bottom = boxWithLayout(frame, "bottom_wd", bottomLayout, "verticalLayout_2");
  frameLayout->addWidget(bottom);
  title_ = new VTitleWd(bottom);
  title_->setObjectName(QStringLiteral("title_wd"));
  title_->setFixedHeight(90);
  bottomLayout->addWidget(title_);
  auto* rightLayout = new QVBoxLayout();
  QWidget* right = boxWithLayout(bottom, "right_wd", rightLayout, "verticalLayout_3");
  bottomLayout->addWidget(right);

  // The index in pages_ is the bit number that onSwitchToPage tests, so the order here must match
  // the PageTypes values.
  pages_[0] = new VSearchWd(right);
  pages_[0]->setObjectName(QStringLiteral("right_SearchWd"));
  pages_[1] = new VOnlineWd(right);
  pages_[1]->setObjectName(QStringLiteral("right_onlineWd"));
  pages_[2] = new VDownloadingWd(right);
  pages_[2]->setObjectName(QStringLiteral("right_downloadingWd"));
  pages_[3] = new VDownloadedWd(right);
  pages_[3]->setObjectName(QStringLiteral("right_downloadedWd"));
  pages_[4] = new QWidget(right);
  pages_[4]->setObjectName(QStringLiteral("right_convetorWd"));
  // The pages share one layout; hidden ones take no room, so the visible page fills the area.
  for (QWidget* page : pages_) rightLayout->addWidget(page);
  setCentralWidget(center);
}

void MainWindow::updateMargins(bool normal) {
  // Without a compositor there is no shadow band to keep free.
  const int margin = normal ? vui::frameMargin() : 0;
  centerLayout_->setContentsMargins(margin, margin, margin, margin);
}

// For example, 4 shows only pages_[2], since 4 & (1 << 2) is the only nonzero test; 0 hides them
// all.
void MainWindow::onSwitchToPage(int page) {
  for (int bit = 0; bit < 5; ++bit) pages_[bit]->setVisible(page & (1 << bit));
}

void MainWindow::onShowBallAnimation(const QPoint& globalPt) {
  ball_->animation(globalPt, leftBar_->downloadingButtonPos());
}

// The login window is made on first use and kept for later requests, so the finished signal is
// connected once per window. Should it be destroyed, the QPointer turns null and the next request
// makes a new one.
void MainWindow::onToWebLogin(const QString& redirectUrl) {
  if (!loginWindow_) {
    loginWindow_ = new VWebLoginWindow(this);
    connect(loginWindow_, &QDialog::finished, this, &MainWindow::onLoginWindowFinished);
  }
  loginWindow_->loadUrl(redirectUrl);
  // Never a nested event loop here: this runs inside an engine answer's handler.
  if (!loginWindow_->isVisible()) loginWindow_->open();
}

void MainWindow::onLoginWindowFinished(int result) {
  if (result == QDialog::Accepted) return;  // the login arrived and the request was repeated
  emit VLoginNotice::instance()->sLoginAbandoned();
}

// Only a minimised window goes through showNormal, so a maximised one on screen keeps its size.
void MainWindow::activateFromOutside() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

// The left margin tells whether updateMargins left a band for the shadow; at zero, or when the
// window is inactive, the plain painting runs.
void MainWindow::paintEvent(QPaintEvent* event) {
  if (centerLayout_->contentsMargins().left() > 0 && isActiveWindow()) {
    event->accept();
    vui::paintFrameShadow(this);
    return;
  }
  QMainWindow::paintEvent(event);
}
