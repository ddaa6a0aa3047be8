// bench_shield: what the overlay costs while it runs, on a private Xvfb.
//
//  1. CPU of tavro-shield over 10 seconds while the glow pulses and the tick
//     tracks a fake editor, without and with a compositing manager, on a
//     1280x800 and a 3840x2160 screen.
//     Goal: at most 3 % of one core. The X server's and the compositor's share
//     over the same seconds are printed beside it. The X server's share at 4K
//     is compared with its share at 1280x800: the glow's band is three times
//     longer there, and the goal is at most twice the cost.
//     The peer, with a compositing manager: a bare pulse of the same band,
//     four translucent strip windows painted once and faded only through
//     _NET_WM_WINDOW_OPACITY at the overlay's frame interval, with no tick
//     and no other window. What the X server does for it is the compositing
//     manager repainting the band, which no glow it shows can avoid; the
//     overlay's composited shares are that plus its own.
//  2. One window-list scan plus shield update among 300 client windows,
//     without and with a window manager (which frames every window).
//     Goal: at most 2 ms. Beside it, the first scan of a list that has never
//     scanned (it reads every name and every top-level window's attributes,
//     which later scans remember), and one bare round trip.
//
//   bench_shield [seconds [overlay]]   (default 10; "overlay": part 1 only)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shield/panel_layout.h"
#include "shield/testing/x_session.h"
#include "shield/window_list_x11.h"
#include "shield/window_tracking.h"

using namespace std::chrono_literals;
using tavro::shield::MemoryPanel;
using tavro::shield::updateShield;
using tavro::shield::X11WindowList;
using tavro::shield::testing::Child;
using tavro::shield::testing::pollUntil;
using tavro::shield::testing::TempDir;
using tavro::shield::testing::XSession;

namespace {

constexpr double kCpuGoalPercent = 3.0;
constexpr double kServer4kGoalRatio = 2.0;
constexpr double kScanGoalMs = 2.0;
constexpr int kWindows = 300;

// Nanoseconds every thread of `pid` has run, from the scheduler's own
// accounting (the clock-tick counts in /proc/<pid>/stat are too coarse for a
// share of one or two per cent); -1 when the process is gone.
long long cpuNanos(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  long long total = 0;
  bool any = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    long long ns = 0;
    if (in >> ns) {
      total += ns;
      any = true;
    }
  }
  closedir(dir);
  return any ? total : -1;
}

// Percent of one core used by each of `pids` over `seconds`.
std::vector<double> cpuPercent(const std::vector<pid_t>& pids, double seconds) {
  std::vector<long long> before;
  for (pid_t pid : pids) before.push_back(cpuNanos(pid));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> out;
  for (size_t i = 0; i < pids.size(); ++i) {
    const long long after = cpuNanos(pids[i]);
    out.push_back(after < 0 || before[i] < 0 ? -1 : 100.0 * (after - before[i]) / 1e9 / elapsed);
  }
  return out;
}

struct OverlayCpu {
  bool ok = false;
  double overlay = 0, server = 0, compositor = 0;  // percent of one core
};

// A private server of `width` x `height`, with or without a compositing
// manager.
XSession::Options screenOptions(bool compositor, int width, int height) {
  XSession::Options options;
  options.compositor = compositor;
  options.width = width;
  options.height = height;
  return options;
}

// Whether `session` is up; says why not.
bool started(const XSession& session) {
  if (!session.ok()) fprintf(stderr, "bench_shield: %s\n", session.error().c_str());
  return session.ok();
}

