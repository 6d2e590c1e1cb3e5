// The office's tasks: the list with due and status filters, the board of
// full mode, the task card and the task editor.
import { html, raw } from "../../ui/dom.js";
import * as api from "./api.js";
import { addDays, localValue, midnight, monday, utcValue } from "./dates.js";
import { fmtTime } from "./format.js";

// ---------- tasks ----------

export async function loadTasks(p, current) {
  const [open, done] = await Promise.all([api.listTasks(p.s.call, "open"), api.listTasks(p.s.call, "done")]);
  if (current()) p.tasks = [...open, ...done];
}

export function dueFilter(tasks, which, now = new Date()) {
  if (which === "all") return tasks;
  const today = midnight(now).getTime(), tomorrow = addDays(midnight(now), 1).getTime(), after = addDays(midnight(now), 2).getTime();
  const mon = monday(now).getTime(), nextMon = addDays(monday(now), 7).getTime();
  return tasks.filter((x) => {
    const due = Date.parse(x.due);
    if (!Number.isFinite(due)) {
      const created = Date.parse(x.createdAt);
      return which === "today" && Number.isFinite(created) && created >= today && created < tomorrow;
    }
    if (which === "today") return due < tomorrow && (due >= today || x.status === "open");
    if (which === "tomorrow") return due >= tomorrow && due < after;
    return due >= mon && due < nextMon;
  });
}

export function newTask(p, agentId = "") {
  p.openEditor("task", null, { title: "", details: "", due: "", agentId, status: "open" });
}

export function openTask(p, x) {
  p.openEditor("task", x, { title: x.title, details: x.details, due: localValue(x.due), agentId: x.agentId, status: x.status });
}

function taskCard(p, x) {
  const t = (r, e) => p.t(r, e);
  const busy = p.busy.has(`t:${x.id}`);
  if (p.view) {
    return html`<div class="op-card op-task" data-task="${x.id}"><button type="button" class="op-card-title op-link" data-act="task-open" data-id="${x.id}">${x.title}</button>
      <div class="op-muted">${x.agentId ? p.agentName(x.agentId, x.agentName) : t("Без агента", "No agent")}</div>
      ${x.details ? html`<div class="op-details">${x.details}</div>` : ""}
      ${x.due ? html`<div class="op-muted">${t("Срок: ", "Due: ")}${fmtTime(x.due, p.lang)}</div>` : ""}
      ${x.deliveryError ? html`<div class="op-warn">${t("Агент не получил поручение: ", "The agent did not receive the assignment: ")}${x.deliveryError}</div>` : ""}
      <button type="button" class="op-btn" data-act="task-status" data-id="${x.id}" ${busy ? raw("disabled") : ""}>${x.status === "done" ? t("Вернуть в работу", "Reopen") : t("Готово", "Done")}</button></div>`;
  }
  return html`<div class="op-card op-task${x.status === "done" ? " done" : ""}" data-task="${x.id}">
    <div class="op-row"><button type="button" class="op-card-title op-link" data-act="task-open" data-id="${x.id}">${x.title}</button>
    <button type="button" class="op-btn op-small" data-act="task-status" data-id="${x.id}" ${busy ? raw("disabled") : ""}>${x.status === "done" ? t("Вернуть в работу", "Reopen") : t("Отметить сделанной", "Mark done")}</button></div>
    ${x.details ? html`<div class="op-details">${x.details}</div>` : ""}
    <div class="op-muted">${x.agentId ? p.agentName(x.agentId, x.agentName) : t("Без агента", "No agent")} · ${x.due ? html`${t("Срок: ", "Due: ")}${fmtTime(x.due, p.lang)}` : t("Без срока", "No due date")}</div>
    ${x.deliveryError ? html`<div class="op-warn">${t("Не доставлено: ", "Not delivered: ")}${x.deliveryError}</div>` : ""}
    <div class="op-row"><select data-change="task-assign" data-id="${x.id}" aria-label="${t("Поручить агенту", "Assign to agent")}" ${x.status === "done" || busy ? raw("disabled") : ""}>
      <option value="">${t("Поручить", "Assign")}</option>${p.agents().map((a) => html`<option value="${a.id}">${a.name}</option>`)}</select>
    ${x.agentId ? html`<button type="button" class="op-link" data-act="open-chat" data-agent="${x.agentId}">${t("Открыть чат", "Open chat")}</button>` : ""}</div></div>`;
}

