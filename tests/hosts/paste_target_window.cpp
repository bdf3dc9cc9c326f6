// A small application for the paste tests: one window with one text entry that has the focus.
// Every change of the entry's text is written to the file named by the first argument (replaced
// whole each time); once the window is on screen its X window id is written, in decimal, to the
// file named by the second.
#include <cstdio>
#include <fstream>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <string>

namespace {

const char* text_path = nullptr;
const char* ready_path = nullptr;

void write_file(const char* path, const std::string& content) {
  std::string partial = std::string(path) + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc | std::ios::binary);
    out << content;
  }
  std::rename(partial.c_str(), path);
}

void on_changed(GtkEditable* editable, gpointer) { write_file(text_path, gtk_entry_get_text(GTK_ENTRY(editable))); }

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
  write_file(ready_path, std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  text_path = argv[1];
  ready_path = argv[2];
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
