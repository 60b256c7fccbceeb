#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "app/lang.h"
#include "app/message_box.h"

namespace mv {

void msgBox(std::string_view message) {
  std::string text(message);
  // Standard error too: whoever started the app from a terminal or a
  // service manager's log sees why it ended.
  std::fprintf(stderr, "morvane: %s\n", text.c_str());
  std::fflush(stderr);
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                        GTK_BUTTONS_OK, "%s", text.c_str());
  std::string title(storeWord());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

}  // namespace mv