export function taskEditor(p) {
  const t = (r, e) => p.t(r, e);
  const ed = p.editor;
  const f = ed.fields;
  const known = p.agents().some((a) => a.id === f.agentId);
  return html`<form class="op-editor" data-editor="task">
    <div class="op-sec-head"><h3>${ed.id ? t("Задача", "Task") : t("Новая задача", "New task")}</h3>
      <button type="button" class="op-btn" data-act="editor-cancel">${t("Отмена", "Cancel")}</button></div>
    ${p.view && ed.record?.deliveryError ? html`<div class="op-warn">${t("Агент не получил поручение: ", "The agent did not receive the assignment: ")}${ed.record.deliveryError}</div>` : ""}
    ${ed.error ? html`<div class="op-error" role="alert">${ed.error}</div>` : ""}
    <label>${t("Название", "Title")}<input data-field="title" maxlength="600" value="${f.title}"></label>
    <label>${t("Описание (необязательно)", "Details (optional)")}<textarea data-field="details" rows="4">${f.details}</textarea></label>
    <div data-input="date-part">${p.dateField("due", t("Срок (необязательно)", "Due date (optional)"), f.due)}</div>
    <label>${t("Ответственный", "Responsible")}<select data-field="agentId" data-change="editor-field">
      <option value="">${t("Без агента", "No agent")}</option>${p.agents().map((a) => html`<option value="${a.id}" ${a.id === f.agentId ? raw("selected") : ""}>${a.name}</option>`)}
      ${f.agentId && !known ? html`<option value="${f.agentId}" selected>${p.agentName(f.agentId, ed.record?.agentName)}</option>` : ""}</select></label>
    ${ed.id ? html`<label>${t("Статус", "Status")}<select data-field="status" data-change="editor-field">
      <option value="open" ${f.status === "open" ? raw("selected") : ""}>${t("Открытая", "Open")}</option>
      <option value="done" ${f.status === "done" ? raw("selected") : ""}>${t("Готовая", "Done")}</option></select></label>` : ""}
    <div class="op-row"><button type="button" class="op-primary" data-act="task-save" ${ed.busy ? raw("disabled") : ""}>${ed.busy ? t("Сохраняем…", "Saving…") : t("Сохранить", "Save")}</button>
    ${ed.id ? html`<button type="button" class="op-danger" data-act="task-delete" ${ed.busy ? raw("disabled") : ""}>${t("Удалить задачу", "Delete task")}</button>` : ""}</div></form>`;
}

// Converts the editor's date field for saving: the stored value when the
// field still shows it, else a UTC time; null when it does not convert.
export function savedTime(local, stored) {
  if (stored !== undefined && local === localValue(stored)) return stored;
  return utcValue(local);
}

