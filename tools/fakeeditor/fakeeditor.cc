// fakeeditor: a small X client that plays the video editor in the overlay's
// tests. It shows one solid-coloured main window with the editor's WM_CLASS,
// logs every button and key event it receives, and opens or closes a dialog
// over its main window on SIGUSR1 / SIGUSR2.
//
//   fakeeditor --log FILE [--class NAME] [--instance NAME] [--geometry WxH+X+Y]
//              [--color RRGGBB] [--dialog-geometry WxH+X+Y] [--focus]
//              [--above] [--type NAME] [--override-redirect]
//
// --above asks to keep the main window above others (_NET_WM_STATE_ABOVE),
// --type gives it _NET_WM_WINDOW_TYPE_<NAME> (POPUP_MENU, NOTIFICATION, ...),
// --override-redirect makes it a window no manager handles, as pop-ups are.
//
// When the main window is on screen it prints "ready 0x<window id>\n" on
// standard output. Log lines:
//   press <main|dialog> button=<n> x=<x> y=<y>
//   release <main|dialog> button=<n> x=<x> y=<y>
//   key <main|dialog> keycode=<n>
//   dialog open 0x<id> / dialog closed
// SIGTERM or SIGINT ends it with status 0.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// Carries signal numbers from onSignal to the poll loop in main: the handler writes to [1], the
// loop reads from [0]. The pipe has to exist before the handlers are installed.
int signalPipe[2] = {-1, -1};

// The server going away ends the editor quietly, like a signal.
int onDisplayLost(Display*) { _exit(0); }

// Does no more than write the signal number as one byte, because Xlib and stdio calls are not
// async-signal-safe; main's loop opens or closes the dialog later. errno is restored since the
// handler can run between a failing call and the code that reads its errno.
void onSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!write(signalPipe[1], &byte, 1);
  errno = saved;
}

struct Geometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

// Size is required and must not be zero; the position may be left out and is then 0,0. "640x480"
// gives {0, 0, 640, 480}, while "+10+20" fails. On failure *out keeps its former value.
bool parseGeometry(const char* text, Geometry* out) {
  int x = 0, y = 0;
  unsigned w = 0, h = 0;
  const int mask = XParseGeometry(text, &x, &y, &w, &h);
  if (!(mask & WidthValue) || !(mask & HeightValue) || w == 0 || h == 0) return false;
  *out = {x, y, w, h};
  return true;
}

struct Options {
  std::string log;
  std::string klass = "Adobe Premiere Pro 2025";
  std::string instance = "premiere";
  Geometry main{200, 150, 880, 500};
  Geometry dialog{0, 0, 0, 0};  // centred over the main window when empty
  // Passed to the server as a raw pixel value without a colormap lookup, so it reads as RRGGBB on
  // the usual 24-bit TrueColor visual.
  unsigned long color = 0x2a6fc9;
  bool focus = false;
  bool above = false;
  std::string type;
  bool overrideRedirect = false;
};

bool parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool flag = arg == "--focus" || arg == "--above" || arg == "--override-redirect";
    // Options other than the three flags take a value, so this check keeps each argv[++i] below
    // within the arguments.
    if (i + 1 >= argc && !flag) return false;
    if (arg == "--log") {
      options->log = argv[++i];
    } else if (arg == "--class") {
      options->klass = argv[++i];
    } else if (arg == "--instance") {
      options->instance = argv[++i];
    } else if (arg == "--geometry") {
      if (!parseGeometry(argv[++i], &options->main)) return false;
    } else if (arg == "--dialog-geometry") {
      if (!parseGeometry(argv[++i], &options->dialog)) return false;
    } else if (arg == "--color") {
      char* end = nullptr;
      options->color = strtoul(argv[++i], &end, 16);
      if (*end != '\0') return false;
    } else if (arg == "--focus") {
      options->focus = true;
    } else if (arg == "--above") {
      options->above = true;
    } else if (arg == "--override-redirect") {
      options->overrideRedirect = true;
    } else if (arg == "--type") {
      options->type = argv[++i];
    } else {
      return false;
    }
  }
  return !options->log.empty();
}

