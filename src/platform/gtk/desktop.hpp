// The desktop application's entry as the process start-up calls it.
#pragma once

#include "lib.hpp"

namespace novra::platform::gtk {

// Builds the GTK application with the start-up's dispatcher, guard and
// hooks, runs it until it exits and gives the exit code (101 when it cannot
// be built).
int run_desktop(DesktopStart& start);

}  // namespace novra::platform::gtk
