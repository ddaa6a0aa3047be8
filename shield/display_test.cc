// tavro-shield on a real X server (Xvfb), with and without a window manager
// (openbox) and a compositing manager (xcompmgr), against a fake editor.
#include <gtest/gtest.h>
// Xlib after GoogleTest: its macros (None, Bool) would break GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "shield/panel_layout.h"
#include "shield/panels_gtk.h"
#include "shield/testing/x_session.h"
#include "shield/window_list_x11.h"

// Under LeakSanitizer: fontconfig, used here to measure the banner's label,
// keeps its caches to the end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tavro::shield::testing {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long kEditorColour = 0x2a6fc9;
constexpr const char* kOverlayClass = "Tavro-shield";

struct Setup {
  const char* name;
  bool windowManager;
  bool compositor;
};

void PrintTo(const Setup& setup, std::ostream* out) { *out << setup.name; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

int countLines(const std::string& path, const std::string& prefix) {
  int count = 0;
  for (const std::string& line : lines(read_file(path))) {
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

bool near(unsigned long pixel, unsigned long colour, int tolerance) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((pixel >> shift) & 0xff);
    const int b = static_cast<int>((colour >> shift) & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

bool redTinted(unsigned long pixel) {
  const int r = static_cast<int>((pixel >> 16) & 0xff);
  const int g = static_cast<int>((pixel >> 8) & 0xff);
  const int b = static_cast<int>(pixel & 0xff);
  return r > g + 40 && r > b + 40;
}

std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// One fake editor window on screen.
struct Editor {
  Child process;
  Window window = None;
  std::string log;
  int x = 0, y = 0;  // the client area's top-left in root coordinates
  int width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

class ShieldDisplay : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    XSession::Options options;
    options.windowManager = GetParam().windowManager;
    options.compositor = GetParam().compositor;
    session_ = std::make_unique<XSession>(options);
    ASSERT_TRUE(session_->ok()) << session_->error();
  }

  void TearDown() override {
    overlay_.stop();
    editors_.clear();
    if (stderrFd_ >= 0) close(stderrFd_);
    session_.reset();
  }

  XSession& x() { return *session_; }

  // Starts a fake editor and waits until its window is on screen.
  Editor& startEditor(std::vector<std::string> extra = {}) {
    auto editor = std::make_unique<Editor>();
    editor->log = dir_ / ("editor" + std::to_string(editors_.size()) + ".log");
    std::vector<std::string> argv{FAKEEDITOR_BIN, "--log", editor->log, "--focus",
                                  "--geometry", "880x500+200+150"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child::Options options;
    options.captureStdout = true;
    options.keepStderr = true;
    editor->process = Child::spawn(argv, x().name(), options);
    const std::optional<std::string> ready = editor->process.readLine(10s);
    EXPECT_TRUE(ready && ready->rfind("ready 0x", 0) == 0) << "fake editor did not start";
    if (ready && ready->size() > 8) editor->window = std::stoul(ready->substr(8), nullptr, 16);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x().display(), editor->window, &attributes);
    editor->width = attributes.width;
    editor->height = attributes.height;
    // A window manager may still be placing the frame: wait until it rests.
    int lastX = -1, lastY = -1;
    pollUntil(
        [&] {
          int px = 0, py = 0;
          x().rootPosition(editor->window, &px, &py);
          const bool still = px == lastX && py == lastY;
          lastX = px;
          lastY = py;
          return still;
        },
        2s);
    editor->x = lastX;
    editor->y = lastY;
    editors_.push_back(std::move(editor));
    return *editors_.back();
  }

  // Starts the overlay with `args` in a folder of its own (its working
  // directory), away from the user's settings, and waits for the banner.
  void startOverlay(const std::vector<std::string>& args, bool waitForBanner = true,
                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{TAVRO_SHIELD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    mkdir((overlayDir_ / "home").c_str(), 0700);
    Child::Options options;
    options.captureStdout = true;
    options.passFds = {{stderrFd(), 2}};
    options.env = {"HOME=" + (overlayDir_ / "home"), "XDG_CONFIG_HOME=" + (overlayDir_ / "home"),
                   // Under LeakSanitizer: fontconfig keeps its caches to the end.
                   "LSAN_OPTIONS=print_suppressions=0:suppressions=" TAVRO_SHIELD_LSAN_SUPPRESSIONS};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.cwd = overlayDir_.path();
    overlay_ = Child::spawn(argv, x().name(), options);
    if (waitForBanner) {
      ASSERT_TRUE(pollUntil([&] { return viewable("banner") && viewable("glow"); }, 10s))
          << "the overlay's panels did not appear";
    }
  }

  // The panel with `role`; of a panel with two forms (the shield), the one on
  // screen.
  std::optional<XSession::Found> panel(const std::string& role) {
    std::optional<XSession::Found> any;
    for (const XSession::Found& found : x().windowsOfClass(kOverlayClass)) {
      if (found.role != role) continue;
      if (found.viewable) return found;
      any = found;
    }
    return any;
  }

  bool viewable(const std::string& role) {
    const std::optional<XSession::Found> found = panel(role);
    return found && found->viewable;
  }

  bool anyOverlayWindowViewable() {
    for (const XSession::Found& found : x().windowsOfClass(kOverlayClass)) {
      if (found.viewable) return true;
    }
    return false;
  }

  // Waits for the overlay's exit and checks it ended cleanly and silently.
  void expectCleanEnd(std::chrono::milliseconds timeout = 5s) {
    const std::optional<int> status = overlay_.wait(timeout);
    ASSERT_TRUE(status.has_value()) << "the overlay is still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(overlay_.readAll(1s), "") << "the overlay wrote to stdout";
    EXPECT_EQ(read_file(overlayDir_ / "stderr"), "") << "the overlay wrote to stderr";
    EXPECT_TRUE(pollUntil([&] { return !anyOverlayWindowViewable(); }, 2s))
        << "a panel outlived the overlay";
  }

  // Whether the shield on screen is stacked above `window` (a child of the root).
  bool shieldAbove(Window window) {
    const std::optional<XSession::Found> shield = panel("shield");
    return shield && shield->viewable && stackedAbove(shield->window, window);
  }

  // Whether `upper` is stacked above `lower`, both children of the root.
  bool stackedAbove(Window upper, Window lower) {
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x().display(), DefaultRootWindow(x().display()), &root, &parent, &children,
                    &count)) {
      return false;
    }
    int upperAt = -1, lowerAt = -1;
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == upper) upperAt = static_cast<int>(i);
      if (children[i] == lower) lowerAt = static_cast<int>(i);
    }
    if (children != nullptr) XFree(children);
    return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
  }

  // Clicks on the editor at (px, py) and checks the click never reached it.
  void expectSwallowed(const Editor& editor, int px, int py) {
    const int presses = countLines(editor.log, "press");
    ASSERT_TRUE(x().click(px, py));
    flushEditor(editor);
    EXPECT_EQ(countLines(editor.log, "press"), presses)
        << "the click at " << px << "," << py << " reached the editor";
  }

  // The glow pulses: over one cycle (1.8 s) the right edge (the last to be
  // placed) fades and comes back.
  void expectGlowPulses() {
    int low = 255, high = 0;
    const auto start = std::chrono::steady_clock::now();
    pollUntil(
        [&] {
          const int red = static_cast<int>((x().pixel(x().width() - 7, 400) >> 16) & 0xff);
          low = std::min(low, red);
          high = std::max(high, red);
          return std::chrono::steady_clock::now() - start > 2s;
        },
        5s);
    EXPECT_GE(high - low, 30) << "the glow does not pulse: red between " << low << " and " << high;
  }

  // Makes sure the editor has handled every event sent before: a key it
  // has focus for goes through the same queue.
  void flushEditor(const Editor& editor) {
    const int keys = countLines(editor.log, "key ");
    ASSERT_TRUE(x().key("x"));
    ASSERT_TRUE(pollUntil([&] { return countLines(editor.log, "key ") > keys; }, 3s))
        << "the editor no longer receives keys";
  }

  // Centre of a banner button: Unlock (0) or Stop (1), root coordinates.
  std::pair<int, int> bannerButton(int which) {
    const std::optional<XSession::Found> banner = panel("banner");
    EXPECT_TRUE(banner.has_value());
    if (!banner) return {0, 0};
    const int fromRight = which == 0 ? 140 : 50;
    return {banner->x + banner->width - fromRight, banner->y + 23};
  }

  int stderrFd() {
    if (stderrFd_ < 0) {
      stderrFd_ = open((overlayDir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    return stderrFd_;
  }

  TempDir dir_;
  TempDir overlayDir_;  // the overlay's working directory
  int stderrFd_ = -1;
  std::unique_ptr<XSession> session_;
  std::vector<std::unique_ptr<Editor>> editors_;
  Child overlay_;
};

TEST_P(ShieldDisplay, ShieldSwallowsClicksAndStepsAsideForADialog) {
  Editor& editor = startEditor();
  startOverlay({"0", "60"});
  ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s));
  // The shield covers the editor's whole window, frame included.
  const std::optional<XSession::Found> shield = panel("shield");
  EXPECT_LE(shield->x, editor.x);
  EXPECT_LE(shield->y, editor.y);
  EXPECT_GE(shield->x + shield->width, editor.x + editor.width);
  EXPECT_GE(shield->y + shield->height, editor.y + editor.height);

  ASSERT_TRUE(x().click(editor.centreX(), editor.centreY()));
  ASSERT_TRUE(x().click(editor.x + 20, editor.y + 20));
  flushEditor(editor);
  EXPECT_EQ(countLines(editor.log, "press"), 0) << read_file(editor.log);

  // A dialog over the main window's centre: the shield steps aside.
  editor.process.signal(SIGUSR1);
  ASSERT_TRUE(pollUntil([&] { return !viewable("shield"); }, 3s)) << "the shield stayed up";
  ASSERT_TRUE(x().click(editor.x + 40, editor.centreY()));
  EXPECT_TRUE(pollUntil([&] { return countLines(editor.log, "press main") == 1; }, 3s))
      << read_file(editor.log);

  // The dialog closes: the shield comes back and swallows clicks again.
  editor.process.signal(SIGUSR2);
  ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s)) << "the shield did not return";
  ASSERT_TRUE(x().click(editor.x + 40, editor.centreY()));
  flushEditor(editor);
  EXPECT_EQ(countLines(editor.log, "press main"), 1) << read_file(editor.log);
}

