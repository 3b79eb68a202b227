#include "window/win32/Unit1_win.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

#include "image/embedded_image.h"
#include "link/port.h"
#include "upgrade/upgrade.h"
#include "link/wide_text_win.h"

TForm1 *Form1 = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

COLORREF ColourOf(Rgb rgb) {
  return RGB(static_cast<BYTE>(rgb.red), static_cast<BYTE>(rgb.green), static_cast<BYTE>(rgb.blue));
}

// A fixed dialog frame with a title bar and a close box only: not resizable, no minimise or
// maximise box. WS_EX_CONTROLPARENT lets the dialog keys walk the controls.
constexpr DWORD FormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD FormExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;

// While an upgrade holds the thread the desktop is answered at most every 50 ms (Windows
// greys out a window that has not read its messages for 5 s), each turn for at most 20 ms;
// in the wake-up pauses every 20 ms.
constexpr auto DesktopInterval = std::chrono::milliseconds(50);
constexpr auto DesktopBudget = std::chrono::milliseconds(20);
constexpr auto PauseSlice = std::chrono::milliseconds(20);

// The messages handled while an upgrade holds the thread: everything but keyboard and mouse
// input (client and non-client area, hover and leave, raw input, the input method's
// composition), the timers' WM_TIMER and the end of the message loop (WM_QUIT). A message
// outside these ranges stays queued, in order, until the thread is back in the message loop.
struct MessageRange {
  UINT first, last;
};
constexpr MessageRange DesktopMessages[] = {
    {0x0000, WM_QUIT - 1},
    {WM_QUIT + 1, WM_NCMOUSEMOVE - 1},
    {WM_NCXBUTTONDBLCLK + 1, WM_INPUT_DEVICE_CHANGE - 1},
    {WM_KEYLAST + 1, WM_IME_STARTCOMPOSITION - 1},
    {WM_IME_KEYLAST + 1, WM_TIMER - 1},
    {WM_TIMER + 1, WM_MOUSEFIRST - 1},
    {WM_MOUSELAST + 1, WM_NCMOUSEHOVER - 1},
    {WM_MOUSELEAVE + 1, 0xFFFF},
};

bool IsInput(UINT message) {
  return (message >= WM_KEYFIRST && message <= WM_KEYLAST) || (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
         (message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK);
}

// "MS Sans Serif" at a character height in pixels (a negative height asks for the
// character, not the cell); the system picks a plain sans-serif face where it is missing.
HFONT MakeFont(int pixels) {
  return CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
}

// The desktop's dots per inch: the system's, which the program sees unscaled as it is
// DPI-aware (its manifest says so).
int DesktopDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi;
}

void RegisterFormClass(HINSTANCE instance, WNDPROC procedure) {
  WNDCLASSEXW kind{};
  kind.cbSize = sizeof kind;
  kind.lpfnWndProc = procedure;
  kind.hInstance = instance;
  kind.hIcon = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR));
  kind.hIconSm = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
  kind.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  kind.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  kind.lpszClassName = FormClassName;
  RegisterClassExW(&kind);
}

