// A Windows test program that reads the running vantor2.exe window back through the Windows
// API, as Windows UI tests do, for the Wine window tests (tests/wine/wine_window.sh):
//
//   vantor2_win_probe facts           the window and its controls as one JSON object
//   vantor2_win_probe paint MS        waits up to MS for the window to be shown and drawn,
//                                        prints "painted" (for the start-up benchmark)
//   vantor2_win_probe tooltip MS      waits up to MS for a tooltip of the window's program to
//                                        show, then prints it as one JSON object: its text as
//                                        the tooltip control gives it (TTM_GETTEXT for the
//                                        tool it shows) and its screen rectangle; {"shown":
//                                        false} when none showed
//
// It finds the window by its class "TForm1". Exit code 0, or 1 when there is no such window.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Json(const std::wstring &text) {
  std::string out = "\"";
  for (wchar_t c : text) {
    if (c == L'"' || c == L'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out + "\"";
}

// WM_GETTEXT itself: GetWindowText gives only the text the system keeps for a window of
// another program, not what a combo box's field holds.
std::wstring TextOf(HWND window) {
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
  text.resize(static_cast<size_t>(
      SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()))));
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[128] = {};
  GetClassNameW(window, name, 128);
  return name;
}

std::string Rect(const RECT &r) {
  return "[" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right - r.left) + ", " +
         std::to_string(r.bottom - r.top) + "]";
}

const char *Bool(bool value) { return value ? "true" : "false"; }

HWND FindForm(int waitMs) {
  for (int waited = 0;; waited += 10) {
    HWND form = FindWindowW(L"TForm1", nullptr);
    if (form || waited >= waitMs) return form;
    Sleep(10);
  }
}

