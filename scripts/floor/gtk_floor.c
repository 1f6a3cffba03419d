/* The memory floor of a hidden tray application: a GtkApplication holding one hidden window. */
#include <gtk/gtk.h>

static void on_activate(GtkApplication *app, gpointer unused) {
  (void)unused;
  GtkWidget *window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "floor-gtk");
  g_application_hold(G_APPLICATION(app));
}

int main(int argc, char **argv) {
  GtkApplication *app = gtk_application_new("org.example.floor.gtk", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