// Memo1's text: the embedded image's lines, each ended by CR LF but the last.
std::wstring EmbeddedImageText() {
  const auto lines = EmbeddedImageLines();
  std::wstring text;
  size_t length = 0;
  for (const auto &line : lines) length += line.size() + 2;
  text.reserve(length);
  bool first = true;
  for (const auto &line : lines) {
    if (!first) text += L"\r\n";
    for (char c : line) text += static_cast<wchar_t>(static_cast<unsigned char>(c));
    first = false;
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------

int TMemoLines::LineCount() const { return static_cast<int>(SendMessageW(memo_, EM_GETLINECOUNT, 0, 0)); }

std::string TMemoLines::LineAt(int index) const {
  const LRESULT start = SendMessageW(memo_, EM_LINEINDEX, static_cast<WPARAM>(index), 0);
  if (start < 0) return {};
  const size_t length = static_cast<size_t>(SendMessageW(memo_, EM_LINELENGTH, static_cast<WPARAM>(start), 0));
  // EM_GETLINE reads the buffer's size from its first character and writes no terminator.
  std::wstring buffer(std::max<size_t>(length, 1) + 1, L'\0');
  buffer[0] = static_cast<wchar_t>(std::min<size_t>(buffer.size(), 0xFFFF));
  const LRESULT copied = SendMessageW(memo_, EM_GETLINE, static_cast<WPARAM>(index),
                                      reinterpret_cast<LPARAM>(buffer.data()));
  buffer.resize(static_cast<size_t>(std::max<LRESULT>(copied, 0)));
  return Utf8(buffer);
}

bool TOpenDialog::Execute(HWND owner) {
  std::vector<wchar_t> file(32768, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;
  if (!GetOpenFileNameW(&dialog)) return false;
  FileName = file.data();
  return true;
}

void TTimer::Arm() {
  if (armed_) return;
  armed_ = SetTimer(owner_, Id, StartTimerMs, nullptr) != 0;
}

void TTimer::Disarm() {
  if (!armed_) return;
  KillTimer(owner_, Id);
  armed_ = false;
}

// ---------------------------------------------------------------------------------------

TForm1::TForm1() {
  Form1 = this;  // the loaders reach Memo1 through Form1 while the window is being built
  scale_ = WholeScaleFactor(DesktopDpi());
  windowFont_ = MakeFont(S(WindowFontPixels));
  largeFont_ = MakeFont(S(LargeFontPixels));
  HINSTANCE instance = GetModuleHandleW(nullptr);
  RegisterFormClass(instance, WindowProc);
  RECT frame{0, 0, S(ClientWidth), S(ClientHeight)};
  AdjustWindowRectEx(&frame, FormStyle, FALSE, FormExStyle);
  Handle = CreateWindowExW(FormExStyle, FormClassName, Wide(WindowTitle).c_str(), FormStyle, S(WindowLeft),
                           S(WindowTop), frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance,
                           this);
  if (!Handle) throw std::runtime_error("the window cannot be made: error " + std::to_string(GetLastError()));
  Timer1.Attach(Handle);
  BuildControls();
  SetUpgradeView(this);
  try {
    FormCreate();
  } catch (const std::exception &error) {
    ShowErrorBox(error.what());
  }
}

TForm1::~TForm1() {
  if (CurrentUpgradeView() == this) SetUpgradeView(nullptr);
  Timer1.Disarm();
  if (Handle && IsWindow(Handle)) {
    SetWindowLongPtrW(Handle, GWLP_USERDATA, 0);  // no message reaches the handlers any more
    DestroyWindow(Handle);
  }
  DeleteObject(windowFont_);
  DeleteObject(largeFont_);
  if (Form1 == this) Form1 = nullptr;
}

HWND TForm1::MakeControl(const wchar_t *kind, const char *text, DWORD style, DWORD exStyle, ControlRect rect, int id,
                         HFONT font) {
  HWND control = CreateWindowExW(exStyle, kind, Wide(text).c_str(), WS_CHILD | style, S(rect.left), S(rect.top),
                                 S(rect.width), S(rect.height), Handle,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (!control) {
    throw std::runtime_error("the window's control " + std::to_string(id) + " (" + Utf8(kind) +
                             ") cannot be made: error " + std::to_string(GetLastError()));
  }
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

void TForm1::BuildControls() {
  // The progress bar and the tooltips are COMCTL32's (version 6 in vantor2.exe, through its
  // manifest).
  INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&classes);
  // Created in the window's control order, which is also the order of the Tab key. The status
  // line takes the mouse (SS_NOTIFY) so that its tooltip sees the pointer over it.
  Label1 = MakeControl(WC_STATICW, StatusStartText, SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY, 0, Label1Rect,
                       IdLabel1, largeFont_);
  SetLabelText(Label1, StatusStartText);
  Label2 = MakeControl(WC_STATICW, ChangeComText, SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, Label2Rect, IdLabel2,
                       largeFont_);
  SetLabelText(Label2, ChangeComText);

  // The height given to a drop-down combo box is that of the box with its list open. The
  // list's entries are drawn here (owner-drawn, see DrawPortEntry): only so do they keep the
  // entry height everywhere.
  ControlRect dropped = ComboBox1Rect;
  dropped.height += PortEntryCount * PortEntryHeight + 2;
  ComboBox1 = MakeControl(WC_COMBOBOXW, "",
                          WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL | CBS_OWNERDRAWFIXED |
                              CBS_HASSTRINGS,
                          0, dropped, IdComboBox1, largeFont_);
  for (const char *name : PortEntryNames)
    SendMessageW(ComboBox1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(name).c_str()));
  FitComboBoxHeight();
  SetWindowTextW(ComboBox1, Wide(PortSelectText).c_str());  // no entry selected

  Memo1 = MakeControl(WC_EDITW, "",
                      WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                      WS_EX_CLIENTEDGE, Memo1Rect, IdMemo1, windowFont_);
  SendMessageW(Memo1, EM_SETLIMITTEXT, 0, 0);  // no limit below the system's own
  SetWindowTextW(Memo1, EmbeddedImageText().c_str());

  Button14 = MakeControl(WC_BUTTONW, OpenButtonText, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, Button14Rect,
                         IdButton14, windowFont_);
  ProgressBar1 = MakeControl(PROGRESS_CLASSW, "", WS_VISIBLE, 0, ProgressBar1Rect, IdProgressBar1, windowFont_);
  SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, ProgressMaximum);
  SendMessageW(ProgressBar1, PBM_SETPOS, 0, 0);
  Button2 = MakeControl(WC_BUTTONW, UpgradeButtonText, WS_TABSTOP | BS_PUSHBUTTON, 0, Button2Rect, IdButton2,
                        windowFont_);
  Button1 = MakeControl(WC_BUTTONW, ProgramPassButtonText, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, Button1Rect,
                        IdButton1, windowFont_);
  MakeToolTips();
}

// The closed box is as high as the layout says: its field's height is set so. How the field's
// height adds up to the box's differs between systems, hence a few rounds of measuring.
void TForm1::FitComboBoxHeight() {
  LRESULT field = SendMessageW(ComboBox1, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
  if (field == CB_ERR) return;
  for (int round = 0; round < 4; ++round) {
    RECT box{};
    GetWindowRect(ComboBox1, &box);
    const int wrong = S(ComboBox1Rect.height) - (box.bottom - box.top);
    if (wrong == 0 || field + wrong <= 0) return;
    field += wrong;
    SendMessageW(ComboBox1, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), field);
  }
}

// A label sizes itself to its text, growing to the right from its left edge.
void TForm1::SetLabelText(HWND label, const std::string &text) {
  const std::wstring wide = Wide(text);
  SetWindowTextW(label, wide.c_str());
  HDC dc = GetDC(label);
  HGDIOBJ before = SelectObject(dc, largeFont_);
  RECT size{};
  DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &size, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, before);
  ReleaseDC(label, dc);
  SetWindowPos(label, nullptr, 0, 0, size.right - size.left, size.bottom - size.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---------------------------------------------------------------------------------------
// Messages.

LRESULT CALLBACK TForm1::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto *form = static_cast<TForm1 *>(reinterpret_cast<CREATESTRUCTW *>(lParam)->lpCreateParams);
    form->Handle = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto *form = reinterpret_cast<TForm1 *>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!form) return DefWindowProcW(window, message, wParam, lParam);
  // An error escaping a handler goes to the error box, and the program goes on with the
  // next message (it never crosses the system's frames).
  try {
    return form->Message(window, message, wParam, lParam);
  } catch (const std::exception &error) {
    ShowErrorBox(error.what());
  } catch (...) {
    ShowErrorBox("Unknown error");
  }
  return 0;
}

LRESULT TForm1::Message(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_COMMAND: {
    const int id = LOWORD(wParam);
    const int code = HIWORD(wParam);
    if (id == IdComboBox1 && (code == CBN_SELCHANGE || code == CBN_EDITCHANGE)) {
      PortBoxChanged(code == CBN_EDITCHANGE);
      return 0;
    }
    if (id == IdComboBox1 && code == CBN_DROPDOWN) {
      RefreshPortToolTips();
      return 0;
    }
    if (id == IdComboBox1 && code == CBN_SELENDCANCEL) {
      ListClosedWithoutPick();
      return 0;
    }
    if (code != BN_CLICKED) break;
    if (id == IdButton2) Button2Click();
    if (id == IdButton14) Button14Click();
    if (id == IdButton1) Button1Click();
    return 0;
  }
  case WM_TIMER:
    if (wParam != TTimer::Id) break;
    if (Timer1.Armed()) Timer1Timer();
    return 0;
  case WM_MEASUREITEM: {
    auto *item = reinterpret_cast<MEASUREITEMSTRUCT *>(lParam);
    if (item->CtlID != IdComboBox1 || item->itemID == static_cast<UINT>(-1)) break;
    item->itemHeight = static_cast<UINT>(S(PortEntryHeight));
    return TRUE;
  }
  case WM_DRAWITEM: {
    const auto *item = reinterpret_cast<const DRAWITEMSTRUCT *>(lParam);
    if (item->CtlID != IdComboBox1) break;
    DrawPortEntry(*item);
    return TRUE;
  }
  case WM_CTLCOLORSTATIC: {
    const auto control = reinterpret_cast<HWND>(lParam);
    if (control != Label1 && control != Label2) break;
    const auto dc = reinterpret_cast<HDC>(wParam);
    SetTextColor(dc, control == Label1 ? statusColour_ : ColourOf(PureRed));
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  }
  case WM_NEXTDLGCTL: {
    // The dialog keys' request to move the focus, which the multi-line Memo1 makes for Tab
    // (the window is no dialog, so it is carried out here): Tab leaves the memo as it leaves
    // every other control.
    HWND next = LOWORD(lParam) ? reinterpret_cast<HWND>(wParam) : GetNextDlgTabItem(window, GetFocus(), wParam != 0);
    if (next) SetFocus(next);
    return 0;
  }
  case WM_CLOSE:
    if (logic_.CloseRequested()) DestroyWindow(window);
    return 0;
  case WM_DESTROY:
    PostQuitMessage(0);
    return 0;
  default:
    break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void TForm1::Show() {
  ShowWindow(Handle, SW_SHOWNORMAL);
  UpdateWindow(Handle);
}

int TForm1::Run() {
  MSG message{};
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    if (IsInput(message.message)) logic_.PortBoxInput();
    if (IsDialogMessageW(Handle, &message)) continue;  // Tab, Space on a button
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

void TForm1::CloseNow() { DestroyWindow(Handle); }

// ---------------------------------------------------------------------------------------
// Port list. A pick from the list reports a new selection; typing into the field reports a
// new text. Typing leaves no entry selected (FormLogic::PortBoxEntry), which the box does
// not do itself: Wine's keeps the entry picked before while its list is closed, and the
// system's selects the first entry that begins with the text while it is open. Enter in the
// field sends the window only the dialog keys' IDOK, which selects nothing.

void TForm1::PortBoxChanged(bool typed) {
  const int reported = static_cast<int>(SendMessageW(ComboBox1, CB_GETCURSEL, 0, 0));
  if (FormLogic::PortBoxEntry(reported, typed) == -1 && reported != -1) {
    // The list's own selection: CB_SETCURSEL with -1 would also empty the field.
    if (HWND list = PortList()) SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  }
  const int row = static_cast<int>(SendMessageW(ComboBox1, CB_GETCURSEL, 0, 0));
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(ComboBox1)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(ComboBox1, text.data(), static_cast<int>(text.size()))));
  if (logic_.PortBoxChanged(row, Utf8(text))) ComboBox1Change();
}

int TForm1::SelectedPortRow() const {
  return static_cast<int>(SendMessageW(ComboBox1, CB_GETCURSEL, 0, 0));  // CB_ERR (-1): none
}

void TForm1::ComboBox1Change() {
  handledRow_ = SelectedPortRow();
  ShowPortDisplay(logic_.ComboBox1Change(handledRow_));
}

// The list closed without a pick (Escape, a click elsewhere): Wine's box keeps the entry last
// under the pointer selected, which no handler has seen, and which a later press of "Upgrade
// software" would take for the user's choice. The list's selection goes back to the entry
// the port choice last ran with; the field keeps its text.
void TForm1::ListClosedWithoutPick() {
  if (SelectedPortRow() == handledRow_) return;
  if (HWND list = PortList()) SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(handledRow_), 0);
}

