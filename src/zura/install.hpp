// Start-up wiring of the hire service client: the operations the bridge
// session code, the conversations, the file sending and the agent registry
// ask of it through their hooks.
#pragma once

namespace novra::zura {

// Fills the bridge neighbours' ZURA operations and the agent registry's
// save filter. Called once at start-up, before any command runs.
void install_client();

}  // namespace novra::zura
