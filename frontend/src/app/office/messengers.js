// Messenger links of the office: a bot in Telegram or MAX through which the
// user writes to agents and decides their requests.
import { html, raw } from "../../ui/dom.js";
import * as api from "./api.js";

const NAMES = { telegram: "Telegram", max: "MAX" };
const POLL_MS = 1500;
const LIMIT_MS = 10 * 60 * 1000;

export class MessengerLinks {
  constructor(panel) {
    this.p = panel;
    this.reset();
  }

  reset() {
    this.stopTimers();
    this.snapshot = null;
    this.loading = false;
    this.error = "";
    this.unavailable = false;
    this.active = false;
    this.epoch = (this.epoch ?? 0) + 1;
    this.ticket = 0;
    this.per = {};
    for (const pr of api.MESSENGERS) this.per[pr] = { phase: "idle", error: "", reason: "", busy: false, attempt: null, timer: null };
  }

  stopTimers() {
    for (const s of Object.values(this.per ?? {})) {
      clearTimeout(s.timer);
      s.timer = null;
    }
  }

  activate() {
    if (this.active) return;
    this.active = true;
    for (const [pr, s] of Object.entries(this.per)) if (s.phase === "waiting") this.arm(pr);
  }

  deactivate() {
    this.active = false;
    this.stopTimers();
  }

  redraw() {
    const c = this.p.conn;
    if (this.p.section === "connections" && !c.form && !c.card) this.p.render();
  }

  // The language was switched: the errors kept are said again.
  relabel(retell) {
    this.error = retell(this.error);
    for (const s of Object.values(this.per)) s.error = retell(s.error);
  }

  async load() {
    const epoch = this.epoch, ticket = ++this.ticket;
    this.loading = true;
    try {
      const snap = await api.getMessengers(this.p.s.call);
      if (epoch !== this.epoch || ticket !== this.ticket) return;
      this.snapshot = snap;
      this.error = "";
      this.unavailable = false;
      for (const pr of api.MESSENGERS) {
        const s = this.per[pr];
        if (snap.links.some((l) => l.provider === pr)) {
          s.phase = "linked";
          s.attempt = null;
          clearTimeout(s.timer);
        } else if (s.phase === "linked") s.phase = "idle";
      }
    } catch (e) {
      if (epoch !== this.epoch || ticket !== this.ticket) return;
      if (e instanceof api.BridgeError && e.status === 404) this.unavailable = true;
      else this.error = api.failureText(e, this.p.t("Не удалось загрузить мессенджеры.", "Could not load messengers."), this.p.t("Проверьте соединение и повторите.", "Check your connection and try again."));
    } finally {
      if (epoch === this.epoch && ticket === this.ticket) this.loading = false;
    }
    this.redraw();
  }

  async start(pr) {
    const s = this.per[pr];
    const a = this.snapshot?.available.find((x) => x.provider === pr);
    if (!a?.ready || !a.bot || s.busy || s.phase === "waiting" || s.phase === "linked") return;
    const epoch = this.epoch;
    s.busy = true;
    s.phase = "starting";
    s.error = "";
    this.redraw();
    try {
      const r = await api.startMessengerLink(this.p.s.call, pr);
      if (epoch !== this.epoch) return;
      const expires = Date.parse(r.expiresAt);
      if (!api.botLinkOk(r.url, pr, a.bot) || !Number.isFinite(expires)) throw new api.BridgeError(200, api.shape());
      const until = Math.min(expires, Date.now() + LIMIT_MS);
      s.busy = false;
      if (until <= Date.now()) return this.expire(pr, "expired");
      s.attempt = { linkId: r.linkId, url: r.url, until, token: Symbol("attempt") };
      s.phase = "waiting";
      this.p.s.openLink(r.url);
      if (this.active) this.arm(pr);
    } catch (e) {
      if (epoch !== this.epoch) return;
      s.busy = false;
      s.phase = "idle";
      s.error = api.failureText(e, this.p.t("Не удалось подготовить подключение.", "Could not prepare the connection."), this.p.t("Проверьте соединение и попробуйте ещё раз.", "Check your connection and try again."));
    }
    this.redraw();
  }

  arm(pr) {
    const s = this.per[pr];
    clearTimeout(s.timer);
    s.timer = setTimeout(() => this.poll(pr), POLL_MS);
  }

  expire(pr, reason) {
    const s = this.per[pr];
    clearTimeout(s.timer);
    s.attempt = null;
    s.phase = "expired";
    s.reason = reason || "expired";
    this.redraw();
  }