TEST_P(ShieldDisplay, GlowLetsEveryClickThrough) {
  // Another application's window fills the screen behind the editor.
  Editor& other = startEditor({"--class", "Other App", "--instance", "other", "--geometry",
                               "1280x800+0+0", "--color", "404040"});
  Editor& editor = startEditor();
  startOverlay({"0", "60"});
  ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s));
  (void)editor;

  const int right = std::min(other.x + other.width, x().width()) - 1;
  const int bottom = std::min(other.y + other.height, x().height()) - 1;
  const std::pair<int, int> points[] = {
      {other.x + 4, 400},         // the left edge's band
      {right - 4, 400},           // the right edge's band
      {640, bottom - 4},          // the bottom edge's band
      {other.x + 30, other.y + 30},  // a corner, deeper in the glow
      {100, 700},                 // inside the display, away from banner and shield
  };
  int presses = 0;
  for (const auto& [px, py] : points) {
    ASSERT_TRUE(x().click(px, py));
    ++presses;
    EXPECT_TRUE(pollUntil([&] { return countLines(other.log, "press main") >= presses; }, 3s))
        << "the click at " << px << "," << py << " did not reach the window beneath";
    presses = countLines(other.log, "press main");
  }
}

TEST_P(ShieldDisplay, BannerClicksKeepKeyboardFocus) {
  Editor& editor = startEditor();
  startOverlay({"0", "60", "Hands off", dir_ / "stop"});
  ASSERT_TRUE(pollUntil([&] { return x().focus() == editor.window; }, 3s))
      << "the editor never had focus";

  const std::optional<XSession::Found> banner = panel("banner");
  ASSERT_TRUE(banner.has_value());
  // The label and the gap between the buttons: nothing happens.
  ASSERT_TRUE(x().click(banner->x + 40, banner->y + 23));
  ASSERT_TRUE(x().click(banner->x + banner->width - 95, banner->y + 23));
  EXPECT_EQ(x().focus(), editor.window);
  EXPECT_TRUE(overlay_.running());
  flushEditor(editor);  // keys still reach the editor

  // Unlock ends the overlay; focus never moved.
  const auto [ux, uy] = bannerButton(0);
  ASSERT_TRUE(x().click(ux, uy));
  expectCleanEnd();
  EXPECT_EQ(x().focus(), editor.window);
  EXPECT_FALSE(fileExists(dir_ / "stop")) << "Unlock wrote the stop file";
}

