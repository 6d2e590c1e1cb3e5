// Start-up of the application core: what the desktop shell and the command
// harness share.
#pragma once

namespace novra {

// The application's version, as shown to the user and sent to peers.
const char* app_version();

}  // namespace novra
