/* The reference for bench/window.sh: a plain WebKitGTK window that loads an empty page, reports
 * "ready_ms=N" (from main() to the load finishing) like `halvern --self-test`, optionally stays
 * idle for --hold-ms, and exits. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gint64 started;
static int hold_ms;

static gboolean quit(gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  (void)view;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("ready_ms=%.1f\n", (g_get_monotonic_time() - started) / 1000.0);
  fflush(stdout);
  g_timeout_add(hold_ms, quit, window);
}

int main(int argc, char** argv) {
  started = g_get_monotonic_time();
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--hold-ms") == 0 && i + 1 < argc) hold_ms = atoi(argv[++i]);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(view, "<!doctype html><title>empty</title>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
