// The process restart, as the main page loads it on first use (after an
// update): ends the application through its normal exit and starts it again.
import { invoke } from "./ipc.js";

export const relaunch = () => invoke("plugin:process|restart");