// Owns the main window and at most one dialog. createMain() comes first, because the dialog is
// made transient for main_; handle() then announces the window when its MapNotify arrives. The
// Options object is held by reference and must outlive the editor.
class Editor {
 public:
  Editor(Display* display, const Options& options, FILE* log)
      : d_(display), options_(options), log_(log) {}

  // Maps the main window; announce() follows once it is on screen.
  void createMain() {
    main_ = createWindow(options_.main, options_.color, "Fake Premiere");
    if (options_.overrideRedirect) {
      // Must be set before XMapWindow: the server checks this attribute when the window is mapped
      // to decide whether the request goes to the window manager.
      XSetWindowAttributes attributes{};
      attributes.override_redirect = True;
      XChangeWindowAttributes(d_, main_, CWOverrideRedirect, &attributes);
    }
    if (options_.above) {
      Atom above = XInternAtom(d_, "_NET_WM_STATE_ABOVE", False);
      // Written as a property because the window is not mapped yet; once it is, EWMH expects a
      // client message to the root window instead.
      XChangeProperty(d_, main_, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&above), 1);
    }
    if (!options_.type.empty()) {
      Atom type = XInternAtom(d_, ("_NET_WM_WINDOW_TYPE_" + options_.type).c_str(), False);
      XChangeProperty(d_, main_, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
    }
    // StructureNotifyMask is selected before mapping so that the MapNotify which triggers
    // announce() cannot be missed.
    XSelectInput(d_, main_, kEvents | StructureNotifyMask);
    XMapWindow(d_, main_);
    XFlush(d_);
  }