TEST_P(ShieldDisplay, ScreenShowsTheGlowTheEditorAndThePlacedBanner) {
  Editor& editor = startEditor();
  const std::string label = "Tavro is working in Premiere. Hands off until this goes away.";
  startOverlay({"0", "60", label});
  ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s));

  // Edges tinted red, the middle of the editor in its own colour: nothing
  // blacked out with or without a compositing manager.
  const std::pair<int, int> edges[] = {{1, 400}, {x().width() - 2, 400}, {300, 1},
                                       {640, x().height() - 2},
                                       // the corners, where the gradients meet
                                       {30, 5}, {5, 30}, {x().width() - 30, x().height() - 5},
                                       {x().width() - 5, x().height() - 30}};
  for (const auto& [px, py] : edges) {
    EXPECT_TRUE(pollUntil([&] { return redTinted(x().pixel(px, py)); }, 3s))
        << "edge pixel " << px << "," << py << " is " << std::hex << x().pixel(px, py);
  }
  EXPECT_TRUE(pollUntil(
      [&] { return near(x().pixel(editor.centreX(), editor.centreY()), kEditorColour, 16); }, 3s))
      << "editor centre is " << std::hex << x().pixel(editor.centreX(), editor.centreY());
  expectGlowPulses();
  // Away from the edges and the editor the screen is not covered either.
  const unsigned long background = x().pixel(150, 400);
  EXPECT_FALSE(redTinted(background)) << std::hex << background;

  // The banner: the label's fitted width plus 224, centred, 18 points below
  // the top of the work area (the whole screen here: no panels).
  const LabelSize fitted = measureBannerLabel(label);
  const std::optional<XSession::Found> banner = panel("banner");
  ASSERT_TRUE(banner.has_value());
  EXPECT_EQ(banner->width, static_cast<int>(fitted.width) + 224);
  EXPECT_EQ(banner->height, 46);
  EXPECT_EQ(banner->x, std::lround((x().width() - banner->width) / 2.0));
  EXPECT_EQ(banner->y, 18);
  // The glow covers the display.
  const std::optional<XSession::Found> glow = panel("glow");
  ASSERT_TRUE(glow.has_value());
  EXPECT_EQ(glow->width, x().width());
  EXPECT_EQ(glow->height, x().height());
}