void TForm1::ShowPortDisplay(const PortDisplay &display) {
  if (display.statusText) {
    SetLabelText(Label1, display.statusText);
    SetStatusToolTip(display.statusToolTip);
  }
  ShowWindow(Label1, display.statusShown ? SW_SHOWNA : SW_HIDE);
  ShowWindow(Label2, display.hintShown ? SW_SHOWNA : SW_HIDE);
  ShowWindow(Button2, display.upgradeButtonShown ? SW_SHOWNA : SW_HIDE);
}

HWND TForm1::PortList() const {
  COMBOBOXINFO box{};
  box.cbSize = sizeof box;
  return GetComboBoxInfo(ComboBox1, &box) ? box.hwndList : nullptr;
}

// ---------------------------------------------------------------------------------------
// Tooltips. The tooltip control watches the mouse over each tool's window itself
// (TTF_SUBCLASS). It shows always, not only while the window is active (TTS_ALWAYSTIP): the
// open list is a window of its own. A tool whose text is empty shows nothing.

namespace {

TTTOOLINFOW Tool(HWND window, UINT_PTR id, UINT flags) {
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.uFlags = flags;
  tool.hwnd = window;
  tool.uId = id;
  return tool;
}

// The status line's tool: Label1 itself, whatever size its text gives it.
constexpr UINT StatusToolFlags = TTF_IDISHWND | TTF_SUBCLASS;

}  // namespace

