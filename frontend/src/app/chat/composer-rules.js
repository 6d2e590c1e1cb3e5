// The composer's command menu and reply quote. Pure functions.

// The commands of the command menu by language: name, the dictionary key of
// its description, and the prompt that replaces the field's text.
export const SLASH = {
  ru: [
    ["/отчёт", "slash.report", "Сделай короткий сводный отчёт по последней задаче: что сделано, результат, что дальше."],
    ["/итог", "slash.summary", "Подведи итог нашего диалога тезисами."],
    ["/план", "slash.plan", "Составь пошаговый план действий по задаче: "],
    ["/файлы", "slash.files", "Покажи список файлов, которые ты создал, со ссылками."],
    ["/статус", "slash.status", "Кратко: чем ты сейчас занят и что у тебя в работе?"],
    ["/перевод", "slash.translate", "Переведи на английский: "],
  ],
  en: [
    ["/report", "slash.report", "Give a short summary report on the last task: what was done, the result, next steps."],
    ["/summary", "slash.summary", "Summarize our conversation in bullet points."],
    ["/plan", "slash.plan", "Draft a step-by-step action plan for the task: "],
    ["/files", "slash.files", "Show the list of files you created, with links."],
    ["/status", "slash.status", "Briefly: what are you working on right now?"],
    ["/translate", "slash.translate", "Translate to English: "],
  ],
};

// The commands offered for the field's text: only while it starts with "/"
// and has no blank or line break.
export function slashMatches(text, lang = "ru") {
  const t = String(text ?? "");
  if (!t.startsWith("/") || /\s/.test(t)) return [];
  const low = t.toLowerCase();
  return (SLASH[lang] ?? SLASH.ru).filter(([name]) => name.startsWith(low)).map(([name, descKey, prompt]) => ({ name, descKey, prompt }));
}

// The quote of a reply: white space folded, at most 160 characters (counted
// as characters, so an emoji at the cut is kept whole or left out, never halved).
export function replyQuote(text) {
  return Array.from(String(text ?? "").replace(/\s+/g, " ").trim()).slice(0, 160).join("");
}

// The text sent with a reply quote.
export function withQuote(quote, text) {
  return quote ? `> ${quote}\n\n${text}` : text;
}

export const EMOJI = ["😀", "😄", "😉", "😍", "😎", "🤔", "😅", "😭", "👍", "👎", "🙏", "👏", "🔥", "✅", "❌", "⚠️",
  "💡", "🚀", "🎉", "💪", "❤️", "⭐", "📌", "📎", "📊", "⏳", "🤖", "💬", "🟢", "🔴", "🟡", "✨"];

// A stop word goes to the agent at once instead of waiting behind a running turn.
const STOP_WORDS = new Set(["стоп", "стой", "остановись", "прервать", "хватит", "отмена"]);

export function isStopWord(text) {
  const t = String(text ?? "").trim().toLowerCase().replace(/[.!]$/, "");
  return STOP_WORDS.has(t);
}

// The field's text with the emoji in place of the selection, and the caret after it.
export function insertAt(value, start, end, piece) {
  return { value: value.slice(0, start) + piece + value.slice(end), caret: start + piece.length };
}

const THINK_STEPS = ["gen.think.analyze", "gen.think.solve", "gen.think.compose", "gen.think.almost"];
const PHASES = {
  queued: "gen.phase.queued", thinking: "gen.thinking", composing: "gen.writing", reading: "gen.phase.reading",
  writing_file: "gen.phase.writing_file", command: "gen.phase.command", web: "gen.phase.web", delegating: "gen.phase.delegating",
};

// The label key of a progress bubble: the phase when one was named, else
// the status; before either, a thinking text that moves on every 3 seconds.
export function progressLabel({ phase, status, elapsedMs }) {
  if (phase) return PHASES[phase] ?? "gen.phase.working";
  if (status === "tool") return "gen.tool";
  if (status === "writing" || status === "composing") return "gen.writing";
  const step = Math.floor(elapsedMs / 3000);
  return step <= 0 ? "gen.thinking.named" : THINK_STEPS[Math.min(step - 1, THINK_STEPS.length - 1)];
}

// Elapsed time: "{s} с" under a minute, then "m:ss".
export function elapsedText(ms, secondsWord) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return secondsWord(s);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
