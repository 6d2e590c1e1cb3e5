// What a reply sets off outside the message list: the notification, and the
// reply read aloud for an agent with voice replies.
import { invoke } from "../../shared/ipc.js";
import { notifyMessage, playSoundBytes } from "../../ui/notify.js";
import { speakableText } from "./turn-rules.js";
import { splitAddress } from "../state.js";
import { agentOf } from "./current.js";

export function announceReply(address, text) {
  notifyMessage(splitAddress(address).agentId, text);
  speak(address, text);
}

// ---- voice replies ----

let speaking = false;

async function speak(address, text) {
  const agent = agentOf(address);
  if (agent?.settings?.voice_replies !== true || speaking) return;
  const said = speakableText(text);
  if (!said) return;
  speaking = true;
  try {
    const path = await invoke("tts_speak", { agentId: splitAddress(address).agentId, text: said });
    const data = await invoke("read_file_base64", { path });
    const text = atob(typeof data === "string" ? data : data?.dataBase64 ?? "");
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    // The file's own header tells its kind (".mp3" or ".wav").
    await playSoundBytes(bytes);
  } catch {
    // Speaking is a courtesy: a failure stays silent.
  } finally {
    speaking = false;
  }
}