export const tasksSection = {
  async load(p, { current, fail }) {
    await loadTasks(p, current).catch((e) => fail(api.failureText(e, p.t("Не удалось загрузить задачи.", "Could not load tasks."), p.view ? "" : p.retryAdvice)));
  },
  view(p) {
    const t = (r, e) => p.t(r, e);
    if (p.editor?.kind === "task") return taskEditor(p);
    const head = p.heading(t("Задачи", "Tasks"), html`<button type="button" class="op-btn" data-act="task-new">${t("Новая задача", "New task")}</button>`);
    if (p.loading.has("tasks") && !p.tasks) return html`${head}<p class="op-muted">${t("Загружаем задачи…", "Loading tasks…")}</p>`;
    const all = p.tasks ?? [];
    if (p.view) {
      const open = all.filter((x) => x.status === "open"), done = all.filter((x) => x.status === "done");
      return html`${head}${p.errorBlock()}${p.message()}<h4>${t("Открытые", "Open")}</h4>
        ${open.length ? open.map((x) => taskCard(p, x)) : html`<p class="op-muted">${t("Открытых задач нет.", "There are no open tasks.")}</p>`}
        <h4>${t("Готовые", "Done")}</h4>${done.length ? done.map((x) => taskCard(p, x)) : html`<p class="op-muted">${t("Готовых задач пока нет.", "There are no completed tasks yet.")}</p>`}`;
    }
    const chip = (group, value, label) => html`<button type="button" class="op-chip${p[group] === value ? " active" : ""}" data-act="task-filter" data-group="${group}" data-value="${value}" aria-pressed="${String(p[group] === value)}">${label}</button>`;
    let shown = dueFilter(all, p.taskDue);
    if (p.taskStatus !== "all") shown = shown.filter((x) => x.status === p.taskStatus);
    const filters = html`<div class="op-chips">${chip("taskDue", "today", t("Сегодня", "Today"))}${chip("taskDue", "tomorrow", t("Завтра", "Tomorrow"))}
      ${chip("taskDue", "week", t("На неделе", "This week"))}${chip("taskDue", "all", t("Все", "All"))}</div>
      <div class="op-chips" role="group" aria-label="${t("Состояние задач", "Task status")}">${chip("taskStatus", "all", t("Все состояния", "Any status"))}
      ${chip("taskStatus", "open", t("В работе", "In progress"))}${chip("taskStatus", "done", t("Готовые", "Done"))}</div>`;
    let list;
    if (p.mode === "full") {
      const cols = [
        ["new", t("Новые", "New"), (x) => x.status === "open" && !x.agentId && x.source?.kind !== "agent"],
        ["working", t("В работе у агента", "In progress"), (x) => x.status === "open" && Boolean(x.agentId)],
        ["waiting", t("Ждут вашего решения", "Waiting for you"), (x) => x.status === "open" && !x.agentId && x.source?.kind === "agent"],
        ["done", t("Готово", "Done"), (x) => x.status === "done"],
      ];
      list = html`<div class="op-board">${cols.map(([k, label, keep]) => {
        const items = shown.filter(keep);
        return html`<div class="op-column" data-column="${k}"><h4>${label} <span class="op-count">${items.length}</span></h4>${items.map((x) => taskCard(p, x))}</div>`;
      })}</div>`;
    } else {
      list = shown.length ? shown.map((x) => taskCard(p, x))
        : html`<p class="op-muted">${t("В этом сроке задач нет. Остальные дела — в фильтре «Все».", "No tasks in this period. See All for the rest.")}</p>`;
    }
    return html`${head}${p.errorBlock()}${p.message()}${filters}${list}`;
  },
  acts: {
    "task-new": (p) => newTask(p, ""),
    "task-open": (p, el) => {
      const x = (p.tasks ?? []).find((y) => y.id === el.dataset.id);
      if (x) openTask(p, x);
    },
    "task-filter": (p, el) => {
      p[el.dataset.group] = el.dataset.value;
      p.render(true);
    },
    "editor-field": (p, el) => {
      if (!p.editor) return;
      p.editor.fields[el.dataset.field] = el.value;
      p.editor.touched = true;
    },
    "task-status": async (p, el) => {
      const x = (p.tasks ?? []).find((y) => y.id === el.dataset.id);
      if (!x || p.busy.has(`t:${x.id}`)) return;
      p.busy.add(`t:${x.id}`);
      p.bump("tasks");
      p.render(true);
      try {
        const r = await api.setTaskStatus(p.s.call, x.id, x.status === "done" ? "open" : "done");
        p.tasks = p.tasks.map((y) => (y.id === r.id ? r : y));
        p.say("");
        p.refreshSummary(false);
      } catch {
        p.say(p.t("Статус задачи не изменён. Повторите.", "The task status was not changed. Try again."));
      }
      p.busy.delete(`t:${x.id}`);
      p.render(true);
    },
    "task-assign": async (p, el) => {
      const x = (p.tasks ?? []).find((y) => y.id === el.dataset.id);
      if (!x || !el.value) return;
      p.busy.add(`t:${x.id}`);
      p.bump("tasks");
      try {
        const r = await api.editTask(p.s.call, x.id, { agentId: el.value }, x);
        p.tasks = p.tasks.map((y) => (y.id === r.id ? r : y));
        p.say("");
      } catch {
        p.say(p.t("Не удалось поручить задачу агенту.", "Could not assign the task to the agent."));
      }
      p.busy.delete(`t:${x.id}`);
      p.render(true);
    },
    "task-save": (p) => saveTask(p),
    "task-delete": (p) => {
      const ed = p.editor;
      if (!ed?.id) return;
      p.s.confirm(p.t("Удалить задачу?", "Delete task?"), p.view ? p.t("Задача будет удалена. Отменить это действие нельзя.", "The task will be deleted. This action cannot be undone.")
        : p.t("Задача будет удалена. Отменить это действие нельзя.", "The task will be deleted. This cannot be undone."), async () => {
        ed.busy = true;
        p.render(true);
        p.bump("tasks");
        try {
          await api.deleteTask(p.s.call, ed.id);
          p.tasks = (p.tasks ?? []).filter((y) => y.id !== ed.id);
          if (p.editor === ed) p.editor = null;
          p.refreshSummary(false);
        } catch {
          ed.busy = false;
          ed.error = p.t("Не удалось удалить задачу. Повторите.", "Could not delete the task. Try again.");
        }
        p.render(true);
      });
    },
  },
};

