// The office's connections: the company's mailboxes (connect with an app
// password or the Yandex sign-in, check, agent, access, switches, reconnect,
// disconnect) and the messenger links. Mailbox passwords never enter the
// panel's state: they are read from their field at the moment of use and
// the field is wiped right after.
import { html, raw } from "../../ui/dom.js";
import * as api from "./api.js";
import { providerName, stateName } from "./format.js";
import { messengerActs, messengersBlock, MessengerLinks } from "./messengers.js";

const HELP = {
  yandex: { ru: "Создайте его в Яндекс ID: раздел «Безопасность», затем «Пароли приложений», тип «Почта».", en: "Create it in Yandex ID: Security, then App passwords, type Mail.",
    url: "https://id.yandex.ru/security/app-passwords" },
  mailru: { ru: "Создайте его в настройках Mail.ru: раздел «Безопасность», затем «Пароли для внешних приложений».", en: "Create it in Mail.ru settings: Security, then Passwords for external apps.",
    url: "https://account.mail.ru/user/2-step-auth/passwords/" },
  gmail: { ru: "Сначала включите в аккаунте Google двухэтапную проверку, затем создайте пароль на странице паролей приложений.", en: "First turn on 2-Step Verification in your Google Account, then create a password on the App passwords page.",
    url: "https://myaccount.google.com/apppasswords" },
  icloud: { ru: "Создайте его на сайте учётной записи Apple: раздел «Вход и безопасность», затем «Пароли приложений». Обычный пароль Apple ID не подойдёт.",
    en: "Create it on Apple's account site: Sign-In and Security, then App-Specific Passwords. Your regular Apple ID password will not work.",
    url: "https://account.apple.com/account/manage", caption: ["Создать пароль на сайте Apple", "Create password on Apple's site"] },
  other: { ru: "Если почтовый сервер требует пароль приложения, создайте его в настройках безопасности ящика. Поддерживаются только защищённые порты IMAP 993 и SMTP 465.",
    en: "If your mail server requires an app password, create it in the mailbox security settings. Only secure ports IMAP 993 and SMTP 465 are supported." },
};
const VIEW_HINTS = {
  yandex: ["Яндекс ID → Безопасность → Пароли приложений → Почта", "Yandex ID → Security → App passwords → Mail"],
  mailru: ["Создайте пароль для внешнего приложения в настройках безопасности.", "Create an external app password in the security settings."],
  gmail: ["Включите двухэтапную проверку и создайте пароль приложения.", "Turn on two-step verification and create an app password."],
  icloud: ["На сайте учётной записи Apple: «Вход и безопасность», затем «Пароли приложений». Обычный пароль Apple ID не подойдёт.", "On Apple's account site: Sign-In and Security, then App-Specific Passwords. Your regular Apple ID password will not work."],
  other: ["Поддерживаются только защищённые порты IMAP 993 и SMTP 465.", "Only secure ports IMAP 993 and SMTP 465 are supported."],
};
const FORM_TEXTS = {
  provider: ["Выберите почтовый сервер.", "Choose a mail provider."], email: ["Укажите адрес почты.", "Enter the email address."],
  password: ["Укажите пароль приложения.", "Enter the app password."], agent: ["Выберите агента, который будет разбирать почту.", "Choose the agent who will process mail."],
  servers: ["Укажите серверы входящей и исходящей почты.", "Enter the incoming and outgoing mail servers."],
  ports: ["Используйте TLS-порты: IMAP 993 и SMTP 465.", "Use TLS ports IMAP 993 and SMTP 465."],
};

const helpText = (p, provider) => (HELP[provider] ? p.t(HELP[provider].ru, HELP[provider].en) : "");

// A refusal that reads as a wrong password, with the app-password advice.
function withAdvice(p, text, provider) {
  if (p.view || !api.passwordRefusal(text)) return text;
  return [`${String(text).replace(/[.\s]+$/, "")}.`, p.t("Нужен пароль приложения, обычный пароль от почты здесь не подойдёт.", "You need an app password, your regular mail password will not work here."),
    helpText(p, provider)].filter(Boolean).join(" ");
}

// A password field's value, read at the moment of use.
function takePassword(p, which) {
  return p.el.querySelector(`input[data-op-password="${which}"]`)?.value ?? "";
}

