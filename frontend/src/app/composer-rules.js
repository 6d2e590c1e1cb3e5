// The composer's command menu and reply quote. Pure functions.

export const SLASH = {
  ru: [
    ["/отчёт", "Сводный отчёт по задаче", "Сделай короткий сводный отчёт по последней задаче: что сделано, результат, что дальше."],
    ["/итог", "Итоги диалога тезисами", "Подведи итог нашего диалога тезисами."],
    ["/план", "Пошаговый план действий", "Составь пошаговый план действий по задаче: "],
    ["/файлы", "Показать созданные файлы", "Покажи список файлов, которые ты создал, со ссылками."],
    ["/статус", "Чем агент сейчас занят", "Кратко: чем ты сейчас занят и что у тебя в работе?"],
    ["/перевод", "Перевести текст на английский", "Переведи на английский: "],
  ],
  en: [
    ["/report", "Summary report on the task", "Give a short summary report on the last task: what was done, the result, next steps."],
    ["/summary", "Bullet-point conversation summary", "Summarize our conversation in bullet points."],
    ["/plan", "Step-by-step action plan", "Draft a step-by-step action plan for the task: "],
    ["/files", "Show created files", "Show the list of files you created, with links."],
    ["/status", "What the agent is working on", "Briefly: what are you working on right now?"],
    ["/translate", "Translate text to English", "Translate to English: "],
  ],
};

// The commands offered for the field's text: only while it starts with "/"
// and has no blank or line break.
export function slashMatches(text, lang = "ru") {
  const t = String(text ?? "");
  if (!t.startsWith("/") || /\s/.test(t)) return [];
  const low = t.toLowerCase();
  return (SLASH[lang] ?? SLASH.ru).filter(([name]) => name.startsWith(low)).map(([name, desc, prompt]) => ({ name, desc, prompt }));
}

// The quote of a reply: white space folded, at most 160 characters.
export function replyQuote(text) {
  return String(text ?? "").replace(/\s+/g, " ").trim().slice(0, 160);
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
