// Texts of the office's markup in the page (the office view's header and the
// sidebar's office entry). The office screens draw their other texts in
// both languages themselves.
export default {
  ru: {
    "office.title": "Офис NOVRA",
    "office.panel": "Мой офис",
    "office.sub": "Почта, задачи, встречи и подключения компании",
    "office.open": "Офис",
    "office.refresh": "Обновить",
    "office.close": "Закрыть",
  },
  en: {
    "office.title": "NOVRA Office",
    "office.panel": "My office",
    "office.sub": "Company mail, tasks, meetings and connections",
    "office.open": "Office",
    "office.refresh": "Refresh",
    "office.close": "Close",
  },
};
