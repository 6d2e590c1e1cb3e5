// The desktop application's entry as the process start-up calls it.
#pragma once

#include "lib.hpp"

namespace novra::gtk {

// Builds the GTK application with the start-up's dispatcher, guard and
// hooks, runs it until it exits and gives the exit code (101 when it cannot
// be built).
int run_desktop(DesktopStart& start);

// What the web engine's helper processes must find in the environment they
// inherit. Runs first thing in the process, before any thread exists.
void prepare_engine_environment();

}  // namespace novra::gtk