  async poll(pr) {
    const s = this.per[pr];
    const at = s.attempt;
    if (!at) return;
    if (Date.now() > at.until) return this.expire(pr, "expired");
    const epoch = this.epoch;
    try {
      const r = await api.messengerLinkState(this.p.s.call, at.linkId);
      if (epoch !== this.epoch || s.attempt?.token !== at.token) return;
      if (r.state === "linked" && r.link.provider === pr) {
        this.snapshot.links = [...this.snapshot.links.filter((l) => l.provider !== pr), r.link];
        s.attempt = null;
        s.phase = "linked";
        s.error = "";
        return this.redraw();
      }
      if (r.state === "expired") return this.expire(pr, r.reason);
      s.error = "";
    } catch (e) {
      if (epoch !== this.epoch || s.attempt?.token !== at.token) return;
      if (Date.now() > at.until) return this.expire(pr, "expired");
      s.error = api.failureText(e, this.p.t("Не удалось проверить подключение.", "Could not check the connection."), this.p.t("Проверим ещё раз, когда связь восстановится.", "We will check again when the connection is back."));
    }
    this.redraw();
    if (this.active && s.attempt?.token === at.token) this.arm(pr);
  }

  async change(pr, change) {
    const s = this.per[pr];
    const link = this.snapshot?.links.find((l) => l.provider === pr);
    if (!link || s.busy) return;
    if ("approvals" in change && !this.snapshot.canDecideApprovals) return;
    const epoch = this.epoch;
    s.busy = true;
    this.redraw();
    try {
      const l = await api.changeMessengerLink(this.p.s.call, link.id, change);
      if (epoch !== this.epoch) return;
      this.snapshot.links = this.snapshot.links.map((x) => (x.id === l.id ? l : x));
      s.error = "";
    } catch (e) {
      if (epoch !== this.epoch) return;
      s.error = api.failureText(e, this.p.t("Не удалось сохранить настройки.", "Could not save the settings."), this.p.t("Проверьте соединение и повторите.", "Check your connection and try again."));
    }
    s.busy = false;
    this.redraw();
  }

  async remove(pr) {
    const s = this.per[pr];
    const link = this.snapshot?.links.find((l) => l.provider === pr);
    if (!link || s.busy) return;
    const epoch = this.epoch;
    s.busy = true;
    this.redraw();
    try {
      await api.removeMessengerLink(this.p.s.call, link.id);
      if (epoch !== this.epoch) return;
      this.snapshot.links = this.snapshot.links.filter((x) => x.id !== link.id);
      s.phase = "idle";
      s.error = "";
    } catch (e) {
      if (epoch !== this.epoch) return;
      s.error = api.failureText(e, this.p.t("Не удалось отключить мессенджер.", "Could not disconnect the messenger."), this.p.t("Проверьте соединение и повторите.", "Check your connection and try again."));
    }
    s.busy = false;
    this.redraw();
  }
}