function wipe(p, which) {
  const f = p.el.querySelector(`input[data-op-password="${which}"]`);
  if (f) f.value = "";
}

const mailProviders = (snap) => {
  const out = [];
  for (const a of snap?.available ?? []) if (a.service === "mail") for (const pr of a.providers) if (pr !== "unknown" && !out.includes(pr)) out.push(pr);
  return out;
};
const oauthYandex = (snap) => (snap?.available ?? []).some((a) => a.service === "mail" && a.oauth.includes("yandex"));

function agentsLine(p, c) {
  const t = (r, e) => p.t(r, e);
  if (Array.isArray(c.agentIds)) {
    if (!c.agentIds.length) return t("Агентам письма не открыты", "No agents can read this mailbox");
    const names = c.agentIds.map((id, i) => p.agentName(id, c.agentNames?.[i]));
    if (names.length > 1) return `${t("Агенты: ", "Agents: ")}${names.join(", ")}`;
    return `${t("Агент: ", "Agent: ")}${names[0]}`;
  }
  return c.agentId ? `${t("Агент: ", "Agent: ")}${p.agentName(c.agentId, c.agentName)}` : "";
}

function listView(p) {
  const t = (r, e) => p.t(r, e);
  const c = p.conn;
  const snap = c.snapshot;
  const head = p.heading(t("Подключения", "Connections"));
  if (p.loading.has("connections") && !snap) return html`${head}<p class="op-muted">${t("Загружаем подключения…", "Loading connections…")}</p>`;
  const msg = c.msg ? html`<div class="op-msg op-msg-${c.msg.kind}" role="status">${c.msg.text}</div>` : "";
  const list = snap?.connections ?? [];
  const canConnect = snap?.canManage && mailProviders(snap).length;
  return html`${head}${p.errorBlock()}${msg}
    ${list.length ? list.map((x) => html`<button type="button" class="op-card op-conn" data-act="conn-card" data-id="${x.id}"><b>${x.account}</b>
      <span class="op-muted">${[providerName(p, x.provider), stateName(p, x.state), p.view ? "" : agentsLine(p, x)].filter(Boolean).join(" · ")}</span>
      ${p.view ? html`<span class="op-muted">${x.agentId ? `${t("Агент: ", "Agent: ")}${p.agentName(x.agentId, x.agentName)}` : ""}</span>
        <span class="op-muted">${x.lastSyncAt ? `${t("Последняя загрузка: ", "Last download: ")}${new Date(Date.parse(x.lastSyncAt)).toLocaleString(p.lang === "en" ? "en-US" : "ru-RU")}` : t("Письма ещё не загружали", "Mail has not been downloaded yet")}</span>` : ""}
      ${x.lastError ? html`<span class="op-warn">${x.lastError}</span>` : ""}</button>`)
      : snap ? html`<p class="op-muted">${p.view ? t("Подключений пока нет.", "There are no connections yet.") : t("Подключений пока нет.", "No connections yet.")}</p>` : ""}
    ${canConnect ? html`<button type="button" class="op-primary" data-act="conn-form">${t("Подключить почту", "Connect mail")}</button>` : ""}
    ${snap && !snap.canManage ? html`<p class="op-muted">${t("Подключать и изменять ящики может владелец компании.", "Only the company owner can connect and change mailboxes.")}</p>` : ""}
    ${messengersBlock(p)}`;
}

function passwordHelp(p, provider) {
  const t = (r, e) => p.t(r, e);
  if (p.view) {
    const hint = VIEW_HINTS[provider];
    return html`${hint ? html`<p class="op-muted">${p.t(...hint)}</p>` : ""}${provider === "icloud" ? html`<button type="button" class="op-link" data-act="link" data-url="${HELP.icloud.url}">${t(...HELP.icloud.caption)}</button>` : ""}`;
  }
  const h = HELP[provider];
  if (!h) return "";
  return html`<p class="op-muted">${provider === "other" ? "" : `${t("Нужен пароль приложения, а не обычный пароль от почты.", "You need an app password, not your regular mail password.")} `}${helpText(p, provider)}</p>
    ${h.url ? html`<button type="button" class="op-link" data-act="link" data-url="${h.url}">${h.caption ? t(...h.caption) : t("Открыть страницу паролей", "Open the passwords page")}</button>` : ""}`;
}

