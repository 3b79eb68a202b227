#include "window/qt/Unit1.h"

#include <QByteArray>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QListView>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "link/port.h"
#include "upgrade/upgrade.h"

#include "window/qt/icons/vantor2.xpm"

TForm1 *Form1 = nullptr;

namespace {

QColor ColourOf(Rgb rgb) { return QColor(rgb.red, rgb.green, rgb.blue); }
const QColor Red = ColourOf(PureRed);
const QColor Blue = ColourOf(PureBlue);

void Place(QWidget *control, ControlRect rect) {
  control->setGeometry(rect.left, rect.top, rect.width, rect.height);
}

// What the window handles while an upgrade holds its thread: the window system's events
// other than input (the desktop's liveness ping, expose, focus) and posted events such as
// repaints. Input stays queued in order, and no timer fires: the start timer's expiry waits
// until the wake-up half has returned.
constexpr QEventLoop::ProcessEventsFlags DesktopOnly =
    QEventLoop::ExcludeUserInputEvents | QEventLoop::X11ExcludeTimers;
// During the programming half the desktop is answered at most every 50 ms (a desktop
// gives up on a window after some 5 s), each time for at most 20 ms; in the wake-up
// pauses every 20 ms.
constexpr qint64 DesktopIntervalMs = 50;
constexpr int DesktopBudgetMs = 20;
constexpr auto PauseSlice = std::chrono::milliseconds(20);

// A drag and drop comes as window-system events but cannot wait until the upgrade ends:
// while an upgrade holds the thread it is refused (text dropped on the port box would
// otherwise give up the port under the upgrade).
bool RefusedWhileHolding(const QEvent *event) {
  switch (event->type()) {
  case QEvent::DragEnter:
  case QEvent::DragMove:
  case QEvent::Drop:
    return true;
  default:
    return false;
  }
}

// "MS Sans Serif" where the desktop has it, else Liberation Sans (Debian's fonts-liberation2,
// which the package depends on): of Debian's sans-serif faces its widths come nearest the
// form's at 11 and 13 pixels (the form's texts within 4 % or 3 pixels, where DejaVu Sans
// ran 10 % wider and overflowed "Upgrade software"'s button). DejaVu Sans only where
// neither is installed. Sizes in pixels so that they do not follow the screen's text size.
QFont PixelFont(int pixels) {
  QFont font;
  for (const QString &family : {QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("DejaVu Sans")}) {
    if (!QFontDatabase::hasFamily(family)) continue;
    font.setFamily(family);
    break;
  }
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  font.setBold(false);
  font.setItalic(false);
  return font;
}

void SetTextColour(QLabel *label, const QColor &colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

// Port list entries are 16 pixels high.
class FixedHeightDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(PortEntryHeight);
    return size;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------

int TMemoLines::LineCount() const { return memo_->document()->blockCount(); }

std::string TMemoLines::LineAt(int index) const {
  return memo_->document()->findBlockByNumber(index).text().toStdString();
}

// ---------------------------------------------------------------------------------------

TForm1::TForm1(QWidget *parent) : QWidget(parent, Qt::Window) {
  Form1 = this;  // the loaders reach Memo1 through Form1 while the window is being built
  BuildControls();
  SetUpgradeView(this);
  try {
    FormCreate();
  } catch (const std::exception &error) {
    ShowErrorBox(QString::fromLocal8Bit(error.what()));
  }
}

TForm1::~TForm1() {
  if (CurrentUpgradeView() == this) SetUpgradeView(nullptr);
  // The controls go after this object has stopped being a TForm1: none of their last
  // signals or events may reach its handlers.
  for (QObject *watched : {static_cast<QObject *>(ComboBox1), static_cast<QObject *>(ComboBox1->lineEdit()),
                           static_cast<QObject *>(ComboBox1->view()),
                           static_cast<QObject *>(ComboBox1->view()->viewport())}) {
    watched->removeEventFilter(this);
    disconnect(watched, nullptr, this, nullptr);
  }
  for (QObject *sender : {static_cast<QObject *>(Button2), static_cast<QObject *>(Button14),
                          static_cast<QObject *>(Button1), static_cast<QObject *>(Timer1)})
    disconnect(sender, nullptr, this, nullptr);
  Timer1->stop();
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::BuildControls() {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowTitle(QString::fromLatin1(WindowTitle));
  setWindowIcon(WindowIcon());
  setFixedSize(ClientWidth, ClientHeight);
  move(WindowLeft, WindowTop);
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  const QFont windowFont = PixelFont(WindowFontPixels);
  const QFont largeFont = PixelFont(LargeFontPixels);
  setFont(windowFont);

  // Created in the window's control order; the focus chain follows creation order.
  Label1 = new QLabel(QString::fromLatin1(StatusStartText), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label1->setFont(largeFont);
  Label1->setBackgroundRole(QPalette::Button);
  Label1->setForegroundRole(QPalette::WindowText);
  Label1->setAutoFillBackground(true);
  SetTextColour(Label1, Red);
  Label1->setFocusPolicy(Qt::NoFocus);
  Place(Label1, Label1Rect);
  Label1->adjustSize();
  Label1->hide();

  Label2 = new QLabel(QString::fromLatin1(ChangeComText), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setTextFormat(Qt::PlainText);
  Label2->setFont(largeFont);
  Label2->setForegroundRole(QPalette::WindowText);
  SetTextColour(Label2, Red);
  Label2->setFocusPolicy(Qt::NoFocus);
  Place(Label2, Label2Rect);
  Label2->adjustSize();
  Label2->hide();

  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  ComboBox1->setFont(largeFont);
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);  // typed text never becomes an entry
  ComboBox1->setCompleter(nullptr);                  // the field keeps exactly what was typed
  ComboBox1->setDuplicatesEnabled(true);
  ComboBox1->setItemDelegate(new FixedHeightDelegate(ComboBox1));
  {
    QStringList ports;
    for (const char *name : PortEntryNames) ports << QString::fromLatin1(name);
    ComboBox1->addItems(ports);
  }
  RefreshPortToolTips();
  ComboBox1->setCurrentIndex(-1);
  ComboBox1->setEditText(QString::fromLatin1(PortSelectText));
  Place(ComboBox1, ComboBox1Rect);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);  // each stored line stays one line
  Memo1->setWordWrapMode(QTextOption::NoWrap);
  Memo1->setTabChangesFocus(true);
  Memo1->setUndoRedoEnabled(false);
  {
    const auto lines = EmbeddedImageLines();
    QString text;
    size_t length = 0;
    for (const auto &line : lines) length += line.size() + 1;
    text.reserve(static_cast<qsizetype>(length));
    bool first = true;
    for (const auto &line : lines) {
      if (!first) text += QLatin1Char('\n');
      text += QLatin1String(line.data(), static_cast<qsizetype>(line.size()));
      first = false;
    }
    Memo1->setPlainText(text);
  }
  Memo1->setUndoRedoEnabled(true);
  Place(Memo1, Memo1Rect);

  Button14 = new QPushButton(QString::fromLatin1(OpenButtonText), this);
  Button14->setObjectName(QStringLiteral("Button14"));
  Place(Button14, Button14Rect);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setOrientation(Qt::Horizontal);
  ProgressBar1->setRange(0, ProgressMaximum);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setFocusPolicy(Qt::NoFocus);
  Place(ProgressBar1, ProgressBar1Rect);

  Button2 = new QPushButton(QString::fromLatin1(UpgradeButtonText), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Place(Button2, Button2Rect);
  Button2->hide();

  Button1 = new QPushButton(QString::fromLatin1(ProgramPassButtonText), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Place(Button1, Button1Rect);

  // The file dialog reads a folder and its icons when it is made: that happens right
  // after the window's first paint (see event), or at the first "open" if sooner.
  OpenDialog1 = nullptr;

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setSingleShot(true);
  Timer1->setInterval(StartTimerMs);

  setTabOrder(ComboBox1, Memo1);
  setTabOrder(Memo1, Button14);
  setTabOrder(Button14, Button2);
  setTabOrder(Button2, Button1);

  WirePortList();
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(Button14, &QPushButton::clicked, this, [this] { Button14Click(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
}

// ---------------------------------------------------------------------------------------
// Port list.
//
// A pick from the list changes the field's text, then the selection, then reports the
// pick (activated); picking the entry already selected only reports the pick. Typing
// changes the text alone. Every user action on the box (a key, a click, a wheel turn on
// the box, its field or its open list) starts a new action, and the first of these signals
// within it runs ComboBox1Change; a later one runs it again only if the selection or the
// text differ from what the handler last saw (changes made from code, outside any user
// action, each run it once).

void TForm1::WirePortList() {
  ComboBox1->installEventFilter(this);
  ComboBox1->lineEdit()->installEventFilter(this);
  ComboBox1->view()->installEventFilter(this);
  ComboBox1->view()->viewport()->installEventFilter(this);

  // Qt's editable box selects the entry whose text the field holds when Enter is pressed in
  // the field or the field is left (its own link from the field's editingFinished): typed
  // text would then choose a port. The link is cut; the field's other links stay.
  QObject::disconnect(ComboBox1->lineEdit(), SIGNAL(editingFinished()), ComboBox1, nullptr);
  connect(ComboBox1->lineEdit(), &QLineEdit::textEdited, this,
          [this](const QString &typed) { PortFieldEdited(typed); });
  connect(ComboBox1, &QComboBox::editTextChanged, this, [this] { PortListSignalled(); });
  connect(ComboBox1, &QComboBox::currentIndexChanged, this, [this] { PortListSignalled(); });
  connect(ComboBox1, &QComboBox::activated, this, [this] { PortListSignalled(); });
}

bool TForm1::event(QEvent *event) {
  if (event->type() == QEvent::Paint && !OpenDialog1 && !openDialogQueued_) {
    openDialogQueued_ = true;
    QTimer::singleShot(0, this, [this] { CreateOpenDialog(); });
  }
  return QWidget::event(event);
}

bool TForm1::eventFilter(QObject *watched, QEvent *event) {
  if (logic_.Holding() && RefusedWhileHolding(event)) {
    event->ignore();
    return true;
  }
  if (watched == ComboBox1->view() && event->type() == QEvent::Show) RefreshPortToolTips();
  switch (event->type()) {
  case QEvent::KeyPress:
  case QEvent::MouseButtonPress:
  case QEvent::MouseButtonRelease:
  case QEvent::MouseButtonDblClick:
  case QEvent::Wheel:
  case QEvent::InputMethod:
    logic_.PortBoxInput();
    break;
  default:
    break;
  }
  return QWidget::eventFilter(watched, event);
}

// Typing into the field gives up the selected entry (FormLogic::PortBoxEntry): the handler
// then sees no entry selected, while the field keeps the typed text.
void TForm1::PortFieldEdited(const QString &typed) {
  const int reported = ComboBox1->currentIndex();
  if (FormLogic::PortBoxEntry(reported, true) == -1 && reported != -1) {
    QLineEdit *field = ComboBox1->lineEdit();
    const int cursor = field->cursorPosition();
    {
      const QSignalBlocker blocker(ComboBox1);
      ComboBox1->setCurrentIndex(-1);
      field->setText(typed);
      field->setCursorPosition(cursor);
    }
  }
  PortListSignalled();
}

void TForm1::PortListSignalled() {
  if (!logic_.PortBoxChanged(ComboBox1->currentIndex(), ComboBox1->currentText().toStdString())) return;
  ComboBox1Change();
}

void TForm1::ComboBox1Change() { ShowPortDisplay(logic_.ComboBox1Change(ComboBox1->currentIndex())); }

void TForm1::ShowPortDisplay(const PortDisplay &display) {
  if (display.statusText) {
    Label1->setText(QString::fromLatin1(display.statusText));
    Label1->setToolTip(QString::fromStdString(display.statusToolTip));
    Label1->adjustSize();
  }
  Label1->setVisible(display.statusShown);
  Label2->setVisible(display.hintShown);
  Button2->setVisible(display.upgradeButtonShown);
}

// Each entry's tooltip names what it leads to now: set when the window is built and again
// each time the list opens, so that an adapter plugged in meanwhile shows.
void TForm1::RefreshPortToolTips() {
  for (int row = 0; row < ComboBox1->count(); ++row)
    ComboBox1->setItemData(row, QString::fromStdString(logic_.PortEntryToolTip(row)), Qt::ToolTipRole);
}

// ---------------------------------------------------------------------------------------
// Handlers.

void TForm1::FormCreate() { logic_.FormCreate(TMemoLines(Memo1)); }

void TForm1::Button2Click() { logic_.Button2Click(ComboBox1->currentIndex()); }

void TForm1::Timer1Timer() { logic_.Timer1Timer(); }

void TForm1::Button1Click() { logic_.Button1Click(); }

void TForm1::CreateOpenDialog() {
  if (OpenDialog1) return;
  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
}

void TForm1::Button14Click() {
  CreateOpenDialog();
  if (OpenDialog1->exec() != QDialog::Accepted) return;
  const QStringList chosen = OpenDialog1->selectedFiles();
  if (chosen.isEmpty()) return;
  logic_.FileChosen(QFile::encodeName(chosen.first()).toStdString());
}

// ---------------------------------------------------------------------------------------
// What the upgrade shows. The upgrade holds the window's thread, so each change is drawn
// at once (repaint, not the event loop); at these points the window also answers the
// desktop now and then (no input and no timer is handled meanwhile).

void TForm1::RedrawNow(QWidget *control, const QRect &before) {
  if (!isVisible()) return;
  const QRect after = control->isVisible() ? control->geometry() : QRect();
  repaint(before.united(after));
  AnswerDesktop();
}

void TForm1::ShowStatus() {
  const QRect before = Label1->isVisible() ? Label1->geometry() : QRect();
  Label1->show();
  RedrawNow(Label1, before);
}

void TForm1::SetStatusColour(StatusColour colour) {
  SetTextColour(Label1, colour == StatusColour::Blue ? Blue : Red);
  if (Label1->isVisible()) RedrawNow(Label1, Label1->geometry());
}

void TForm1::SetStatusText(const std::string &text) {
  const QRect before = Label1->isVisible() ? Label1->geometry() : QRect();
  Label1->setText(QString::fromStdString(text));
  Label1->setToolTip(QString::fromStdString(logic_.StatusToolTip(text)));
  Label1->adjustSize();
  RedrawNow(Label1, before);
}

int TForm1::GetProgress() { return ProgressBar1->value(); }

void TForm1::SetProgress(int position) {
  // QProgressBar ignores a value outside its range; the bar holds it at the nearer end.
  ProgressBar1->setValue(std::clamp(position, 0, ProgressMaximum));  // redraws when it shows
  AnswerDesktop();
}

void TForm1::ArmStartTimer() {
  if (!Timer1->isActive()) Timer1->start();
}

void TForm1::DisarmStartTimer() { Timer1->stop(); }

void TForm1::Pause(std::chrono::milliseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  for (;;) {
    if (logic_.Holding()) AnswerDesktopNow();
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, PauseSlice));
  }
}

// ---------------------------------------------------------------------------------------
// While an upgrade holds the thread.

bool TForm1::StartTimerArmed() const { return Timer1->isActive(); }

void TForm1::ThreadHeld() {
  QCoreApplication::instance()->installEventFilter(this);
  sinceDesktopAnswered_.start();
}

void TForm1::ThreadReleased() { QCoreApplication::instance()->removeEventFilter(this); }

void TForm1::CloseNow() { close(); }

void TForm1::AnswerDesktop() {
  if (!logic_.Holding() || sinceDesktopAnswered_.elapsed() < DesktopIntervalMs) return;
  AnswerDesktopNow();
}

void TForm1::AnswerDesktopNow() {
  QCoreApplication::processEvents(DesktopOnly, DesktopBudgetMs);
  sinceDesktopAnswered_.start();
}

void TForm1::closeEvent(QCloseEvent *event) {
  if (logic_.CloseRequested()) {
    QWidget::closeEvent(event);
    return;
  }
  event->ignore();
}

// ---------------------------------------------------------------------------------------
// Start-up and the error box.

void ShowErrorBox(const QString &message) {
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ApplicationTitle), message,
                  QMessageBox::Ok, Form1);
  box.exec();
}

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject *receiver, QEvent *event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception &error) {
    ShowErrorBox(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    ShowErrorBox(QStringLiteral("Unknown error"));
  }
  return false;
}

QByteArray WholeScaleFactors(const QByteArray &factors) {
  QList<QByteArray> entries = factors.split(';');
  for (QByteArray &entry : entries) {
    const qsizetype value = entry.lastIndexOf('=') + 1;  // 0 when the entry is a bare number
    bool ok = false;
    const double factor = entry.mid(value).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(factor) || factor <= 0) continue;  // Qt ignores it as well
    entry = entry.left(value) + QByteArray::number(std::max(1.0, std::round(factor)), 'f', 0);
  }
  return entries.join(';');
}

namespace {

void MakeFactorsWhole(const char *variable) {
  if (!qEnvironmentVariableIsSet(variable)) return;
  qputenv(variable, WholeScaleFactors(qgetenv(variable)));
}

}  // namespace

void PrepareStartUp() {
  // Positions, sizes and font heights are pixels at one pixel per unit. On a screen the
  // desktop scales, Qt stretches the whole window by the desktop's factor, as desktops
  // stretch programs written for one pixel per unit; a fractional factor (1.5 from
  // 144 dpi) is rounded to a whole one so that every line of the layout stays one, two or
  // three screen pixels wide, never a blur across two. Qt rounds the factor it derives
  // from the screen; the factors a desktop or a user hands it in the environment are
  // rounded here.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Round);
  MakeFactorsWhole("QT_SCALE_FACTOR");
  MakeFactorsWhole("QT_SCREEN_SCALE_FACTORS");
}

void ConfigureApplication(QApplication &app) {
  // The title is the application name only: a display name would be appended to every
  // window title on some desktops.
  app.setApplicationName(QString::fromLatin1(ApplicationTitle));
  app.setWindowIcon(WindowIcon());
}

QIcon WindowIcon() { return QIcon(QPixmap(vantor2_xpm)); }