OverlayCpu measureOverlay(bool compositor, double seconds, int width, int height) {
  XSession session(screenOptions(compositor, width, height));
  if (!started(session)) return {};
  TempDir dir;
  Child::Options editorOptions;
  editorOptions.captureStdout = true;
  Child editor = Child::spawn({FAKEEDITOR_BIN, "--log", dir / "editor.log"}, session.name(),
                              editorOptions);
  if (!editor.readLine(10s)) {
    fprintf(stderr, "bench_shield: the fake editor did not start\n");
    return {};
  }
  Child::Options overlayOptions;
  overlayOptions.env = {"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.path()};
  Child overlay = Child::spawn({TAVRO_SHIELD_BIN, "0", "600"}, session.name(), overlayOptions);
  const bool up = pollUntil(
      [&] {
        for (const auto& found : session.windowsOfClass("Tavro-shield")) {
          if (found.role == "shield" && found.viewable) return true;
        }
        return false;
      },
      10s);
  if (!up) {
    fprintf(stderr, "bench_shield: the overlay did not come up\n");
    return {};
  }
  std::this_thread::sleep_for(1s);  // past start-up
  std::vector<pid_t> pids{overlay.pid(), session.serverPid()};
  if (compositor) pids.push_back(session.compositorPid());
  const std::vector<double> cpu = cpuPercent(pids, seconds);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) +
                             (compositor ? " composited:" : " no compositor:");
  printf("overlay cpu, %-27s %6.2f %% of one core over %.0f s  goal <= %.1f %%  ratio %.2f"
         "   (X server %.2f %%",
         screen.c_str(), cpu[0], seconds, kCpuGoalPercent, cpu[0] / kCpuGoalPercent, cpu[1]);
  if (compositor) printf(", compositor %.2f %%", cpu[2]);
  printf(")\n");
  fflush(stdout);
  return {cpu[0] >= 0 && cpu[1] >= 0, cpu[0], cpu[1], compositor ? cpu[2] : 0};
}

// The overlay at 1280x800 and at 4K; the X server's share at 4K against its
// share at 1280x800, measured one right after the other.
bool measureOverlayAtTwoSizes(bool compositor, double seconds) {
  const OverlayCpu small = measureOverlay(compositor, seconds, 1280, 800);
  const OverlayCpu large = measureOverlay(compositor, seconds, 3840, 2160);
  if (!small.ok || !large.ok) return false;
  printf("X server at 4K, %-15s %.2f %% against %.2f %% at 1280x800: %.2f times  goal <= %.1f"
         "  ratio %.2f\n",
         compositor ? "composited:" : "no compositor:", large.server, small.server,
         large.server / small.server, kServer4kGoalRatio,
         large.server / small.server / kServer4kGoalRatio);
  return true;
}