TEST_P(ShieldDisplay, StopWritesStopOverAnExistingFile) {
  const std::string stop = dir_ / "stop";
  FILE* f = fopen(stop.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("an older, longer content\n", f);
  fclose(f);
  startEditor();
  startOverlay({"0", "60", "Hands off", stop});
  const auto [sx, sy] = bannerButton(1);
  ASSERT_TRUE(x().click(sx, sy));
  expectCleanEnd();
  EXPECT_EQ(read_file(stop), "stop");
}

TEST_P(ShieldDisplay, StopWithoutStopFileBehavesAsUnlock) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"0", "60", "Hands off"},
        std::vector<std::string>{"0", "60", "Hands off", ""}}) {
    SCOPED_TRACE(args.size());
    startOverlay(args);
    const std::vector<std::string> before = folderEntries(overlayDir_.path());
    const auto [sx, sy] = bannerButton(1);
    ASSERT_TRUE(x().click(sx, sy));
    expectCleanEnd();
    EXPECT_EQ(folderEntries(overlayDir_.path()), before) << "Stop wrote a file";
  }
}

TEST_P(ShieldDisplay, EveryEndingTakesEveryWindowAwayWithStatusZero) {
  Editor& editor = startEditor();
  struct Ending {
    const char* name;
    std::vector<std::string> args;
    int signal;  // 0: none, the overlay ends by itself
  };
  Child watched = Child::spawn({"sleep", "60"}, "");
  const Ending endings[] = {
      {"SIGTERM", {"0", "60"}, SIGTERM},
      {"SIGINT", {"0", "60"}, SIGINT},
      {"time limit 0", {"0", "0"}, 0},
      {"time limit 1", {"0", "1"}, 0},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    startOverlay(ending.args, /*waitForBanner=*/ending.signal != 0);
    if (ending.signal != 0) {
      ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s));
      overlay_.signal(ending.signal);
    }
    expectCleanEnd();
  }

  SCOPED_TRACE("watched process");
  startOverlay({std::to_string(watched.pid()), "60"});
  ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s));
  watched.stop();  // ended and reaped
  const auto gone = std::chrono::steady_clock::now();
  // The panels leave the screen at the next tick, before the process exits.
  EXPECT_TRUE(pollUntil([&] { return !anyOverlayWindowViewable(); }, 3s));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count(), 1.0);
  expectCleanEnd();
  // The editor is untouched and reachable again.
  ASSERT_TRUE(x().click(editor.centreX(), editor.centreY()));
  EXPECT_TRUE(pollUntil([&] { return countLines(editor.log, "press main") == 1; }, 3s));
}

bool dark(unsigned long pixel) { return near(pixel, 0x000000, 0x20); }

