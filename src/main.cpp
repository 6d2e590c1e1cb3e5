// Process entry of the desktop application.
#include <cstdio>

#include "lib.hpp"

#ifdef NOVRA_HAVE_GTK
#include "gtk/desktop.hpp"
#define NOVRA_DESKTOP_RUNNER ::novra::gtk::run_desktop
#else
namespace {
// A build without GTK has the command-line modes and the single-instance
// guard, but no windows.
int no_desktop(novra::DesktopStart&) {
  std::fputs("NOVRA Raveve: оконная оболочка не собрана в этой сборке\n", stderr);
  return 101;
}
}  // namespace
#define NOVRA_DESKTOP_RUNNER no_desktop
#endif

int main(int argc, char** argv) {
#ifdef NOVRA_HAVE_GTK
  ::novra::gtk::prepare_engine_environment();
#endif
  return novra::run(argc, argv, NOVRA_DESKTOP_RUNNER);
}