function yandexAllowed(p, provider) {
  return !p.view && provider === "yandex" && oauthYandex(p.conn.snapshot) && p.conn.snapshot?.canManage && p.s.canUseYandex();
}

function formView(p) {
  const t = (r, e) => p.t(r, e);
  const c = p.conn;
  const f = c.form;
  const providers = mailProviders(c.snapshot);
  const busy = c.busy ? raw("disabled") : "";
  const msg = c.msg ? html`<div class="op-msg op-msg-${c.msg.kind}" role="status">${c.msg.text}</div>` : "";
  return html`<form class="op-editor" data-conn-form autocomplete="off">
    <div class="op-sec-head"><h3>${t("Подключить почту", "Connect mail")}</h3><button type="button" class="op-btn" data-act="conn-close" ${busy}>${t("Отмена", "Cancel")}</button></div>
    ${msg}
    <label>${t("Почтовый сервер", "Mail provider")}<select data-change="conn-provider" ${busy}>${providers.map((pr) => html`<option value="${pr}" ${f.provider === pr ? raw("selected") : ""}>${providerName(p, pr)}</option>`)}</select></label>
    ${p.view ? passwordHelp(p, f.provider) : ""}
    <label>${t("Адрес почты", "Email address")}<input data-field="conn-email" data-input="conn-field" data-name="email" value="${f.email}" autocomplete="off"></label>
    ${yandexAllowed(p, f.provider) ? html`<button type="button" class="op-btn" data-act="conn-yandex" ${busy}>${t("Войти через Яндекс", "Sign in with Yandex")}</button>
      <p class="op-muted">${t("Или подключите паролем приложения:", "Or connect with an app password:")}</p>`
      : f.provider === "yandex" && !p.view && !p.s.canUseYandex() ? html`<p class="op-muted">${t("Без учётной записи NOVRA ящик Яндекса подключается паролем приложения.", "Without a NOVRA account, a Yandex mailbox connects with an app password.")}</p>` : ""}
    <label>${t("Пароль приложения", "App password")}<input type="password" data-op-password="mail" data-input="conn-touch" autocomplete="new-password"></label>
    ${p.view ? "" : passwordHelp(p, f.provider)}
    ${f.provider === "other" ? html`<div class="op-row">
      <label>IMAP-${t("сервер", "server")}<input data-field="conn-imapHost" data-input="conn-field" data-name="imapHost" value="${f.imapHost}"></label>
      <label>IMAP-${t("порт", "port")}<input data-field="conn-imapPort" data-input="conn-field" data-name="imapPort" value="${f.imapPort}" inputmode="numeric"></label></div>
      <div class="op-row"><label>SMTP-${t("сервер", "server")}<input data-field="conn-smtpHost" data-input="conn-field" data-name="smtpHost" value="${f.smtpHost}"></label>
      <label>SMTP-${t("порт", "port")}<input data-field="conn-smtpPort" data-input="conn-field" data-name="smtpPort" value="${f.smtpPort}" inputmode="numeric"></label></div>` : ""}
    ${p.agents().length ? html`<label>${t("Кто разбирает почту", "Who processes mail")}<select data-change="conn-agent" ${busy}><option value="">${t("Выберите агента", "Choose an agent")}</option>
      ${p.agents().map((a) => html`<option value="${a.id}" ${f.agentId === a.id ? raw("selected") : ""}>${a.name}</option>`)}</select></label>`
      : html`<p class="op-muted">${t("В компании нет агентов, которым можно передать почту.", "The company has no agents who can process mail.")}</p>`}
    <div class="op-row"><button type="button" class="op-btn" data-act="conn-check" ${busy}>${t("Проверить", "Check")}</button>
      <button type="button" class="op-primary" data-act="conn-connect" ${busy}>${t("Подключить", "Connect")}</button></div></form>`;
}

