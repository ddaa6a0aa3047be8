// bench_shield: what the overlay costs while it runs, on a private Xvfb.
//
//  1. CPU of tavro-shield over 10 seconds while the glow pulses and the tick
//     tracks a fake editor, without and with a compositing manager, on a
//     1280x800 and a 3840x2160 screen.
//     Goal: at most 3 % of one core. The X server's and the compositor's share
//     over the same seconds are printed beside it. The X server's share at 4K
//     is compared with its share at 1280x800: the glow's band is three times
//     longer there, and the goal is at most twice the cost.
//  2. One window-list scan plus shield update among 300 client windows,
//     without and with a window manager (which frames every window).
//     Goal: at most 2 ms. Beside it, the first scan of a list that has never
//     scanned (it reads every name and every top-level window's attributes,
//     which later scans remember), and one bare round trip.
//
//   bench_shield [seconds [overlay]]   (default 10; "overlay": part 1 only)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// utime + stime of `pid` in clock ticks; -1 when it is gone.
long long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      return utime + stime;
    }
  }
  return -1;
}

// Percent of one core used by each of `pids` over `seconds`.
std::vector<double> cpuPercent(const std::vector<pid_t>& pids, double seconds) {
  std::vector<long long> before;
  for (pid_t pid : pids) before.push_back(cpuTicks(pid));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (size_t i = 0; i < pids.size(); ++i) {
    const long long after = cpuTicks(pids[i]);
    out.push_back(after < 0 || before[i] < 0 ? -1
                                             : 100.0 * (after - before[i]) / ticks / elapsed);
  }
  return out;
}

struct OverlayCpu {
  bool ok = false;
  double overlay = 0, server = 0, compositor = 0;  // percent of one core
};

OverlayCpu measureOverlay(bool compositor, double seconds, int width, int height) {
  XSession::Options options;
  options.compositor = compositor;
  options.width = width;
  options.height = height;
  XSession session(options);
  if (!session.ok()) {
    fprintf(stderr, "bench_shield: %s\n", session.error().c_str());
    return {};
  }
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

bool measureScan(bool windowManager) {
  XSession::Options options;
  options.windowManager = windowManager;
  XSession session(options);
  if (!session.ok()) {
    fprintf(stderr, "bench_shield: %s\n", session.error().c_str());
    return false;
  }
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
  return ok ? 0 : 1;
}
