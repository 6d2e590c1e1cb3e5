/* The smallest WebKitGTK application that does what the desktop shell does
   at start-up: one window, a one-line page served from a custom scheme, and
   one call from the page answered over a script-message channel. The
   start-up benchmark measures it beside the real application. Prints
   "loaded <ms>" and "answered <ms>" (since process start) on stdout.
   With "direct" as the second argument the page is drawn without the
   graphics processor, as the application draws where it has none. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static double started_ms;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static void on_request(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  static const char page[] =
      "<!doctype html><script>webkit.messageHandlers.ipc.postMessage('ping')"
      ".then(function (r) { document.title = r; });</script>hello";
  GInputStream *stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
  g_object_unref(stream);
}

static gboolean on_message(WebKitUserContentManager *m, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer data) {
  (void)m;
  (void)data;
  JSCValue *answer = jsc_value_new_string(jsc_value_get_context(value), "pong");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  printf("answered %.1f\n", now_ms() - started_ms);
  fflush(stdout);
  return TRUE;
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("loaded %.1f\n", now_ms() - started_ms);
  fflush(stdout);
}

int main(int argc, char **argv) {
  started_ms = argc > 1 ? atof(argv[1]) : now_ms();
  gtk_init(&argc, &argv);
  WebKitWebContext *ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(ctx, "bare", on_request, NULL, NULL);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", NULL);
  g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, NULL));
  if (argc > 2 && strcmp(argv[2], "direct") == 0)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