TEST_P(ShieldDisplay, CompositorThatComesAndGoesNeverBlacksOutTheScreen) {
  if (!GetParam().compositor) GTEST_SKIP() << "needs a compositing manager";
  // A grey window of another application behind everything, so that what
  // shows through the glow and around the banner is never black.
  startEditor({"--class", "Other App", "--instance", "other", "--geometry", "1280x800+0+0",
               "--color", "808080"});
  Editor& editor = startEditor();
  startOverlay({"0", "60"});
  ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s));
  const std::optional<XSession::Found> banner = panel("banner");
  ASSERT_TRUE(banner.has_value());

  // Where a panel's transparent pixels would show black without blending: the
  // editor under the shield, the glow band beyond its opaque part, a corner of
  // the banner outside its pill.
  auto nothingBlack = [&] {
    return near(x().pixel(editor.centreX(), editor.centreY()), kEditorColour, 16) &&
           !dark(x().pixel(40, 400)) && !dark(x().pixel(x().width() - 41, 400)) &&
           !dark(x().pixel(banner->x + 1, banner->y + 1));
  };
  auto drawnShield = [&] {
    const std::optional<XSession::Found> shield = panel("shield");
    XWindowAttributes attributes{};
    return shield && shield->viewable &&
           XGetWindowAttributes(x().display(), shield->window, &attributes) &&
           attributes.c_class == InputOutput;
  };
  EXPECT_TRUE(pollUntil(nothingBlack, 3s)) << "composited from the start";
  EXPECT_TRUE(drawnShield());
  expectSwallowed(editor, editor.centreX(), editor.centreY());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    x().stopCompositor();
    EXPECT_TRUE(pollUntil([&] { return !drawnShield() && viewable("shield") && nothingBlack(); },
                          5s))
        << "without the compositor: editor centre " << std::hex
        << x().pixel(editor.centreX(), editor.centreY()) << ", glow " << x().pixel(40, 400)
        << ", banner corner " << x().pixel(banner->x + 1, banner->y + 1);
    expectSwallowed(editor, editor.centreX(), editor.centreY());
    expectSwallowed(editor, editor.x + 20, editor.y + 20);

    ASSERT_TRUE(x().startCompositor());
    EXPECT_TRUE(pollUntil([&] { return drawnShield() && nothingBlack(); }, 5s))
        << "with the compositor again: editor centre " << std::hex
        << x().pixel(editor.centreX(), editor.centreY()) << ", glow " << x().pixel(40, 400);
    // The glow is translucent again: the grey shows through, tinted.
    EXPECT_TRUE(pollUntil([&] { return redTinted(x().pixel(3, 400)); }, 3s));
    expectSwallowed(editor, editor.centreX(), editor.centreY());
  }
  EXPECT_TRUE(overlay_.running());
}

TEST_P(ShieldDisplay, EditorKeptAboveIsShieldedAndItsDialogStillSteppedAsideFor) {
  Editor& editor = startEditor({"--above"});
  startOverlay({"0", "60"});
  ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s)) << "kept above, not shielded";
  expectSwallowed(editor, editor.centreX(), editor.centreY());
  expectSwallowed(editor, editor.x + 20, editor.y + 20);

  editor.process.signal(SIGUSR1);
  ASSERT_TRUE(pollUntil([&] { return !viewable("shield"); }, 3s)) << "the shield stayed up";
  ASSERT_TRUE(x().click(editor.x + 40, editor.centreY()));
  EXPECT_TRUE(pollUntil([&] { return countLines(editor.log, "press main") == 1; }, 3s))
      << read_file(editor.log);
}

TEST_P(ShieldDisplay, OtherApplicationsPopUpsAndNotificationsStayAboveTheShield) {
  Editor& editor = startEditor();
  startOverlay({"0", "60"});
  ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s));
  // Opened over the shielded editor: a pop-up menu (no manager handles it)
  // and two notifications, one the manager handles (where there is one) and
  // one it does not.
  Editor& menu = startEditor({"--class", "Other App", "--instance", "menu", "--geometry",
                              "200x150+300+250", "--color", "e0e0e0", "--override-redirect",
                              "--type", "POPUP_MENU"});
  Editor& note = startEditor({"--class", "Notifier", "--instance", "note", "--geometry",
                              "250x100+800+200", "--color", "e0e0e0", "--type",
                              "NOTIFICATION"});
  Editor& toast = startEditor({"--class", "Notifier", "--instance", "toast", "--geometry",
                               "250x100+800+450", "--color", "e0e0e0", "--override-redirect",
                               "--type", "NOTIFICATION"});
  // Several ticks later both are still usable.
  const auto opened = std::chrono::steady_clock::now();
  pollUntil([&] { return std::chrono::steady_clock::now() - opened > 1500ms; }, 3s);
  for (Editor* window : {&menu, &note, &toast}) {
    ASSERT_TRUE(x().click(window->centreX(), window->centreY()));
    EXPECT_TRUE(pollUntil([&] { return countLines(window->log, "press main") == 1; }, 3s))
        << "the click on " << window->log << " did not reach it";
  }
  // The editor beside them is still shielded, and the glow still on top. (The
  // keyboard focus went to them on the way; the editor gets it back.)
  XSetInputFocus(x().display(), editor.window, RevertToParent, CurrentTime);
  XSync(x().display(), False);
  expectSwallowed(editor, editor.x + 20, editor.centreY());
  EXPECT_TRUE(pollUntil([&] { return stackedAbove(panel("glow")->window, menu.window); }, 3s));
  // The glow shows as four windows along the edges, translucent strips under
  // a compositing manager and an opaque band without one: they too stay above
  // the pop-up, and below the banner, which lies in the top one.
  const std::optional<XSession::Found> banner = panel("banner");
  ASSERT_TRUE(banner.has_value());
  const std::string shown = GetParam().compositor ? "glow-strip" : "glow-band";
  const std::string hidden = GetParam().compositor ? "glow-band" : "glow-strip";
  int strips = 0;
  for (const XSession::Found& found : x().windowsOfClass(kOverlayClass)) {
    if (!found.viewable) continue;
    EXPECT_NE(found.role, hidden);
    if (found.role != shown) continue;
    ++strips;
    EXPECT_TRUE(pollUntil([&] { return stackedAbove(found.window, menu.window); }, 3s));
    EXPECT_TRUE(stackedAbove(banner->window, found.window));
  }
  EXPECT_EQ(strips, 4);
}