  void openDialog() {
    if (dialog_ != None) return;
    Geometry g = options_.dialog;
    // Zero width means no --dialog-geometry was given, as parseGeometry rejects zero sizes. With
    // the default main window (880x500 at 200,150) the dialog becomes 293x166 at 493,317.
    if (g.width == 0) {
      g.width = options_.main.width / 3;
      g.height = options_.main.height / 3;
      g.x = options_.main.x + static_cast<int>(options_.main.width - g.width) / 2;
      g.y = options_.main.y + static_cast<int>(options_.main.height - g.height) / 2;
    }
    dialog_ = createWindow(g, 0xd0d0d0, "Fake Premiere dialog");
    XSetTransientForHint(d_, dialog_, main_);
    Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
    Atom dialogType = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    XChangeProperty(d_, dialog_, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dialogType), 1);
    XSelectInput(d_, dialog_, kEvents);
    XMapRaised(d_, dialog_);
    // Waits until the server has processed the requests, so a test that sees the log line can rely
    // on the window existing.
    XSync(d_, False);
    log("dialog open 0x%lx", dialog_);
  }

  void closeDialog() {
    if (dialog_ == None) return;
    XDestroyWindow(d_, dialog_);
    // Lets the next SIGUSR1 open a new dialog; openDialog() does nothing while an id is stored
    // here.
    dialog_ = None;
    XSync(d_, False);
    log("dialog closed");
  }

  void handle(const XEvent& event) {
    // Only two windows select input, so whatever is not the main one is the dialog. This also
    // names events still queued for a dialog that has just been destroyed.
    const char* which = event.xany.window == main_ ? "main" : "dialog";
    switch (event.type) {
      case MapNotify:
        // A window can be unmapped and mapped again; announced_ keeps the ready line to a single
        // one.
        if (event.xmap.window == main_ && !announced_) announce();
        break;
      case ButtonPress:
      case ButtonRelease:
        log("%s %s button=%u x=%d y=%d", event.type == ButtonPress ? "press" : "release", which,
            event.xbutton.button, event.xbutton.x, event.xbutton.y);
        break;
      case KeyPress:
        log("key %s keycode=%u", which, event.xkey.keycode);
        break;
      default:
        break;
    }
  }

 private:
  static constexpr long kEvents = ButtonPressMask | ButtonReleaseMask | KeyPressMask;

  void announce() {
    announced_ = true;
    // Done here and not in createMain() because the server answers a focus request for a window
    // that is not viewable with an error. The XSync below has the request processed before the
    // ready line is printed.
    if (options_.focus) XSetInputFocus(d_, main_, RevertToParent, CurrentTime);
    XSync(d_, False);
    printf("ready 0x%lx\n", main_);
    // Standard output is fully buffered when it is a pipe, so without the flush a waiting test
    // would not see the line.
    fflush(stdout);
  }

  Window createWindow(const Geometry& g, unsigned long color, const char* title) {
    const int screen = DefaultScreen(d_);
    Window w = XCreateSimpleWindow(d_, RootWindow(d_, screen), g.x, g.y, g.width, g.height, 0,
                                   0, color);
    // XClassHint has non-const members, but XSetClassHint only reads the strings.
    XClassHint hint{const_cast<char*>(options_.instance.c_str()),
                    const_cast<char*>(options_.klass.c_str())};
    XSetClassHint(d_, w, &hint);
    XStoreName(d_, w, title);
    // Ask the window manager to keep the requested place.
    XSizeHints size{};
    // The US flags mark place and size as chosen by the user, which window managers tend to
    // respect more than a program's own wish.
    size.flags = USPosition | USSize | PPosition | PSize;
    size.x = g.x;
    size.y = g.y;
    size.width = static_cast<int>(g.width);
    size.height = static_cast<int>(g.height);
    XSetWMNormalHints(d_, w, &size);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d_, w, &hints);
    // Xlib reads format 32 property data as an array of long, even where long has 64 bits, so the
    // pid is widened first.
    const long pid = getpid();
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    return w;
  }

  // The format attribute counts the implicit this as argument 1, hence 2 and 3. Each line is
  // flushed so that a test can follow the log while the editor runs.
  void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    vfprintf(log_, format, args);
    va_end(args);
    fputc('\n', log_);
    fflush(log_);
  }

  Display* d_;
  const Options& options_;
  FILE* log_;
  Window main_ = None;
  Window dialog_ = None;
  bool announced_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: fakeeditor --log FILE [--class NAME] [--instance NAME] "
            "[--geometry WxH+X+Y] [--color RRGGBB] [--dialog-geometry WxH+X+Y] [--focus] "
            "[--above] [--type NAME] [--override-redirect]\n");
    return 2;
  }
  FILE* log = fopen(options.log.c_str(), "a");
  if (log == nullptr) {
    fprintf(stderr, "fakeeditor: cannot open %s: %s\n", options.log.c_str(), strerror(errno));
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    fprintf(stderr, "fakeeditor: cannot open display\n");
    fclose(log);
    return 1;
  }
  XSetIOErrorHandler(onDisplayLost);
  // Non-blocking on both ends: a full pipe cannot hang the signal handler, and the read loop below
  // stops once the pipe is empty.
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaction(sig, &action, nullptr);

  Editor editor(display, options, log);
  editor.createMain();

  bool running = true;
  while (running) {
    // Events that Xlib has already read into its queue no longer make the socket readable, so the
    // queue must be emptied before poll sleeps. XPending also flushes pending requests.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      editor.handle(event);
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    // An interrupted poll is no error: revents stay at their initial 0, and the byte the handler
    // wrote is picked up below.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
    unsigned char sig = 0;
    // Several signals may have arrived since the last round; they are handled in the order they
    // were written.
    while (read(signalPipe[0], &sig, 1) == 1) {
      if (sig == SIGUSR1) editor.openDialog();
      if (sig == SIGUSR2) editor.closeDialog();
      if (sig == SIGTERM || sig == SIGINT) running = false;
    }
  }
  XCloseDisplay(display);
  fclose(log);
  return 0;
}