function cardView(p) {
  const t = (r, e) => p.t(r, e);
  const c = p.conn;
  const x = c.snapshot?.connections.find((y) => y.id === c.card);
  const msg = c.msg ? html`<div class="op-msg op-msg-${c.msg.kind}" role="status">${c.msg.text}</div>` : "";
  if (!x) {
    return html`${msg}<p class="op-muted">${t("Подключение не найдено. Обновите список.", "The connection was not found. Refresh the list.")}</p>
      <button type="button" class="op-link" data-act="conn-close">${t("К подключениям", "Back to connections")}</button>`;
  }
  const busy = c.busy ? raw("disabled") : "";
  const change = c.change?.id === x.id ? c.change : null;
  const agentId = change?.agentId ?? x.agentId;
  const manage = c.snapshot.canManage;
  const access = change?.agentIds ?? x.agentIds;
  const accessAgents = Array.isArray(x.agentIds)
    ? [...p.agents(), ...x.agentIds.filter((id) => !p.agents().some((a) => a.id === id)).map((id) => ({ id, name: p.agentName(id, x.agentNames?.[x.agentIds.indexOf(id)]) }))] : [];
  return html`<div class="op-editor" data-conn-card="${x.id}">
    <div class="op-sec-head"><h3>${x.account}</h3><button type="button" class="op-btn" data-act="conn-close" ${busy}>${t("Закрыть", "Close")}</button></div>
    <div class="op-muted">${providerName(p, x.provider)} · ${stateName(p, x.state)}</div>
    ${p.view ? "" : html`<div class="op-muted">${agentsLine(p, x)}</div>`}
    ${x.lastError ? html`<div class="op-warn">${x.lastError}</div>` : ""}${msg}
    ${!manage ? html`<p class="op-muted">${t("Изменять подключение может владелец компании.", "Only the company owner can change this connection.")}</p>` : html`
      <label>${t("Агент для новых писем", "Agent for new mail")}<select data-change="conn-card-agent" ${busy}>${p.agentOptions(agentId, "")}</select></label>
      <button type="button" class="op-btn" data-act="conn-save-agent" ${busy}>${t("Сохранить агента", "Save agent")}</button>
      <label class="op-check"><input type="checkbox" data-change="conn-switch" data-name="razbor" ${x.razbor !== false ? raw("checked") : ""} ${busy}>${t("Агент разбирает письма", "Agent triages messages")}</label>
      <label class="op-check"><input type="checkbox" data-change="conn-switch" data-name="uvedomleniya" ${x.uvedomleniya !== false ? raw("checked") : ""} ${busy}>${t("Уведомлять о новых письмах", "Notify about new messages")}</label>
      ${Array.isArray(x.agentIds) && !p.view ? html`<section class="op-block"><h4>${t("Агенты с доступом к письмам", "Agents with access to the mail")}</h4>
        <p class="op-muted">${t("Отмеченные агенты читают письма этого ящика, готовят черновики ответов и ставят задачи. Отправляет письма только человек.", "Checked agents read this mailbox, prepare reply drafts and create tasks. Only a person sends messages.")}</p>
        ${accessAgents.length ? accessAgents.map((a) => html`<label class="op-check"><input type="checkbox" data-change="conn-access" data-id="${a.id}" ${access.includes(a.id) ? raw("checked") : ""} ${busy}>${a.name}</label>`)
          : html`<p class="op-muted">${t("Агентов пока нет.", "No agents yet.")}</p>`}
        <button type="button" class="op-btn" data-act="conn-save-access" ${busy}>${t("Сохранить доступ", "Save access")}</button></section>` : ""}
      <section class="op-block"><label>${t("Новый пароль приложения", "New app password")}<input type="password" data-op-password="reconnect" data-input="conn-touch" autocomplete="new-password"></label>
        ${p.view ? "" : html`<p class="op-muted">${t("Если в почте сменили или удалили пароль приложения, создайте новый, вставьте сюда и нажмите «Переподключить». Письма не задвоятся.", "If the app password was changed or removed in your mail, create a new one, paste it here and click Reconnect. Messages will not be duplicated.")}</p>${passwordHelp(p, x.provider)}`}
        <button type="button" class="op-btn" data-act="conn-reconnect" ${busy}>${t("Переподключить", "Reconnect")}</button>
        ${x.provider === "yandex" && yandexAllowed(p, "yandex") ? html`<button type="button" class="op-btn" data-act="conn-yandex" data-id="${x.id}" ${busy}>${t("Войти через Яндекс заново", "Sign in with Yandex again")}</button>` : ""}</section>
      <button type="button" class="op-danger" data-act="conn-disconnect" ${busy}>${t("Отключить почту", "Disconnect mail")}</button>`}</div>`;
}

