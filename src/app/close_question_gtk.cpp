// The close question on GTK: the close handler of the window, the 1.2 s wait
// as a main-loop timeout, the native question as a modal GtkMessageDialog.
#include <gtk/gtk.h>

#include <memory>

#include "app/binding.h"
#include "app/close_question.h"
#include "app/lang.h"
#include "app/startup_hooks.h"
#include "app/window_plan.h"

namespace mv {

namespace {

class GtkCloseHost final : public CloseHost {
 public:
  explicit GtkCloseHost(Browser& b) : b_(b) {}

  void askPage() override { b_.eval(closeAskScript()); }

  void after(std::chrono::milliseconds d, std::function<void()> fn) override {
    // The question can go away with its window before the time is up.
    auto alive = std::weak_ptr<bool>(alive_);
    auto* job = new std::function<void()>([alive, fn = std::move(fn)] {
      if (!alive.expired()) fn();
    });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(d.count()),
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void askNative(std::function<void(bool)> answer) override {
    GtkWindow* parent = static_cast<GtkWindow*>(b_.window());
    if (!parent) return;
    std::string text(closeQuestionText(uiLang())), title(storeWord());
    GtkWidget* d = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
    auto alive = std::weak_ptr<bool>(alive_);
    auto* job = new std::function<void(bool)>([alive, answer = std::move(answer)](bool yes) {
      if (!alive.expired()) answer(yes);
    });
    // The dialog owns the job: one destroyed with its window never answers.
    g_object_set_data_full(G_OBJECT(d), "mv-close-job", job,
                           [](gpointer p) { delete static_cast<std::function<void(bool)>*>(p); });
    // Answered once: by a button, Escape or the dialog's own close (No).
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer) {
                       auto fn = *static_cast<std::function<void(bool)>*>(
                           g_object_get_data(G_OBJECT(dlg), "mv-close-job"));
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                       fn(response == GTK_RESPONSE_YES);
                     }),
                     nullptr);
    gtk_widget_show_all(d);
  }

  void requestClose() override { b_.close(); }

  void savePlacement() override { saveWindowPlan(b_.window()); }

 private:
  Browser& b_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The host and its question live as long as the functions the window holds.
struct CloseConfirm {
  explicit CloseConfirm(Browser& b) : host(b), question(host) {}
  GtkCloseHost host;
  CloseQuestion question;
};

// The question of the window setupCloseConfirm was given; UI thread only.
std::weak_ptr<CloseConfirm> current;

}  // namespace

void quitWithoutQuestion(Browser& b) {
  // Dispatched: a bound function's answer goes out before the view goes.
  b.dispatch([&b] {
    if (auto c = current.lock())
      c->question.quit();  // closes through the handler, which saves the placement
    else
      b.destroy();
  });
}

void setupCloseConfirm(Browser& b) {
  auto c = std::make_shared<CloseConfirm>(b);
  current = c;
  // Every document: closing must work from the offline page and any other.
  b.bind(
       "mvQuit", 0,
       [c](const Arr&) -> Result<std::string> {
         c->question.quit();
         return std::string();
       },
       Callers::kAnyDocument)
      .IgnoreError();
  b.bind(
       "mvCloseAsked", 0,
       [c](const Arr&) -> Result<std::string> {
         c->question.pageAnswered();
         return std::string();
       },
       Callers::kAnyDocument)
      .IgnoreError();
  b.init(closeDialogScript());
  b.setCloseHandler([c] { return c->question.onClose(); });
}

}  // namespace mv
