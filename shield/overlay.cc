#include "shield/overlay.h"

#include <X11/Xlib.h>
#include <errno.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "shield/panels_gtk.h"
#include "shield/stop_file.h"
#include "shield/window_list_x11.h"

namespace tavro::shield {

namespace {

constexpr guint kTickMs = 400;
// How long the server's notifications may gather before the shield follows
// them: one scan for a burst (a drag sends dozens), and still far sooner than
// the next tick.
constexpr guint kSettleMs = 15;

class Overlay : public Unlocker {
 public:
  explicit Overlay(const OverlayArgs& args) : args_(args), started_(g_get_monotonic_time()) {}

  int run();
  void unlock() override { finish(); }
  void stopRun() override {
    if (!args_.stopFile.empty()) writeStopFile(args_.stopFile);  // failure is not reported
    finish();
  }

 private:
  void showPanels();
  void updateShieldAndStack();
  void applyStackingFix();
  // Updates the shield shortly, once for a burst of notifications.
  void settleSoon();
  void finish();
  static gboolean onTick(gpointer self);
  static gboolean onSignal(gpointer self);
  static gboolean onServerEvents(gint fd, GIOCondition condition, gpointer self);
  static gboolean onSettled(gpointer self);
  static void onCompositedChanged(GdkScreen* screen, gpointer self);

  OverlayArgs args_;
  gint64 started_;
  GMainLoop* loop_ = nullptr;
  bool finished_ = false;
  bool haveDisplay_ = false;
  guint serverEvents_ = 0;
  guint settle_ = 0;
  Screens screens_;
  std::vector<std::unique_ptr<PassivePanel>> panels_;  // glows in display order, then banner
  std::unique_ptr<PassivePanel> shield_;
  std::unique_ptr<X11WindowList> windowList_;
};

// The overlay writes nothing; library chatter goes nowhere.
GLogWriterOutput dropLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}
void dropLegacyLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
void dropPrint(const gchar*) {}

// Losing the display is one more way the overlay ends, with status 0.
int onDisplayLost(::Display*) { _exit(0); }

void silence() {
  g_log_set_writer_func(dropLog, nullptr, nullptr);
  g_log_set_default_handler(dropLegacyLog, nullptr);
  g_set_print_handler(dropPrint);
  g_set_printerr_handler(dropPrint);
}

int Overlay::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Installed before any window exists, so a signal during start-up also ends
  // the overlay in order rather than killing it.
  const guint term = g_unix_signal_add(SIGTERM, &Overlay::onSignal, this);
  const guint intr = g_unix_signal_add(SIGINT, &Overlay::onSignal, this);
  // A display that goes away must end the overlay through onDisplayLost, not
  // kill it on a write to the closed connection.
  signal(SIGPIPE, SIG_IGN);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_UNBLOCK, &ending, nullptr);

  gdk_set_allowed_backends("x11");
  g_setenv("NO_AT_BRIDGE", "1", FALSE);  // no accessibility bus for three panels
  int argc = 0;
  haveDisplay_ = gtk_init_check(&argc, nullptr);
  if (haveDisplay_) {
    XSetIOErrorHandler(onDisplayLost);
    showPanels();
  }

  updateShieldAndStack();
  const guint tick = g_timeout_add(kTickMs, &Overlay::onTick, this);
  g_main_loop_run(loop_);

  g_source_remove(tick);
  if (serverEvents_ != 0) g_source_remove(serverEvents_);
  if (settle_ != 0) g_source_remove(settle_);
  g_source_remove(term);
  g_source_remove(intr);
  shield_.reset();
  panels_.clear();
  windowList_.reset();
  g_main_loop_unref(loop_);
  return 0;
}

void Overlay::showPanels() {
  screens_ = readScreens();
  for (const Display& display : screens_.displays) {
    panels_.push_back(makeGlowPanel(screens_, display));
  }
  if (!screens_.displays.empty()) {
    panels_.push_back(makeBanner(screens_, screens_.displays.front(), args_.label, *this));
  }
  shield_ = makeShieldPanel(screens_);

  std::vector<uint32_t> top;
  for (const auto& panel : panels_) {
    for (const uint32_t id : panel->xids()) top.push_back(id);
  }
  windowList_ = X11WindowList::open(gdk_display_get_name(gdk_display_get_default()));
  if (windowList_ != nullptr) {
    windowList_->setOwnWindows(shield_->xids(), std::move(top));
    // Only the editor's windows matter; others cost no more than their name.
    windowList_->setOwnerFilter("Premiere");
    windowList_->setScale(screens_.scale);
    // Follow the server's notifications as they come, not only on the tick.
    serverEvents_ =
        g_unix_fd_add(windowList_->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      &Overlay::onServerEvents, this);
  }
  // A compositing manager may start or end at any time.
  g_signal_connect(gdk_screen_get_default(), "composited-changed",
                   G_CALLBACK(&Overlay::onCompositedChanged), this);
}