// The peer pulse (see the top of this file), on its own connection and
// thread, until destroyed.
class PeerPulse {
 public:
  explicit PeerPulse(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~PeerPulse() {
    stop_ = true;
    thread_.join();
  }
  PeerPulse(const PeerPulse&) = delete;
  PeerPulse& operator=(const PeerPulse&) = delete;
  bool ok() const { return ok_; }

 private:
  // The glow's premultiplied red at `depth` pixels in from its edge: the border
  // line, then the strip's gradient.
  static uint32_t glowPixel(int depth) {
    const double t = (depth + 0.5) / tavro::shield::kGlowDepth;
    double alpha = 1.0;
    if (depth >= tavro::shield::kGlowBorderWidth) {
      using tavro::shield::kGlowInnerStop;
      alpha = t < kGlowInnerStop
                  ? tavro::shield::kGlowEdgeAlpha + (tavro::shield::kGlowInnerAlpha -
                                                     tavro::shield::kGlowEdgeAlpha) *
                                                        t / kGlowInnerStop
                  : tavro::shield::kGlowInnerAlpha * (1 - (t - kGlowInnerStop) / (1 - kGlowInnerStop));
    }
    const auto level = [](double v) { return static_cast<uint32_t>(std::lround(v * 255)); };
    return level(alpha) << 24 | level(alpha) << 16 | level(0.23 * alpha) << 8 | level(0.23 * alpha);
  }

  void run(const std::string& name) {
    ::Display* d = XOpenDisplay(name.c_str());
    if (d == nullptr) return;
    const int screen = DefaultScreen(d);
    XVisualInfo want{};
    want.screen = screen;
    want.depth = 32;
    want.c_class = TrueColor;
    int count = 0;
    XVisualInfo* infos =
        XGetVisualInfo(d, VisualScreenMask | VisualDepthMask | VisualClassMask, &want, &count);
    if (infos == nullptr || count == 0) {
      XCloseDisplay(d);
      return;
    }
    Visual* visual = infos[0].visual;
    XFree(infos);
    const Window root = RootWindow(d, screen);
    const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    const int depth = static_cast<int>(tavro::shield::kGlowDepth);
    const Colormap colormap = XCreateColormap(d, root, visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.colormap = colormap;
    attributes.border_pixel = 0;
    attributes.background_pixmap = None;  // never cleared: painted once
    struct Strip {
      int x, y, width, height;
      bool across;   // the gradient runs along x (left and right)
      bool fromFar;  // the edge is at the far side (bottom and right)
    };
    const Strip strips[] = {{0, 0, w, depth, false, false},
                            {0, h - depth, w, depth, false, true},
                            {0, depth, depth, h - 2 * depth, true, false},
                            {w - depth, depth, depth, h - 2 * depth, true, true}};
    std::vector<Window> windows;
    for (const Strip& strip : strips) {
      const Window window = XCreateWindow(
          d, root, strip.x, strip.y, static_cast<unsigned>(strip.width),
          static_cast<unsigned>(strip.height), 0, 32, InputOutput, visual,
          CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixmap, &attributes);
      XMapWindow(d, window);
      windows.push_back(window);
    }
    XSync(d, False);
    for (size_t i = 0; i < windows.size(); ++i) {
      const Strip& strip = strips[i];
      // XDestroyImage frees the pixels with free().
      auto* pixels = static_cast<uint32_t*>(
          malloc(sizeof(uint32_t) * static_cast<size_t>(strip.width) * strip.height));
      if (pixels == nullptr) break;
      for (int y = 0; y < strip.height; ++y) {
        for (int x = 0; x < strip.width; ++x) {
          const int along = strip.across ? x : y;
          const int extent = strip.across ? strip.width : strip.height;
          pixels[static_cast<size_t>(y) * strip.width + x] =
              glowPixel(strip.fromFar ? extent - 1 - along : along);
        }
      }
      XImage* image = XCreateImage(d, visual, 32, ZPixmap, 0, reinterpret_cast<char*>(pixels),
                                   static_cast<unsigned>(strip.width),
                                   static_cast<unsigned>(strip.height), 32, 0);
      const GC gc = XCreateGC(d, windows[i], 0, nullptr);
      XPutImage(d, windows[i], gc, image, 0, 0, 0, 0, static_cast<unsigned>(strip.width),
                static_cast<unsigned>(strip.height));
      XFreeGC(d, gc);
      XDestroyImage(image);
    }
    XSync(d, False);
    ok_ = true;
    const Atom opacityAtom = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
    const auto start = std::chrono::steady_clock::now();
    double shown = -1;
    while (!stop_) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double opacity = tavro::shield::pulseOpacity(seconds);
      // Like the overlay: only changes an 8-bit channel would show.
      if (std::fabs(opacity - shown) >= 0.5 / 255) {
        shown = opacity;
        const unsigned long value = static_cast<unsigned long>(std::lround(opacity * 0xffffffffu));
        for (const Window window : windows) {
          XChangeProperty(d, window, opacityAtom, XA_CARDINAL, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&value), 1);
        }
        XFlush(d);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(tavro::shield::kPulseIntervalMs));
    }
    for (const Window window : windows) XDestroyWindow(d, window);
    XFreeColormap(d, colormap);
    XCloseDisplay(d);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

// The X server's share for the peer pulse on a `width` x `height` screen with
// a compositing manager; negative when it could not run.
double measurePeer(double seconds, int width, int height) {
  XSession session(screenOptions(true, width, height));
  if (!started(session)) return -1;
  PeerPulse pulse(session.name());
  if (!pollUntil([&] { return pulse.ok(); }, 15s)) {
    fprintf(stderr, "bench_shield: the peer pulse did not start\n");
    return -1;
  }
  std::this_thread::sleep_for(1s);  // past the first repaint
  const std::vector<double> cpu =
      cpuPercent({session.serverPid(), session.compositorPid()}, seconds);
  printf("peer pulse, %-30s (X server %.2f %%, compositor %.2f %%)\n",
         (std::to_string(width) + "x" + std::to_string(height) + " composited:").c_str(), cpu[0],
         cpu[1]);
  fflush(stdout);
  return cpu[0];
}

// The peer at both sizes, its X server share at 4K against 1280x800.
bool measurePeerAtTwoSizes(double seconds) {
  const double small = measurePeer(seconds, 1280, 800);
  const double large = measurePeer(seconds, 3840, 2160);
  if (!(small > 0) || large < 0) return false;
  printf("X server at 4K, peer pulse:     %.2f %% against %.2f %% at 1280x800: %.2f times"
         "  (the compositing manager's repaint of the band)\n",
         large, small, large / small);
  fflush(stdout);
  return true;
}

bool measureScan(bool windowManager) {
  XSession::Options options;
  options.windowManager = windowManager;
  XSession session(options);
  if (!started(session)) return false;
  ::Display* d = session.display();
  const Window root = DefaultRootWindow(d);
  // 300 clients of many applications, a few of them the editor's, each with
  // a name, a type-less normal window.
  std::vector<Window> windows;
  for (int i = 0; i < kWindows; ++i) {
    const int x = (i * 37) % 900, y = (i * 23) % 500;
    const Window w = XCreateSimpleWindow(d, root, x, y, 120 + i % 200, 90 + i % 150, 0, 0, 0);
    std::string instance = "app" + std::to_string(i % 40);
    std::string klass = i % 30 == 0 ? "Adobe Premiere Pro 2025" : "Application " + std::to_string(i % 40);
    XClassHint hint{instance.data(), klass.data()};
    XSetClassHint(d, w, &hint);
    XMapWindow(d, w);
    windows.push_back(w);
  }
  XSync(d, False);
  auto list = X11WindowList::open(session.name().c_str());
  if (list == nullptr) return false;
  list->setOwnerFilter("Premiere");  // as the overlay scans
  // Wait until every window is on screen (and framed, with a manager).
  auto all = X11WindowList::open(session.name().c_str());
  if (!pollUntil([&] { return all->windowList().size() >= static_cast<size_t>(kWindows); }, 60s)) {
    fprintf(stderr, "bench_shield: the windows did not all appear\n");
    return false;
  }
  // Let the manager finish framing and placing before timing.
  std::this_thread::sleep_for(1s);
  MemoryPanel panel;
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    updateShield(*list, session.height(), panel);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  // A list's first scan reads everything it later remembers.
  std::vector<double> firsts;
  for (int i = 0; i < 20; ++i) {
    auto fresh = X11WindowList::open(session.name().c_str());
    if (fresh == nullptr) return false;
    fresh->setOwnerFilter("Premiere");
    MemoryPanel freshPanel;
    // The server is done forgetting the previous list's connection.
    std::this_thread::sleep_for(30ms);
    const auto start = std::chrono::steady_clock::now();
    updateShield(*fresh, session.height(), freshPanel);
    firsts.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // The peer: one bare round trip to the same server, at the same moment.
  std::vector<double> trips;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    XSync(d, False);
    trips.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(trips.begin(), trips.end());
  std::sort(firsts.begin(), firsts.end());
  const double median = ms[ms.size() / 2];
  const double p95 = ms[ms.size() * 95 / 100];
  const double trip = trips[trips.size() / 2];
  const double first = firsts[firsts.size() / 2];
  printf("scan + update, %d windows, %-13s best %.3f ms  median %.3f ms  p95 %.3f ms  goal <= %.1f ms"
         "  ratio %.2f   (first scan of a list: median %.3f ms, %.1f times a later one; one round"
         " trip %.3f ms: the scan costs %.1f)\n",
         kWindows, windowManager ? "openbox:" : "no manager:", ms.front(), median, p95, kScanGoalMs,
         median / kScanGoalMs, first, first / median, trip, median / trip);
  for (Window w : windows) XDestroyWindow(d, w);
  XSync(d, False);
  return panel.isVisible();  // the editor's largest window was found
}

}  // namespace

int main(int argc, char** argv) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) {
    printf("machine: %ld cores, load average %.1f (timings stretch on a busy machine)\n",
           sysconf(_SC_NPROCESSORS_ONLN), load[0]);
  }
  const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
  if (!(seconds > 0)) {
    fprintf(stderr, "usage: bench_shield [seconds]\n");
    return 2;
  }
  // Only the overlay's CPU: bench_shield [seconds] overlay
  const bool overlayOnly = argc > 2 && std::string(argv[2]) == "overlay";
  bool ok = overlayOnly || measureScan(false);
  ok = overlayOnly || (measureScan(true) && ok);
  ok = measureOverlayAtTwoSizes(false, seconds) && ok;
  ok = measureOverlayAtTwoSizes(true, seconds) && ok;
  ok = measurePeerAtTwoSizes(seconds) && ok;
  return ok ? 0 : 1;
}