int Facts() {
  HWND form = FindForm(5000);
  if (!form) {
    std::printf("{\"error\": \"no window\"}\n");
    return 1;
  }
  RECT window{}, client{};
  GetWindowRect(form, &window);
  GetClientRect(form, &client);
  POINT origin{0, 0};
  ClientToScreen(form, &origin);
  const LONG style = GetWindowLongW(form, GWL_STYLE);
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);

  std::string out = "{\n";
  out += "  \"title\": " + Json(TextOf(form)) + ",\n";
  out += "  \"class\": " + Json(ClassOf(form)) + ",\n";
  out += "  \"window\": " + Rect(window) + ",\n";
  out += "  \"client\": [" + std::to_string(origin.x) + ", " + std::to_string(origin.y) + ", " +
         std::to_string(client.right) + ", " + std::to_string(client.bottom) + "],\n";
  out += std::string("  \"style\": {\"caption\": ") + Bool((style & WS_CAPTION) == WS_CAPTION) +
         ", \"closeBox\": " + Bool(style & WS_SYSMENU) + ", \"minimizeBox\": " + Bool(style & WS_MINIMIZEBOX) +
         ", \"maximizeBox\": " + Bool(style & WS_MAXIMIZEBOX) + ", \"sizable\": " + Bool(style & WS_THICKFRAME) +
         ", \"scrollBars\": " + Bool(style & (WS_HSCROLL | WS_VSCROLL)) + "},\n";
  out += std::string("  \"visible\": ") + Bool(IsWindowVisible(form)) + ",\n";
  out += "  \"dpi\": " + std::to_string(dpi) + ",\n";
  // The control with the keyboard focus (a control's own child, the port box's field, counts
  // as that control); 0 for none.
  GUITHREADINFO thread{};
  thread.cbSize = sizeof thread;
  int focus = 0;
  if (GetGUIThreadInfo(GetWindowThreadProcessId(form, nullptr), &thread) && thread.hwndFocus) {
    HWND control = thread.hwndFocus;
    while (control && GetParent(control) && GetParent(control) != form) control = GetParent(control);
    if (control && GetParent(control) == form) focus = GetDlgCtrlID(control);
  }
  out += "  \"focus\": " + std::to_string(focus) + ",\n";
  out += "  \"controls\": [";
  bool first = true;
  for (HWND child = GetWindow(form, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT *>(&r), 2);
    const std::wstring kind = ClassOf(child);
    const LONG childStyle = GetWindowLongW(child, GWL_STYLE);
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\"id\": " + std::to_string(GetDlgCtrlID(child)) + ", \"class\": " + Json(kind) +
           ", \"rect\": " + Rect(r) + ", \"visible\": " + Bool(IsWindowVisible(child)) +
           ", \"enabled\": " + Bool(IsWindowEnabled(child)) + ", \"tabStop\": " + Bool(childStyle & WS_TABSTOP);
    if (_wcsicmp(kind.c_str(), L"Edit") == 0) {
      out += ", \"lines\": " + std::to_string(SendMessageW(child, EM_GETLINECOUNT, 0, 0));
    } else {
      out += ", \"text\": " + Json(TextOf(child));
    }
    if (_wcsicmp(kind.c_str(), L"ComboBox") == 0) {
      const int count = static_cast<int>(SendMessageW(child, CB_GETCOUNT, 0, 0));
      out += ", \"items\": [";
      for (int i = 0; i < count; ++i) {
        std::wstring item(static_cast<size_t>(SendMessageW(child, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
        item.resize(static_cast<size_t>(SendMessageW(child, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()))));
        out += (i ? ", " : "") + Json(item);
      }
      out += "], \"selected\": " + std::to_string(SendMessageW(child, CB_GETCURSEL, 0, 0)) +
             ", \"itemHeight\": " + std::to_string(SendMessageW(child, CB_GETITEMHEIGHT, 0, 0)) +
             ", \"dropDown\": " + Bool((childStyle & 3) == CBS_DROPDOWN);
    }
    if (_wcsicmp(kind.c_str(), PROGRESS_CLASSW) == 0) {
      out += ", \"range\": [" + std::to_string(SendMessageW(child, PBM_GETRANGE, TRUE, 0)) + ", " +
             std::to_string(SendMessageW(child, PBM_GETRANGE, FALSE, 0)) + "], \"position\": " +
             std::to_string(SendMessageW(child, PBM_GETPOS, 0, 0));
    }
    out += "}";
  }
  out += "\n  ]\n}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

// Shown and drawn: visible, and neither the window nor a shown control waits for a paint.
int Paint(int waitMs) {
  for (int waited = 0; waited < waitMs; waited += 2) {
    HWND form = FindWindowW(L"TForm1", nullptr);
    bool drawn = form && IsWindowVisible(form) && !GetUpdateRect(form, nullptr, FALSE);
    for (HWND child = form ? GetWindow(form, GW_CHILD) : nullptr; drawn && child; child = GetWindow(child, GW_HWNDNEXT))
      if (IsWindowVisible(child) && GetUpdateRect(child, nullptr, FALSE)) drawn = false;
    if (drawn) {
      std::printf("painted\n");
      std::fflush(stdout);
      return 0;
    }
    Sleep(2);
  }
  std::printf("not painted\n");
  return 1;
}

// A shown tooltip control of the process `pid`, or nullptr.
HWND ShownToolTip(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{pid, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto *s = reinterpret_cast<Search *>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != s->pid || !IsWindowVisible(window) || _wcsicmp(ClassOf(window).c_str(), TOOLTIPS_CLASSW) != 0)
          return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The text of the tool the tooltip shows now, asked of the control itself. Its messages
// carry pointers, so the tool's description and the text's buffer lie in the window's
// process.
bool ShownToolText(HWND tip, DWORD pid, std::wstring &text) {
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (!process) return false;
  constexpr size_t Chars = 2048;
  auto *remote = static_cast<char *>(
      VirtualAllocEx(process, nullptr, sizeof(TTTOOLINFOW) + Chars * sizeof(wchar_t), MEM_COMMIT | MEM_RESERVE,
                     PAGE_READWRITE));
  bool ok = false;
  if (remote) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;  // no text buffer: only which tool it is
    if (WriteProcessMemory(process, remote, &tool, sizeof tool, nullptr) &&
        SendMessageW(tip, TTM_GETCURRENTTOOLW, 0, reinterpret_cast<LPARAM>(remote)) &&
        ReadProcessMemory(process, remote, &tool, sizeof tool, nullptr)) {
      tool.lpszText = reinterpret_cast<wchar_t *>(remote + sizeof tool);
      const wchar_t nothing = L'\0';
      if (WriteProcessMemory(process, remote, &tool, sizeof tool, nullptr) &&
          WriteProcessMemory(process, remote + sizeof tool, &nothing, sizeof nothing, nullptr)) {
        SendMessageW(tip, TTM_GETTEXTW, Chars, reinterpret_cast<LPARAM>(remote));
        std::vector<wchar_t> buffer(Chars, L'\0');
        if (ReadProcessMemory(process, remote + sizeof tool, buffer.data(), (Chars - 1) * sizeof(wchar_t), nullptr)) {
          text = buffer.data();
          ok = true;
        }
      }
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  CloseHandle(process);
  return ok;
}

int ToolTip(int waitMs) {
  HWND form = FindForm(5000);
  if (!form) {
    std::printf("{\"error\": \"no window\"}\n");
    return 1;
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(form, &pid);
  for (int waited = 0; waited < waitMs; waited += 20) {
    HWND tip = ShownToolTip(pid);
    std::wstring text;
    if (tip && ShownToolText(tip, pid, text)) {
      RECT r{};
      GetWindowRect(tip, &r);
      std::printf("{\"shown\": true, \"text\": %s, \"rect\": %s}\n", Json(text).c_str(), Rect(r).c_str());
      return 0;
    }
    Sleep(20);
  }
  std::printf("{\"shown\": false}\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "facts") == 0) return Facts();
  if (argc >= 3 && std::strcmp(argv[1], "paint") == 0) return Paint(std::atoi(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "tooltip") == 0) return ToolTip(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: vantor2_win_probe facts | paint MS | tooltip MS\n");
  return 2;
}
