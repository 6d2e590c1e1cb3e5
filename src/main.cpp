// Process entry of the desktop application.
#include <cstdio>

#include "lib.hpp"

#if defined(NOVRA_HAVE_GTK) && __has_include("platform/gtk/desktop.hpp")
// Declares `int novra::platform::gtk::run_desktop(novra::DesktopStart&)`.
#include "platform/gtk/desktop.hpp"
#define NOVRA_DESKTOP_RUNNER ::novra::platform::gtk::run_desktop
#else
namespace {
int no_desktop(novra::DesktopStart&) {
  std::fputs("NOVRA Raveve: оконная оболочка не собрана в этой сборке\n", stderr);
  return 101;
}
}  // namespace
#define NOVRA_DESKTOP_RUNNER no_desktop
#endif

int main(int argc, char** argv) { return novra::run(argc, argv, NOVRA_DESKTOP_RUNNER); }