TEST_P(ShieldDisplay, EditorThatRaisesItselfIsCoveredAtOnce) {
  if (GetParam().windowManager) GTEST_SKIP() << "a manager decides the stacking itself";
  Editor& editor = startEditor();
  startOverlay({"0", "60"});
  ASSERT_TRUE(pollUntil([&] { return shieldAbove(editor.window); }, 3s));
  // The tick alone would take 0.2 s on average and up to 0.4 s; the server's
  // notification takes a few milliseconds. Many trials at times unrelated to
  // the tick tell the two apart on a busy machine too.
  constexpr int kTrials = 12;
  int quick = 0;
  std::vector<double> latencies;
  for (int i = 0; i < kTrials; ++i) {
    XRaiseWindow(x().display(), editor.window);
    XSync(x().display(), False);
    const auto raised = std::chrono::steady_clock::now();
    ASSERT_TRUE(pollUntil([&] { return shieldAbove(editor.window); }, 3s)) << "never covered";
    const double latency =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - raised).count();
    latencies.push_back(latency);
    if (latency < 0.2) ++quick;
    const auto pause = std::chrono::milliseconds(37 + (i * 71) % 190);
    pollUntil([&] { return std::chrono::steady_clock::now() - raised > pause; }, 1s);
  }
  std::string all;
  for (const double l : latencies) all += std::to_string(l) + " ";
  EXPECT_GE(quick, 9) << "covered within 0.2 s in " << quick << " of " << kTrials
                      << " trials: " << all;

  // A click a quarter of a second after the editor raised itself.
  XRaiseWindow(x().display(), editor.window);
  XSync(x().display(), False);
  const auto raised = std::chrono::steady_clock::now();
  pollUntil([&] { return std::chrono::steady_clock::now() - raised > 250ms; }, 1s);
  expectSwallowed(editor, editor.centreX(), editor.centreY());
}

TEST_P(ShieldDisplay, DoubleScaleCoversOddDevicePixels) {
  Editor& editor = startEditor({"--geometry", "801x501+401+301"});
  startOverlay({"0", "60"}, true, {"GDK_SCALE=2"});
  ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s));
  const std::optional<XSession::Found> shield = panel("shield");
  ASSERT_TRUE(shield.has_value());
  EXPECT_LE(shield->x, editor.x);
  EXPECT_LE(shield->y, editor.y);
  EXPECT_GE(shield->x + shield->width, editor.x + editor.width);
  EXPECT_GE(shield->y + shield->height, editor.y + editor.height);
  if (!GetParam().windowManager) {
    EXPECT_EQ(shield->x, 400);
    EXPECT_EQ(shield->y, 300);
    EXPECT_EQ(shield->width, 802);
    EXPECT_EQ(shield->height, 502);
  }
  expectSwallowed(editor, editor.x, editor.y);
  expectSwallowed(editor, editor.x + editor.width - 1, editor.y + editor.height - 1);
  expectGlowPulses();
}

std::string describe(const std::vector<WindowEntry>& entries) {
  std::string text;
  for (const WindowEntry& e : entries) {
    text += "\"" + e.ownerName + "\" layer " + std::to_string(e.layer) + " at " +
            std::to_string(e.bounds.x) + "," + std::to_string(e.bounds.y) + " " +
            std::to_string(e.bounds.width) + "x" + std::to_string(e.bounds.height) + "\n";
  }
  return text;
}

TEST_P(ShieldDisplay, LosingTheDisplayEndsWithStatusZero) {
  startEditor();
  startOverlay({"0", "60"});
  ASSERT_TRUE(pollUntil([&] { return viewable("shield"); }, 3s));
  x().stopServer();
  const std::optional<int> status = overlay_.wait(5s);
  ASSERT_TRUE(status.has_value()) << "the overlay outlived its display";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(read_file(overlayDir_ / "stderr"), "");
}

void setClass(::Display* d, Window w, const char* klass) {
  std::string instance = "x";
  std::string name = klass;
  XClassHint hint{instance.data(), name.data()};
  XSetClassHint(d, w, &hint);
}

