// What the desktop does to a window, for the real-window tests:
//
//   vantor2_window_probe cover X Y WIDTH HEIGHT
//       maps a plain magenta window over that screen area (no window manager moves or
//       frames it), prints "covered" once it is on the screen, and keeps it there until
//       standard input closes; then takes it away and exits.
//   vantor2_window_probe ping WINDOW-ID LIMIT-MS
//       sends the window the liveness ping a window manager sends (_NET_WM_PING) and waits
//       for its answer; prints the round trip in milliseconds. Exit 0 when it answered
//       within LIMIT-MS, 1 when it did not.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Usage(const char *program) {
  std::fprintf(stderr, "usage: %s cover X Y WIDTH HEIGHT | ping WINDOW-ID LIMIT-MS\n", program);
  return 2;
}

// Waits up to `ms` for an event on the display's connection.
bool WaitForEvent(Display *display, int ms) {
  if (XPending(display) > 0) return true;
  pollfd fd{ConnectionNumber(display), POLLIN, 0};
  return poll(&fd, 1, ms) > 0 && XPending(display) > 0;
}

int Cover(Display *display, int x, int y, int width, int height) {
  const int screen = DefaultScreen(display);
  XColor magenta{};
  XAllocNamedColor(display, DefaultColormap(display, screen), "magenta", &magenta, &magenta);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = magenta.pixel;
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  const Window cover = XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display, cover);
  XFlush(display);
  for (bool exposed = false; !exposed;) {
    XEvent event;
    XNextEvent(display, &event);
    exposed = event.type == Expose && event.xexpose.window == cover;
  }
  XSync(display, False);
  std::printf("covered\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  XDestroyWindow(display, cover);
  XSync(display, False);
  return 0;
}

int Ping(Display *display, Window window, int limitMs) {
  const Window root = DefaultRootWindow(display);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  // The answer goes to the root window, as to a window manager (with the structure masks).
  XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
  XSync(display, False);
  const long stamp = static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7FFFFFFF);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(window);
  const auto start = std::chrono::steady_clock::now();
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  for (;;) {
    const int elapsed = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (elapsed > limitMs || !WaitForEvent(display, limitMs - elapsed)) {
      std::printf("no answer within %d ms\n", limitMs);
      return 1;
    }
    XEvent answer;
    XNextEvent(display, &answer);
    if (answer.type == ClientMessage && answer.xclient.message_type == protocols &&
        static_cast<Atom>(answer.xclient.data.l[0]) == ping && answer.xclient.data.l[1] == stamp) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::printf("%.1f\n", ms);
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage(argv[0]);
  const bool cover = std::strcmp(argv[1], "cover") == 0 && argc == 6;
  const bool ping = std::strcmp(argv[1], "ping") == 0 && argc == 4;
  if (!cover && !ping) return Usage(argv[0]);
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  const int result = cover ? Cover(display, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                                   std::atoi(argv[5]))
                           : Ping(display, std::strtoul(argv[2], nullptr, 0), std::atoi(argv[3]));
  XCloseDisplay(display);
  return result;
}