void TForm1::MakeToolTips() {
  toolTips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, Handle, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (!toolTips_) return;  // the window works without them
  // A maximum width makes the tip break its lines at "\n" (the reason, then what to do).
  SendMessageW(toolTips_, TTM_SETMAXTIPWIDTH, 0, S(420));
  TTTOOLINFOW status = Tool(Handle, reinterpret_cast<UINT_PTR>(Label1), StatusToolFlags);
  status.lpszText = statusTip_.data();
  SendMessageW(toolTips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&status));
  portTips_.assign(PortEntryCount, std::wstring());
  HWND list = PortList();
  if (!list) return;
  for (int row = 0; row < PortEntryCount; ++row) {
    TTTOOLINFOW entry = Tool(list, static_cast<UINT_PTR>(row) + 1, TTF_SUBCLASS);
    SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&entry.rect));
    entry.lpszText = portTips_[static_cast<size_t>(row)].data();
    SendMessageW(toolTips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&entry));
  }
}

void TForm1::SetStatusToolTip(const std::string &text) {
  statusTip_ = Wide(text);
  if (!toolTips_) return;
  TTTOOLINFOW status = Tool(Handle, reinterpret_cast<UINT_PTR>(Label1), StatusToolFlags);
  status.lpszText = statusTip_.data();
  SendMessageW(toolTips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&status));
  if (statusTip_.empty()) SendMessageW(toolTips_, TTM_POP, 0, 0);
}