// A 150 x 100 top-level window of the test's own, unmapped, with WM_CLASS "x", `klass`.
Window makeNamedWindow(::Display* d, int px, int py, bool overrideRedirect, const char* klass) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = overrideRedirect;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), px, py, 150, 100, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  setClass(d, w, klass);
  return w;
}

TEST_P(ShieldDisplay, WindowListReadsTheServersWindows) {
  Editor& other = startEditor({"--class", "Other App", "--instance", "other", "--geometry",
                               "300x200+900+500"});
  Editor& editor = startEditor();
  editor.process.signal(SIGUSR1);  // a dialog over the main window
  ASSERT_TRUE(pollUntil([&] { return countLines(editor.log, "dialog open") == 1; }, 3s));
  (void)other;

  // Windows of the test's own: a Premiere pop-up menu (override-redirect), an
  // unmapped Premiere window, and one the list is told is its caller's.
  ::Display* d = x().display();
  auto premiereWindow = [&](int px, int py, bool overrideRedirect) {
    return makeNamedWindow(d, px, py, overrideRedirect, "Adobe Premiere Pro 2025");
  };
  const Window popup = premiereWindow(50, 60, true);
  Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  Atom popupMenu = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  XChangeProperty(d, popup, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&popupMenu), 1);
  XMapRaised(d, popup);
  premiereWindow(300, 300, true);  // never mapped
  const Window own = premiereWindow(400, 400, true);
  XMapRaised(d, own);
  XSync(d, False);

  std::unique_ptr<X11WindowList> list = X11WindowList::open(x().name().c_str());
  ASSERT_NE(list, nullptr);
  list->setOwnWindows({}, {static_cast<uint32_t>(own)});
  std::vector<WindowEntry> entries;
  // The manager may still be framing the dialog.
  ASSERT_TRUE(pollUntil(
      [&] {
        // The window manager's own nameless windows are no concern here.
        entries.clear();
        for (WindowEntry& entry : list->windowList()) {
          if (!entry.ownerName.empty()) entries.push_back(std::move(entry));
        }
        return entries.size() == 4;
      },
      3s))
      << describe(entries);
  EXPECT_FALSE(list->stackingFix().raiseTopPanels) << "the own window is on top";

  // Front to back: the pop-up, the dialog, the editor, the other application.
  EXPECT_EQ(entries[0].ownerName, "Adobe Premiere Pro 2025");
  EXPECT_EQ(entries[0].layer, 101);
  EXPECT_EQ(entries[0].bounds, (Rect{50, 60, 150, 100}));
  EXPECT_EQ(entries[1].ownerName, "Adobe Premiere Pro 2025");
  EXPECT_EQ(entries[1].layer, 3) << "a dialog floats";
  EXPECT_EQ(entries[2].ownerName, "Adobe Premiere Pro 2025");
  EXPECT_EQ(entries[2].layer, 0);
  EXPECT_EQ(entries[3].ownerName, "Other App");
  EXPECT_EQ(entries[3].layer, 0);
  // The editor's entry is its whole window: the frame, when there is one.
  const Rect& main = entries[2].bounds;
  EXPECT_LE(main.x, editor.x);
  EXPECT_LE(main.y, editor.y);
  EXPECT_GE(main.maxX(), editor.x + editor.width);
  EXPECT_GE(main.maxY(), editor.y + editor.height);
  if (!GetParam().windowManager) {
    EXPECT_EQ(main, (Rect{200, 150, 880, 500}));
  }

  // The owner filter leaves the other application out.
  list->setOwnerFilter("Premiere");
  std::vector<WindowEntry> filtered = list->windowList();
  EXPECT_EQ(filtered.size(), 3u) << describe(filtered);

  // Another window over the caller's own: it needs raising.
  XLowerWindow(d, own);
  XSync(d, False);
  list->windowList();
  EXPECT_TRUE(list->stackingFix().raiseTopPanels);
}

