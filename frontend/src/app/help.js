// The help dialog: short questions and answers that open on a click.
import { byId, hide, html, isShown, raw, setHtml, show } from "../ui/dom.js";
import { closeOnBackdrop } from "../ui/feedback.js";
import { currentLang, onLanguageChange } from "../ui/i18n.js";
import { onEscape } from "../ui/layers.js";

// Icon, question and answer in both languages.
export const HELP_ITEMS = [
  {
    icon: "auto_awesome",
    q: ["Чем агент отличается от обычного чата?", "How is an agent different from an ordinary chat?"],
    a: ["Агент не просто отвечает, а делает работу: читает файлы, готовит документы, проверяет результат. Поэтому ответ может занять какое-то время — это нормально.",
      "An agent doesn't just answer — it does the work: reads files, prepares documents, checks the result. That's why an answer can take a while."],
  },
  {
    icon: "text_snippet",
    q: ["Как поставить задачу, чтобы получился хороший результат?", "How do I phrase a task to get a good result?"],
    a: ["Скажите, что нужно и для кого, приложите материалы, которые уже есть. Если результат не тот — поправьте следующим сообщением, а не начинайте заново.",
      "Say what you need and who it's for, and attach the material you already have. If the result is off, correct it in your next message instead of starting over."],
  },
  {
    icon: "layers",
    q: ["Что такое темы и когда их заводить?", "What are topics and when should I use them?"],
    a: ["Тема — отдельная переписка с тем же агентом. Заводите новую для новой задачи, чтобы разговоры не смешивались; переключаются темы над перепиской.",
      "A topic is a separate thread with the same agent. Start a new one for a new task so conversations don't mix; switch topics above the conversation."],
  },
  {
    icon: "schedule",
    q: ["Агент долго молчит — что делать?", "The agent is silent for a long time — what now?"],
    a: ["В чате видно, чем агент сейчас занят, а ответ придёт уведомлением. Полоса «нет связи» значит, что сообщение ждёт и уйдёт позже. Запущен ли агент, видно в его настройках.",
      "The chat shows what the agent is doing, and the reply arrives as a notification. The \"no connection\" bar means your message is waiting and will go out later. The agent's settings show whether it is running."],
  },
  {
    icon: "subdirectory_arrow_right",
    q: ["Что такое помощники агента?", "What are an agent's assistants?"],
    a: ["У некоторых агентов есть узкие помощники — они видны под стрелкой на карточке агента. Переписка с помощником отдельная.",
      "Some agents have narrow assistants, shown under an arrow on the agent's card. A chat with an assistant is separate."],
  },
  {
    icon: "grid_view",
    q: ["Чем отличаются аренда агентов и своя система?", "Renting agents vs. your own system — what's the difference?"],
    a: ["Арендованный агент — готовый ИИ-сотрудник, которого настраивает НОВРА. Своя система — ваши агенты на ваших машинах, а приложение служит пультом. И те и другие живут в одном списке.",
      "A rented agent is a ready AI employee that NOVRA sets up. Your own system is your agents on your machines, with the app as the console. Both live in one list."],
  },
];

const expanded = new Set();

function drawHelp() {
  const i = currentLang() === "en" ? 1 : 0;
  setHtml(byId("help-faq"), html`${HELP_ITEMS.map((item, n) => html`<div class="help-item${expanded.has(n) ? " open" : ""}">
      <button type="button" class="help-q" data-n="${n}" aria-expanded="${expanded.has(n) ? "true" : "false"}"><span class="icon">${item.icon}</span><span class="help-q-text">${item.q[i]}</span><span class="icon help-chev">chevron_right</span></button>
      ${expanded.has(n) ? html`<div class="help-a">${item.a[i]}</div>` : raw("")}
    </div>`)}`);
}

export function openHelp() {
  expanded.clear();
  drawHelp();
  show(byId("help-modal"), true);
}

export const closeHelp = () => hide(byId("help-modal"));

export function wireHelp() {
  byId("help-close")?.addEventListener("click", closeHelp);
  closeOnBackdrop(byId("help-modal"), closeHelp);
  byId("help-faq")?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-n]");
    if (!b) return;
    const n = Number(b.dataset.n);
    if (expanded.has(n)) expanded.delete(n);
    else expanded.add(n);
    drawHelp();
  });
  onLanguageChange(() => {
    if (isShown(byId("help-modal"))) drawHelp();
  });
  // Escape closes it too, with the other dialogs of its layer.
  onEscape(() => {
    if (!isShown(byId("help-modal"))) return false;
    closeHelp();
    return true;
  });
}
