// Process entry of the desktop application.
#include <cstdio>

#include "shell/atomic_write.hpp"
#ifdef NOVRA_HAVE_GTK
#include "platform/gtk/desktop_app.hpp"
#endif

int main(int argc, char** argv) {
#ifdef NOVRA_HAVE_GTK
  // The single-instance guard comes first: a second launch only brings the
  // running window forward and must not touch the data folder.
  auto app = novra::platform::gtk::DesktopApp::create(argc, argv);
  if (!app) {
    std::fprintf(stderr, "NOVRA Raveve: %s\n", app.error().c_str());
    return 101;
  }
  if ((*app)->is_secondary()) return 0;
  novra::recover_data_folder();
  return novra::platform::gtk::run_desktop(**app, {});
#else
  (void)argc;
  (void)argv;
  std::puts("NOVRA Raveve: built without the desktop shell");
  return 0;
#endif
}