function replaceConnection(p, x) {
  const snap = p.conn.snapshot;
  if (!snap) return;
  snap.connections = snap.connections.some((y) => y.id === x.id) ? snap.connections.map((y) => (y.id === x.id ? x : y)) : [...snap.connections, x];
}

async function withBusy(p, job) {
  const c = p.conn;
  if (c.busy) return;
  c.busy = true;
  const counter = ++c.counter;
  p.render(true);
  try {
    await job(() => counter === c.counter);
  } finally {
    if (counter === c.counter) c.busy = false;
    p.render(true);
  }
}

const formCheck = (p, f, withAgent, password) => api.mailboxProblem({ ...f, password }, withAgent);

export const connectionsSection = {
  reset(p, all) {
    if (!p.conn || all) p.conn = { snapshot: null };
    Object.assign(p.conn, { form: null, card: null, change: null, busy: false, msg: null, counter: (p.conn.counter ?? 0) + 1, touched: false });
    if (!p.messengers) p.messengers = new MessengerLinks(p);
    if (all) p.messengers.reset();
  },
  enter(p) {
    p.messengers.activate();
  },
  relabel(p, retell) {
    if (p.conn.msg) p.conn.msg = { ...p.conn.msg, text: retell(p.conn.msg.text) };
    p.messengers.relabel(retell);
  },
  leave(p) {
    p.messengers.deactivate();
  },
  key: (p) => `${p.conn.form ? "form" : ""}|${p.conn.card ?? ""}`,
  busy: (p) => Boolean(p.conn.form) || Boolean(p.conn.card),
  async load(p, { current, fail }) {
    p.messengers.activate();
    p.messengers.load();
    try {
      const snap = await api.getConnections(p.s.call);
      if (current()) p.conn.snapshot = snap;
    } catch (e) {
      fail(api.failureText(e, p.t("Не удалось загрузить подключения.", "Could not load connections."), p.t("Повторите.", "Try again.")));
    }
  },
  view(p) {
    if (p.conn.form) return formView(p);
    if (p.conn.card) return cardView(p);
    return listView(p);
  },
  escape(p) {
    const c = p.conn;
    if (!c.form && !c.card) return false;
    if (c.busy) return true;
    const typed = c.touched || [...p.el.querySelectorAll("input[data-op-password]")].some((f) => f.value);
    const close = () => {
      wipe(p, "mail");
      wipe(p, "reconnect");
      Object.assign(c, { form: null, card: null, change: null, msg: null, touched: false });
      p.render(true);
    };
    if (typed) {
      p.s.confirm(c.form ? p.t("Закрыть подключение ящика?", "Close mailbox connection?") : p.t("Закрыть без сохранения?", "Close without saving?"),
        p.t("Введённые данные пропадут.", "The data you entered will be lost."), close);
    } else close();
    return true;
  },
  acts: {
    "conn-form": (p) => {
      const providers = mailProviders(p.conn.snapshot);
      p.conn.form = { provider: providers[0] ?? "yandex", email: "", agentId: p.agents()[0]?.id ?? "", imapHost: "", imapPort: "993", smtpHost: "", smtpPort: "465" };
      p.conn.msg = null;
      p.conn.touched = false;
      p.render(true);
    },
    "conn-close": (p) => connectionsSection.escape(p),
    "conn-card": (p, el) => {
      Object.assign(p.conn, { card: el.dataset.id, change: null, msg: null, touched: false });
      p.render(true);
    },
    "conn-field": (p, el) => {
      p.conn.form[el.dataset.name] = el.value;
      p.conn.touched = true;
    },
    "conn-touch": (p) => {
      p.conn.touched = true;
    },
    "conn-provider": (p, el) => {
      p.conn.form.provider = el.value;
      p.conn.touched = true;
      wipe(p, "mail");
      p.render(true);
    },
    "conn-agent": (p, el) => {
      p.conn.form.agentId = el.value;
      p.conn.touched = true;
    },
    "conn-check": (p) => {
      const c = p.conn;
      const f = c.form;
      const password = takePassword(p, "mail");
      const problem = formCheck(p, f, false, password);
      if (problem) {
        c.msg = { kind: "error", text: p.t(...FORM_TEXTS[problem]) };
        return p.render(true);
      }
      wipe(p, "mail");
      c.msg = { kind: "info", text: p.t("Проверяем чтение и отправку…", "Checking incoming and outgoing mail…") };
      return withBusy(p, async (still) => {
        try {
          const r = await api.checkMailbox(p.s.call, { ...f, password });
          if (!still()) return;
          c.msg = r.ok ? { kind: "ok", text: p.t("Чтение и отправка работают. Введите пароль ещё раз и нажмите «Подключить».", "Incoming and outgoing mail work. Enter the password again and click Connect.") }
            : { kind: "error", text: r.error ? withAdvice(p, r.error, f.provider) : p.t("Проверка не прошла. Попробуйте ещё раз.", "The check failed. Try again.") };
        } catch (e) {
          if (still()) c.msg = { kind: "error", text: withAdvice(p, api.failureText(e, p.t("Не удалось проверить ящик.", "Could not check the mailbox."), p.t("Повторите.", "Try again.")), f.provider) };
        }
      });
    },
    "conn-connect": (p) => {
      const c = p.conn;
      const f = c.form;
      const password = takePassword(p, "mail");
      const problem = formCheck(p, f, true, password);
      if (problem) {
        c.msg = { kind: "error", text: p.t(...FORM_TEXTS[problem]) };
        return p.render(true);
      }
      wipe(p, "mail");
      c.msg = { kind: "info", text: p.t("Подключаем ящик…", "Connecting the mailbox…") };
      return withBusy(p, async (still) => {
        try {
          const x = await api.connectMailbox(p.s.call, { ...f, password });
          if (!still()) return;
          replaceConnection(p, x);
          Object.assign(c, { form: null, touched: false, msg: { kind: "ok", text: p.t("Ящик подключён. Первая загрузка писем уже идёт.", "The mailbox is connected. The first mail download has started.") } });
        } catch (e) {
          if (still()) c.msg = { kind: "error", text: withAdvice(p, api.failureText(e, p.t("Не удалось подключить ящик.", "Could not connect the mailbox."), p.t("Повторите.", "Try again.")), f.provider) };
        }
      });
    },
    "conn-yandex": (p, el) => {
      const c = p.conn;
      const cid = el.dataset.id ?? "";
      const agentId = cid ? "" : c.form?.agentId;
      if (!cid && !agentId) {
        c.msg = { kind: "error", text: p.t("Выберите агента, который будет разбирать почту.", "Choose the agent who will process mail.") };
        return p.render(true);
      }
      c.msg = { kind: "info", text: p.t("Открыли вход через Яндекс в отдельном окне…", "Yandex sign-in opened in a separate window…") };
      return withBusy(p, async (still) => {
        try {
          const r = await p.s.connectYandex(agentId, cid);
          if (!still()) return;
          c.msg = { kind: r.ok ? "ok" : "error", text: r.message };
          if (r.ok) {
            Object.assign(c, { form: null, card: null, touched: false });
            p.load("connections", true);
          }
        } catch {
          if (still()) c.msg = { kind: "error", text: p.t("Вход через Яндекс не завершён.", "Yandex sign-in was not completed.") };
        }
      });
    },
    "conn-card-agent": (p, el) => {
      const c = p.conn;
      c.change = { ...(c.change?.id === c.card ? c.change : { id: c.card }), agentId: el.value };
      c.touched = true;
    },
    "conn-access": (p, el) => {
      const c = p.conn;
      const x = c.snapshot.connections.find((y) => y.id === c.card);
      const base = c.change?.id === c.card && c.change.agentIds ? c.change.agentIds : [...(x?.agentIds ?? [])];
      const ids = el.checked ? [...new Set([...base, el.dataset.id])] : base.filter((id) => id !== el.dataset.id);
      c.change = { ...(c.change?.id === c.card ? c.change : { id: c.card }), agentIds: ids };
      c.touched = true;
    },
    "conn-save-agent": (p) => {
      const c = p.conn;
      const x = c.snapshot.connections.find((y) => y.id === c.card);
      const agentId = c.change?.id === c.card && c.change.agentId !== undefined ? c.change.agentId : x?.agentId;
      return withBusy(p, async (still) => {
        try {
          const r = await api.setMailboxAgent(p.s.call, c.card, agentId);
          if (!still()) return;
          replaceConnection(p, r);
          if (c.change) delete c.change.agentId;
          c.msg = { kind: "ok", text: p.t("Агент изменён.", "Agent changed.") };
        } catch {
          if (still()) c.msg = { kind: "error", text: p.t("Не удалось сменить агента.", "Could not change the agent.") };
        }
      });
    },
    "conn-save-access": (p) => {
      const c = p.conn;
      const x = c.snapshot.connections.find((y) => y.id === c.card);
      const ids = c.change?.id === c.card && c.change.agentIds ? c.change.agentIds : x?.agentIds ?? [];
      return withBusy(p, async (still) => {
        try {
          const r = await api.setMailboxAgents(p.s.call, c.card, ids);
          if (!still()) return;
          replaceConnection(p, r);
          if (c.change) delete c.change.agentIds;
          c.msg = { kind: "ok", text: ids.length ? p.t("Доступ к письмам сохранён. Он действует сразу.", "Mail access saved. It applies right away.") : p.t("Письма ящика закрыты для всех агентов.", "The mailbox is now closed to all agents.") };
        } catch {
          if (still()) c.msg = { kind: "error", text: p.t("Не удалось сохранить доступ агентов.", "Could not save agent access.") };
        }
      });
    },
    "conn-switch": (p, el) => {
      const c = p.conn;
      return withBusy(p, async (still) => {
        try {
          const r = await api.setMailboxSwitches(p.s.call, c.card, { [el.dataset.name]: el.checked });
          if (!still()) return;
          replaceConnection(p, r);
          c.msg = { kind: "ok", text: p.t("Настройки ящика сохранены.", "Mailbox settings saved.") };
        } catch {
          if (still()) c.msg = { kind: "error", text: p.t("Не удалось сохранить настройки ящика.", "Could not save mailbox settings.") };
        }
      });
    },
    "conn-reconnect": (p) => {
      const c = p.conn;
      const x = c.snapshot.connections.find((y) => y.id === c.card);
      const password = takePassword(p, "reconnect");
      if (!password) {
        c.msg = { kind: "error", text: p.t("Укажите новый пароль приложения.", "Enter the new app password.") };
        return p.render(true);
      }
      wipe(p, "reconnect");
      c.msg = { kind: "info", text: p.t("Проверяем новый пароль…", "Checking the new password…") };
      return withBusy(p, async (still) => {
        try {
          const r = await api.reconnectMailbox(p.s.call, c.card, password);
          if (!still()) return;
          if (r.connected) {
            replaceConnection(p, r.connection);
            c.msg = { kind: "ok", text: p.t("Ящик снова подключён.", "The mailbox has been reconnected.") };
          } else c.msg = { kind: "error", text: r.check.error ? withAdvice(p, r.check.error, x?.provider) : p.t("Проверка не прошла. Попробуйте ещё раз.", "The check failed. Try again.") };
        } catch (e) {
          if (still()) c.msg = { kind: "error", text: withAdvice(p, api.failureText(e, p.t("Не удалось переподключить ящик.", "Could not reconnect the mailbox.")), x?.provider) };
        }
      });
    },
    "conn-disconnect": (p) => {
      const c = p.conn;
      const x = c.snapshot.connections.find((y) => y.id === c.card);
      if (!x) return;
      p.s.confirm(p.t("Отключить почту?", "Disconnect mail?"), p.t(`Новые письма перестанут приходить из ящика ${x.account}. Уже загруженные письма останутся в офисе.`, `New mail will stop arriving from ${x.account}. Downloaded mail will stay in the office.`),
        () => withBusy(p, async (still) => {
          try {
            await api.disconnectMailbox(p.s.call, x.id);
            if (!still()) return;
            c.snapshot.connections = c.snapshot.connections.filter((y) => y.id !== x.id);
            Object.assign(c, { card: null, change: null, touched: false, msg: { kind: "ok", text: p.t("Ящик отключён.", "The mailbox has been disconnected.") } });
          } catch {
            if (still()) c.msg = { kind: "error", text: p.t("Не удалось отключить ящик.", "Could not disconnect the mailbox.") };
          }
        }));
    },
  },
};
Object.assign(connectionsSection.acts, messengerActs);