async function saveTask(p) {
  const ed = p.editor;
  if (!ed || ed.busy) return;
  const t = (r, e) => p.t(r, e);
  const due = savedTime(ed.fields.due, ed.record?.due);
  if (due === null) {
    ed.error = t("Проверьте дату и время срока.", "Check the due date and time.");
    return p.render(true);
  }
  const fields = { ...ed.fields, due };
  const problem = api.taskProblem(fields);
  if (problem) {
    const title = String(fields.title).trim();
    ed.error = problem === "title"
      ? (p.view ? t("Укажите название (до 500 знаков).", "Enter a title (up to 500 characters).")
        : !title ? t("Нужно название.", "A title is required.") : t("Название длиннее 500 знаков. Сократите его.", "The title is longer than 500 characters. Shorten it."))
      : problem === "details" ? t("Текст длиннее 20 000 знаков.", "The text is longer than 20,000 characters.")
        : t("Проверьте дату и время срока.", "Check the due date and time.");
    return p.render(true);
  }
  await saveEditor(p, "tasks", () => (ed.id ? api.editTask(p.s.call, ed.id, fields, ed.record) : api.createTask(p.s.call, fields)), (r) => {
    const list = p.tasks ?? [];
    p.tasks = list.some((y) => y.id === r.id) ? list.map((y) => (y.id === r.id ? r : y)) : [r, ...list];
  }, t("Задача не найдена. Обновите список.", "The task was not found. Refresh the list."), t("Не удалось сохранить задачу. Повторите.", "Could not save the task. Try again."));
}

// Sends the open editor's record; the answer is stored and the editor
// closes, or the editor shows why not. An answer for an editor closed or
// reopened meanwhile is dropped.
export async function saveEditor(p, section, send, store, notFound, failed) {
  const ed = p.editor;
  ed.busy = true;
  ed.error = "";
  const counter = ed.counter;
  p.bump(section);
  p.render(true);
  try {
    const r = await send();
    if (p.editor?.counter !== counter) return;
    store(r);
    p.editor = null;
    p.refreshSummary(false);
  } catch (e) {
    if (p.editor?.counter !== counter) return;
    ed.busy = false;
    ed.error = e instanceof api.BridgeError && e.status === 404 ? notFound : failed;
  }
  p.render(true);
}