TEST_P(ShieldDisplay, WindowListScansSeeEveryChangeAtOnce) {
  // What one list remembers between scans must never show: each scan, taken
  // right after a change, equals what a list that never scanned before reads.
  ::Display* d = x().display();
  std::unique_ptr<X11WindowList> list = X11WindowList::open(x().name().c_str());
  ASSERT_NE(list, nullptr);
  auto fresh = [&] { return describe(X11WindowList::open(x().name().c_str())->windowList()); };
  auto scan = [&] { return describe(list->windowList()); };
  auto named = [&](const std::vector<WindowEntry>& entries, const std::string& owner) {
    std::vector<WindowEntry> out;
    for (const WindowEntry& e : entries) {
      if (e.ownerName == owner) out.push_back(e);
    }
    return out;
  };

  const Window client = makeNamedWindow(d, 100, 120, false, "Other App");
  XMapWindow(d, client);
  XSync(d, False);
  // A manager frames it in its own time.
  ASSERT_TRUE(pollUntil([&] { return named(list->windowList(), "Other App").size() == 1; }, 3s));
  EXPECT_TRUE(pollUntil([&] { return scan() == fresh(); }, 3s)) << scan() << "--\n" << fresh();
  // The entry is the top-level window's rectangle, frame and border included.
  Window top = client;
  for (;;) {
    Window rootReturn = None, parent = None, *kids = nullptr;
    unsigned int kidCount = 0;
    ASSERT_TRUE(XQueryTree(d, top, &rootReturn, &parent, &kids, &kidCount));
    if (kids != nullptr) XFree(kids);
    if (parent == rootReturn) break;
    top = parent;
  }
  Window rootReturn = None;
  int tx = 0, ty = 0;
  unsigned int tw = 0, th = 0, tb = 0, depth = 0;
  ASSERT_TRUE(XGetGeometry(d, top, &rootReturn, &tx, &ty, &tw, &th, &tb, &depth));
  const std::vector<WindowEntry> other = named(list->windowList(), "Other App");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].bounds, (Rect{static_cast<double>(tx), static_cast<double>(ty),
                                   static_cast<double>(tw + 2 * tb), static_cast<double>(th + 2 * tb)}));

  // A new name shows in the very next scan.
  setClass(d, client, "Adobe Premiere Pro 2025");
  XSync(d, False);
  EXPECT_EQ(named(list->windowList(), "Adobe Premiere Pro 2025").size(), 1u) << scan();
  EXPECT_EQ(named(list->windowList(), "Other App").size(), 0u) << scan();

  // A pop-up mapped, then unmapped.
  const Window popup = makeNamedWindow(d, 600, 120, true, "Adobe Premiere Pro 2025");
  XMapRaised(d, popup);
  XSync(d, False);
  std::vector<WindowEntry> entries = list->windowList();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].layer, 101) << describe(entries);
  EXPECT_EQ(entries[0].bounds, (Rect{600, 120, 150, 100}));
  // Events any client can send claim nothing: a withdrawing client's
  // UnmapNotify to the root (ICCCM), a forged MapNotify.
  auto sendToRoot = [&](int type, Window window) {
    XEvent event{};
    event.type = type;
    if (type == UnmapNotify) {
      event.xunmap.event = DefaultRootWindow(d);
      event.xunmap.window = window;
    } else {
      event.xmap.event = DefaultRootWindow(d);
      event.xmap.window = window;
    }
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask,
               &event);
  };
  sendToRoot(UnmapNotify, popup);
  XSync(d, False);
  EXPECT_EQ(named(list->windowList(), "Adobe Premiere Pro 2025").size(), 2u) << scan();
  XUnmapWindow(d, popup);
  XSync(d, False);
  EXPECT_EQ(named(list->windowList(), "Adobe Premiere Pro 2025").size(), 1u) << scan();
  sendToRoot(MapNotify, popup);
  XSync(d, False);
  EXPECT_EQ(named(list->windowList(), "Adobe Premiere Pro 2025").size(), 1u) << scan();

  // A window seen unmapped as an ordinary one, then mapped as a pop-up.
  const Window turned = makeNamedWindow(d, 700, 300, false, "Premiere turned");
  XSync(d, False);
  list->windowList();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(d, turned, CWOverrideRedirect, &attributes);
  XMapRaised(d, turned);
  XSync(d, False);
  entries = named(list->windowList(), "Premiere turned");
  ASSERT_EQ(entries.size(), 1u) << scan();
  EXPECT_EQ(entries[0].layer, 101);

  // A name removed, a window destroyed: gone at once.
  XDeleteProperty(d, turned, XA_WM_CLASS);
  XSync(d, False);
  EXPECT_EQ(named(list->windowList(), "Premiere turned").size(), 0u) << scan();
  XDestroyWindow(d, turned);
  XDestroyWindow(d, popup);
  XSync(d, False);
  EXPECT_EQ(scan(), fresh());

  // With the owner filter, as the overlay scans.
  list->setOwnerFilter("Premiere");
  EXPECT_EQ(describe(list->windowList()), [&] {
    auto unscanned = X11WindowList::open(x().name().c_str());
    unscanned->setOwnerFilter("Premiere");
    return describe(unscanned->windowList());
  }());
}

std::string setupName(const ::testing::TestParamInfo<Setup>& setup) {
  return setup.param.name;
}

INSTANTIATE_TEST_SUITE_P(Setups, ShieldDisplay,
                         ::testing::Values(Setup{"Bare", false, false},
                                           Setup{"Openbox", true, false},
                                           Setup{"Xcompmgr", false, true},
                                           Setup{"OpenboxXcompmgr", true, true}),
                         setupName);

}  // namespace
}  // namespace tavro::shield::testing
