// The window shell's updater, as the main page loads it on first use: check
// for a newer release, then download and install it with progress.
import { invoke, listen } from "./ipc.js";

let nextChannel = 1;

// Resolves to null when no newer version exists, else the update: its
// version, notes (body), the running version, the date and the manifest,
// and downloadAndInstall(onEvent), which reports {event, data} as the
// download goes: "Started" {contentLength}, "Progress" {chunkLength} for
// each piece, "Finished".
export async function check() {
  const found = await invoke("plugin:updater|check", {});
  if (!found) return null;
  return {
    version: found.version,
    body: found.body ?? "",
    currentVersion: found.currentVersion,
    date: found.date ?? null,
    rawJson: found.rawJson ?? null,
    async downloadAndInstall(onEvent) {
      const channel = nextChannel++;
      const off = listen("updater-progress", (e) => {
        if (e.payload?.channel !== channel) return;
        const { event, data } = e.payload;
        onEvent?.({ event, data: data ?? {} });
      });
      try {
        await invoke("plugin:updater|download_and_install", { onEvent: channel, rid: found.rid });
      } finally {
        off();
      }
    },
  };
}