function card(p, m, pr) {
  const s = m.per[pr];
  const a = m.snapshot.available.find((x) => x.provider === pr);
  const link = m.snapshot.links.find((l) => l.provider === pr);
  const busy = s.busy ? raw("disabled") : "";
  const t = (r, e) => p.t(r, e);
  let body;
  if (link) {
    const sw = (key, label, extra = "") => html`<label class="op-check"><input type="checkbox" data-change="msgr-switch" data-provider="${pr}" data-name="${key}" ${link[key] ? raw("checked") : ""} ${busy}>${label}${extra ? html` <span class="op-muted">${extra}</span>` : ""}</label>`;
    const agents = p.agents();
    const known = !link.agentId || agents.some((x) => x.id === link.agentId);
    body = html`<div>${t("Подключено: ", "Connected: ")}${link.account || link.title || t("Личный аккаунт", "Personal account")}</div>
      ${a?.ready ? "" : html`<div class="op-warn">${t("Бот временно недоступен. Личная привязка сохранена.", "The bot is temporarily unavailable. Your personal link is kept.")}</div>`}
      ${sw("done", t("Готовая работа", "Finished work"))}${sw("errors", t("Ошибки", "Errors"))}${m.snapshot.canDecideApprovals ? sw("approvals", t("Просьбы агентов о разрешении", "Agents' requests for permission")) : ""}
      ${sw("replies", t("Все ответы агентов", "All agents' replies"))}${sw("reminders", t("Напоминания", "Reminders"), t("за час до срока задачи и за 15 минут до встречи", "an hour before a task is due and 15 minutes before a meeting"))}
      <p class="op-muted">${t("Готовая работа — когда агент закончил задачу дольше минуты, а вы не в приложении. Ответьте на сообщение агента в чате, и текст уйдёт этому агенту.",
        "Finished work: an agent finished a task that took over a minute while you were away from the app. Reply to an agent's message in the chat, and the text goes to that agent.")}</p>
      <label>${t("Кому писать из мессенджера", "Who you write to from the messenger")}<select data-change="msgr-agent" data-provider="${pr}" ${agents.length ? "" : raw("disabled")} ${busy}>
        <option value="">${t("Первому доступному", "The first one available")}</option>${agents.map((x) => html`<option value="${x.id}" ${x.id === link.agentId ? raw("selected") : ""}>${x.name}</option>`)}
        ${known ? "" : html`<option value="${link.agentId}" selected>${link.agentName || t("Агент недоступен", "Agent unavailable")}</option>`}</select></label>
      ${agents.length ? "" : html`<p class="op-muted">${t("Нет доступных агентов. Выбрать собеседника можно будет, когда появится доступ.", "No agents are available. You can choose one once you have access.")}</p>`}
      <button type="button" class="op-btn" data-act="msgr-remove" data-provider="${pr}" ${busy}>${t("Отключить", "Disconnect")}</button>`;
  } else if (s.phase === "waiting") {
    body = html`<div>${t("Откройте бота и нажмите «Старт»", "Open the bot and press Start")}</div>
      <button type="button" class="op-btn" data-act="msgr-open" data-provider="${pr}">${t("Открыть бота", "Open the bot")}</button>
      <button type="button" class="op-btn" data-act="msgr-poll" data-provider="${pr}">${t("Проверить подключение", "Check the connection")}</button>`;
  } else if (!a?.ready) {
    body = html`<button type="button" class="op-btn" disabled>${t("Скоро", "Soon")}</button>`;
  } else {
    const reason = s.phase === "expired" ? (s.reason === "busy"
      ? t(`Этот ${NAMES[pr]} уже подключён к другому входу NOVRA. Отключите его там и попробуйте снова`, `This ${NAMES[pr]} is already connected to another NOVRA sign-in. Disconnect it there and try again`)
      : s.reason === "replaced" ? t("Подключение начато заново на другом устройстве", "The connection was started again on another device")
        : t("Время ожидания истекло. Подключите мессенджер ещё раз.", "The wait timed out. Connect the messenger again.")) : "";
    body = html`${reason ? html`<div class="op-warn">${reason}</div>` : ""}
      <button type="button" class="op-btn" data-act="msgr-start" data-provider="${pr}" ${s.busy || !a.bot ? raw("disabled") : ""}>${s.phase === "starting" ? t("Готовим ссылку…", "Preparing the link…") : t(`Подключить ${NAMES[pr]}`, `Connect ${NAMES[pr]}`)}</button>`;
  }
  return html`<div class="op-card" data-messenger="${pr}"><b>${NAMES[pr]}</b>${body}${s.error ? html`<div class="op-error">${s.error}</div>` : ""}</div>`;
}

export function messengersBlock(p) {
  const m = p.messengers;
  if (!m || m.unavailable) return "";
  const t = (r, e) => p.t(r, e);
  let inner;
  if (m.error) inner = html`<div class="op-error">${m.error}</div><button type="button" class="op-btn" data-act="msgr-reload">${t("Повторить", "Retry")}</button>`;
  else if (m.loading && !m.snapshot) inner = html`<p class="op-muted">${t("Загружаем мессенджеры…", "Loading messengers…")}</p>`;
  else if (!m.snapshot) inner = html`<p class="op-muted">${t("Подключения мессенджеров пока не загружены.", "Messenger connections are not loaded yet.")}</p>`;
  else inner = api.MESSENGERS.map((pr) => card(p, m, pr));
  return html`<section class="op-block op-messengers"><h4>${t("Мессенджеры", "Messengers")}</h4><p class="op-muted">${t("Пишите агентам из Telegram или MAX. Там же можно разрешать или отклонять просьбы агентов",
    "Write to agents from Telegram or MAX. There you can also allow or deny agents' requests")}</p>${inner}</section>`;
}

export const messengerActs = {
  "msgr-reload": (p) => p.messengers.load(),
  "msgr-start": (p, el) => p.messengers.start(el.dataset.provider),
  "msgr-poll": (p, el) => p.messengers.poll(el.dataset.provider),
  "msgr-open": (p, el) => {
    const s = p.messengers.per[el.dataset.provider];
    if (!s.attempt) return;
    if (Date.now() > s.attempt.until) return p.messengers.expire(el.dataset.provider, "expired");
    p.s.openLink(s.attempt.url);
  },
  "msgr-switch": (p, el) => p.messengers.change(el.dataset.provider, { [el.dataset.name]: el.checked }),
  "msgr-agent": (p, el) => p.messengers.change(el.dataset.provider, { agentId: el.value || null }),
  "msgr-remove": (p, el) => p.s.confirm(p.t("Отключить мессенджер", "Disconnect messenger"), p.t("Бот перестанет присылать сообщения. Отключить?", "The bot will stop sending messages. Disconnect?"),
    () => p.messengers.remove(el.dataset.provider)),
};
