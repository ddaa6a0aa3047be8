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
  void finish();
  static gboolean onTick(gpointer self);
  static gboolean onSignal(gpointer self);

  OverlayArgs args_;
  gint64 started_;
  GMainLoop* loop_ = nullptr;
  bool finished_ = false;
  bool haveDisplay_ = false;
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

  std::vector<uint32_t> own{shield_->xid()};
  for (const auto& panel : panels_) own.push_back(panel->xid());
  windowList_ = X11WindowList::open(gdk_display_get_name(gdk_display_get_default()));
  if (windowList_ != nullptr) {
    windowList_->setOwnWindows(std::move(own));
    // Only the editor's windows matter; others cost no more than their name.
    windowList_->setOwnerFilter("Premiere");
    windowList_->setScale(screens_.scale);
  }
}

void Overlay::updateShieldAndStack() {
  // Without a display or a window list there is nothing to shield.
  if (shield_ == nullptr || windowList_ == nullptr) return;
  const bool wasVisible = shield_->isVisible();
  updateShield(*windowList_, screens_.flipHeight, *shield_);
  // Newly shown, the shield went on top; and other windows may have come up
  // over the panels since the last tick.
  if ((shield_->isVisible() && !wasVisible) || windowList_->foreignWindowAboveOwn()) {
    raiseAll(*shield_, panels_);
  }
  gdk_display_flush(gdk_display_get_default());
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