void Overlay::updateShieldAndStack() {
  // Without a display or a window list there is nothing to shield.
  if (shield_ == nullptr || windowList_ == nullptr) return;
  const bool wasVisible = shield_->isVisible();
  updateShield(*windowList_, screens_.flipHeight, *shield_);
  if (shield_->isVisible() && !wasVisible) {
    // Newly shown, the shield went on top of everything: look again once the
    // server has it there.
    gdk_display_sync(gdk_display_get_default());
    windowList_->windowList();
  }
  applyStackingFix();
  gdk_display_flush(gdk_display_get_default());
  // What changed while the scan waited for the server was read with its
  // replies and will not wake the descriptor: look again for it.
  if (windowList_->takeEvents()) settleSoon();
}

void Overlay::settleSoon() {
  if (settle_ == 0 && !finished_) settle_ = g_timeout_add(kSettleMs, &Overlay::onSettled, this);
}

void Overlay::applyStackingFix() {
  const StackingFix& fix = windowList_->stackingFix();
  if (fix.moveShield) shield_->restackAbove(fix.shieldAbove);
  if (fix.raiseTopPanels) {
    for (const auto& panel : panels_) panel->raise();
  }
}

gboolean Overlay::onServerEvents(gint, GIOCondition condition, gpointer data) {
  auto* self = static_cast<Overlay*>(data);
  const bool changed = self->windowList_->takeEvents();
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0) {
    // The list's connection is gone; the tick still runs (and GDK's own
    // connection ends the overlay when the display goes).
    self->serverEvents_ = 0;
    return G_SOURCE_REMOVE;
  }
  if (changed) self->settleSoon();
  return G_SOURCE_CONTINUE;
}

gboolean Overlay::onSettled(gpointer data) {
  auto* self = static_cast<Overlay*>(data);
  self->settle_ = 0;
  if (!self->finished_) self->updateShieldAndStack();
  return G_SOURCE_REMOVE;
}

void Overlay::onCompositedChanged(GdkScreen* screen, gpointer data) {
  auto* self = static_cast<Overlay*>(data);
  const bool composited = gdk_screen_is_composited(screen);
  if (self->finished_ || composited == self->screens_.composited) return;
  self->screens_.composited = composited;
  if (self->shield_ != nullptr) self->shield_->setComposited(composited);
  for (const auto& panel : self->panels_) panel->setComposited(composited);
  if (self->windowList_ != nullptr) {
    gdk_display_sync(gdk_display_get_default());
    self->updateShieldAndStack();
  }
}

gboolean Overlay::onTick(gpointer data) {
  auto* self = static_cast<Overlay*>(data);
  if (self->finished_) return G_SOURCE_CONTINUE;
  const double elapsed = (g_get_monotonic_time() - self->started_) / 1e6;
  if (elapsed > self->args_.maxSeconds) {
    self->finish();
  } else if (self->args_.watchPid >= 1 && kill(self->args_.watchPid, 0) != 0 &&
             errno == ESRCH) {
    self->finish();
  } else {
    self->updateShieldAndStack();
  }
  return G_SOURCE_CONTINUE;
}

gboolean Overlay::onSignal(gpointer data) {
  static_cast<Overlay*>(data)->finish();
  return G_SOURCE_CONTINUE;
}

void Overlay::finish() {
  if (finished_) return;
  finished_ = true;
  for (const auto& panel : panels_) panel->orderOut();
  if (shield_ != nullptr) shield_->orderOut();
  // The panels are gone from the screen before the process is.
  if (haveDisplay_) gdk_display_sync(gdk_display_get_default());
  g_main_loop_quit(loop_);
}

}  // namespace

int runOverlay(const OverlayArgs& args) {
  silence();
  g_set_prgname("tavro-shield");
  Overlay overlay(args);
  return overlay.run();
}

}  // namespace tavro::shield
