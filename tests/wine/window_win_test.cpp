// The Windows window in-process, as a Windows program under Wine (no display needed): what a
// test program in another process cannot read (fonts, the colours the labels are drawn
// in), the upgrade's view operations, and an error escaping a handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "window/win32/Unit1_win.h"

#include <commctrl.h>
#include "image/image_table.h"
#include "link/port.h"
#include "upgrade/upgrade.h"
#include "link/wide_text_win.h"

// The next allocation fails once armed: the core raises no errors, but memory can run out.
namespace {
std::atomic<bool> failNextAllocation{false};
}

void *operator new(std::size_t size) {
  if (failNextAllocation.exchange(false)) throw std::bad_alloc();
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

std::wstring TextOf(HWND window) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

LOGFONTW FontOf(HWND control) {
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font, &font);
  return font;
}

// The colour a label's text is drawn in: what the window sets on the label's device context.
COLORREF TextColourOf(TForm1 &form, HWND label) {
  HDC dc = CreateCompatibleDC(nullptr);
  SetTextColor(dc, RGB(1, 2, 3));
  SendMessageW(form.Handle, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(label));
  const COLORREF colour = GetTextColor(dc);
  DeleteDC(dc);
  return colour;
}

class WindowInProcess : public ::testing::Test {
protected:
  void SetUp() override {
    PortHandle = PortNotOpened;
    ImageTable.RecordCount = 0;
    form = std::make_unique<TForm1>();
    form->Show();
  }
  void TearDown() override { form.reset(); }
  std::unique_ptr<TForm1> form;
};

TEST_F(WindowInProcess, FontsColoursAndTheImageAtStart) {
  EXPECT_EQ(Form1, form.get());
  EXPECT_EQ(form->Scale(), 1);  // 96 dpi
  const struct {
    HWND control;
    LONG height;
  } fonts[] = {{form->Label1, -13}, {form->Label2, -13}, {form->ComboBox1, -13}, {form->Memo1, -11},
               {form->Button14, -11}, {form->Button2, -11}, {form->Button1, -11}};
  for (const auto &f : fonts) {
    const LOGFONTW font = FontOf(f.control);
    EXPECT_EQ(font.lfHeight, f.height) << GetDlgCtrlID(f.control);
    EXPECT_STREQ(font.lfFaceName, L"MS Sans Serif");
    EXPECT_EQ(font.lfWeight, FW_NORMAL);
    EXPECT_FALSE(font.lfItalic);
  }
  EXPECT_EQ(TextColourOf(*form, form->Label1), RGB(255, 0, 0));
  EXPECT_EQ(TextColourOf(*form, form->Label2), RGB(255, 0, 0));
  EXPECT_EQ(ImageTable.RecordCount, 33024);  // FormCreate loaded Memo1's lines
  EXPECT_EQ(TMemoLines(form->Memo1).LineCount(), 2067);
  EXPECT_EQ(TMemoLines(form->Memo1).LineAt(0).front(), ':');
  EXPECT_EQ(PortHandle, PortNotOpened);
}

TEST_F(WindowInProcess, ViewOperationsChangeTheStatusLineBarAndTimer) {
  const struct {
    StatusColour colour;
    COLORREF shown;
    const char *text;
  } statuses[] = {{clBlue, RGB(0, 0, 255), ProgrammingText},
                  {clRed, RGB(255, 0, 0), ProgrammingErrorText},
                  {clBlue, RGB(0, 0, 255), ProgrammingSuccessText}};
  form->ShowStatus();
  EXPECT_TRUE(IsWindowVisible(form->Label1));
  for (const auto &s : statuses) {
    form->SetStatusColour(s.colour);
    form->SetStatusText(s.text);
    EXPECT_EQ(TextColourOf(*form, form->Label1), s.shown) << s.text;
    EXPECT_EQ(Utf8(TextOf(form->Label1)), s.text);  // blanks kept
    EXPECT_EQ(TextColourOf(*form, form->Label2), RGB(255, 0, 0));
  }
  for (const auto &[set, held] : {std::pair{0, 0}, {1200, 1200}, {2400, 2400}, {2401, 2400}, {100000, 2400},
                                  {-1, 0}, {-5000, 0}}) {
    form->SetProgress(1234);
    form->SetProgress(set);
    EXPECT_EQ(form->GetProgress(), held) << set;
    EXPECT_EQ(SendMessageW(form->ProgressBar1, PBM_GETPOS, 0, 0), held) << set;
  }
  EXPECT_FALSE(form->Timer1.Armed());
  form->ArmStartTimer();
  form->ArmStartTimer();
  EXPECT_TRUE(form->Timer1.Armed());
  form->DisarmStartTimer();
  EXPECT_FALSE(form->Timer1.Armed());
}

// An error escaping a handler (here the program-pass button's, when memory runs out) is
// shown in the error box, captioned "Vantor 2" with a stop icon; the window goes on: the
// thread is released, the next press runs, a close then closes at once.
TEST_F(WindowInProcess, ErrorEscapingAHandlerIsShownAndTheWindowGoesOn) {
  struct {
    std::wstring caption, text;
    bool stopIcon = false, seen = false;
  } box;
  std::thread watcher([&box] {
    for (int i = 0; i < 1000 && !box.seen; ++i) {
      HWND found = FindWindowW(L"#32770", L"Vantor 2");
      if (!found) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      box.caption = TextOf(found);
      box.text = TextOf(GetDlgItem(found, 0xFFFF));  // the message box's text
      for (HWND c = GetWindow(found, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        if ((GetWindowLongW(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
            reinterpret_cast<HICON>(SendMessageW(c, STM_GETICON, 0, 0)) == LoadIcon(nullptr, IDI_HAND))
          box.stopIcon = true;
      }
      box.seen = true;
      PostMessageW(found, WM_COMMAND, IDOK, 0);
    }
  });
  failNextAllocation = true;
  SendMessageW(form->Handle, WM_COMMAND, MAKEWPARAM(IdButton1, BN_CLICKED), reinterpret_cast<LPARAM>(form->Button1));
  watcher.join();
  failNextAllocation = false;
  ASSERT_TRUE(box.seen) << "no error box";
  EXPECT_EQ(box.caption, L"Vantor 2");
  EXPECT_EQ(box.text, L"std::bad_alloc");
  EXPECT_TRUE(box.stopIcon);

  // The next press runs the pass (no port: it fails at its first block).
  SendMessageW(form->Handle, WM_COMMAND, MAKEWPARAM(IdButton1, BN_CLICKED), reinterpret_cast<LPARAM>(form->Button1));
  EXPECT_EQ(Utf8(TextOf(form->Label1)), ProgrammingErrorText);
  SendMessageW(form->Handle, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(form->Handle));
}

}  // namespace