// Each entry's tip names what its COM name leads to now, so an adapter plugged in while the
// window is open shows the next time the list opens. The entries' rectangles are taken anew
// too: the list shows all eleven entries, unscrolled.
void TForm1::RefreshPortToolTips() {
  HWND list = PortList();
  if (!toolTips_ || !list) return;
  for (int row = 0; row < PortEntryCount; ++row) {
    std::wstring &tip = portTips_[static_cast<size_t>(row)];
    tip = Wide(logic_.PortEntryToolTip(row));
    TTTOOLINFOW entry = Tool(list, static_cast<UINT_PTR>(row) + 1, TTF_SUBCLASS);
    SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&entry.rect));
    SendMessageW(toolTips_, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&entry));
    entry.lpszText = tip.data();
    SendMessageW(toolTips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&entry));
  }
}

// ---------------------------------------------------------------------------------------

// An entry of the open list: its name on the list's colours, or the selection's.
void TForm1::DrawPortEntry(const DRAWITEMSTRUCT &item) {
  if (item.itemID == static_cast<UINT>(-1)) return;
  const bool selected = item.itemState & ODS_SELECTED;
  FillRect(item.hDC, &item.rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  std::wstring name(static_cast<size_t>(SendMessageW(item.hwndItem, CB_GETLBTEXTLEN, item.itemID, 0)) + 1, L'\0');
  name.resize(static_cast<size_t>(
      std::max<LRESULT>(0, SendMessageW(item.hwndItem, CB_GETLBTEXT, item.itemID, reinterpret_cast<LPARAM>(name.data())))));
  HGDIOBJ before = SelectObject(item.hDC, largeFont_);
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
  RECT text = item.rcItem;
  text.left += S(2);
  DrawTextW(item.hDC, name.c_str(), static_cast<int>(name.size()), &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  SelectObject(item.hDC, before);
  if (item.itemState & ODS_FOCUS) DrawFocusRect(item.hDC, &item.rcItem);
}

// ---------------------------------------------------------------------------------------
// Handlers.

void TForm1::FormCreate() { logic_.FormCreate(TMemoLines(Memo1)); }

void TForm1::Button2Click() { logic_.Button2Click(SelectedPortRow()); }

void TForm1::Timer1Timer() { logic_.Timer1Timer(); }

void TForm1::Button1Click() { logic_.Button1Click(); }

void TForm1::Button14Click() {
  if (!OpenDialog1.Execute(Handle)) return;
  logic_.FileChosen(Utf8(OpenDialog1.FileName));  // the loader takes UTF-8 paths here
}

// ---------------------------------------------------------------------------------------
// What the upgrade shows. The upgrade holds the window's thread: each change of the status
// line is drawn at once, the bar at the next turn for the desktop; at these points the
// window also handles the desktop's messages now and then.

RECT TForm1::ControlArea(HWND control) const {
  RECT area{};
  if (!IsWindowVisible(control)) return area;
  GetWindowRect(control, &area);
  MapWindowPoints(nullptr, Handle, reinterpret_cast<POINT *>(&area), 2);
  return area;
}

void TForm1::RedrawNow(const RECT &area) {
  if (!IsWindowVisible(Handle)) return;
  if (!IsRectEmpty(&area)) RedrawWindow(Handle, &area, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  AnswerDesktop();
}

// Draws the status line where it was (`before`) and where it is now.
void TForm1::RedrawStatusLine(const RECT &before) {
  RECT both{};
  const RECT after = ControlArea(Label1);
  UnionRect(&both, &before, &after);
  RedrawNow(both);
}

void TForm1::ShowStatus() {
  const RECT before = ControlArea(Label1);
  ShowWindow(Label1, SW_SHOWNA);
  RedrawStatusLine(before);
}

void TForm1::SetStatusColour(StatusColour colour) {
  statusColour_ = ColourOf(colour == StatusColour::Blue ? PureBlue : PureRed);
  InvalidateRect(Label1, nullptr, TRUE);
  RedrawNow(ControlArea(Label1));
}

void TForm1::SetStatusText(const std::string &text) {
  const RECT before = ControlArea(Label1);
  SetLabelText(Label1, text);
  SetStatusToolTip(logic_.StatusToolTip(text));
  RedrawStatusLine(before);
}

// While a handler holds the thread the bar is given its position at the next turn for the
// desktop (at least every 50 ms) and when the thread is released, not at every step: the
// passes advance it some 8,500 times, and setting and drawing each step (round trips to
// the system, and to the X server under Wine) slowed the upgrade by a third.
int TForm1::GetProgress() { return progress_; }

void TForm1::SetProgress(int position) {
  progress_ = std::clamp(position, 0, ProgressMaximum);
  if (logic_.Holding()) AnswerDesktop();
  else ShowProgress();
}

void TForm1::ShowProgress() {
  if (progressShown_ == progress_) return;
  SendMessageW(ProgressBar1, PBM_SETPOS, static_cast<WPARAM>(progress_), 0);
  progressShown_ = progress_;
}

void TForm1::ThreadReleased() { ShowProgress(); }

void TForm1::ArmStartTimer() { Timer1.Arm(); }

void TForm1::DisarmStartTimer() { Timer1.Disarm(); }

void TForm1::Pause(std::chrono::milliseconds length) {
  const auto end = Clock::now() + length;
  for (;;) {
    if (logic_.Holding()) AnswerDesktopNow();
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto slice = std::min<Clock::duration>(left, PauseSlice);
    Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
  }
}

void TForm1::AnswerDesktop() {
  if (!logic_.Holding() || Clock::now() - desktopAnswered_ < DesktopInterval) return;
  AnswerDesktopNow();
}

void TForm1::AnswerDesktopNow() {
  ShowProgress();
  const auto deadline = Clock::now() + DesktopBudget;
  // Asking what waits also handles the messages sent to the window and, under Wine, the X
  // events that are no input (the window manager's pings among them); the queue is read
  // only when paint or posted messages wait, so that an idle turn costs one call.
  while (Clock::now() < deadline) {
    const DWORD waiting = HIWORD(GetQueueStatus(QS_PAINT | QS_POSTMESSAGE | QS_SENDMESSAGE));
    if (!(waiting & (QS_PAINT | QS_POSTMESSAGE))) break;
    bool handled = false;
    MSG message{};
    for (const MessageRange &range : DesktopMessages) {
      if (!PeekMessageW(&message, nullptr, range.first, range.last, PM_REMOVE)) continue;
      DispatchMessageW(&message);
      handled = true;
    }
    if (!handled) break;  // only input or timers wait
  }
  desktopAnswered_ = Clock::now();
}

// ---------------------------------------------------------------------------------------

void ShowErrorBox(const std::string &message) {
  HWND owner = Form1 && IsWindow(Form1->Handle) ? Form1->Handle : nullptr;
  MessageBoxW(owner, Wide(message).c_str(), Wide(ApplicationTitle).c_str(), MB_OK | MB_ICONSTOP);
}
