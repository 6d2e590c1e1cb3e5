// Texts of sending: delivery marks, the end of a turn, stopping a turn.
export default {
  ru: {
    "msg.queued": "В очереди",
    "msg.delivered": "Доставлено",
    "msg.inserted": "Агент увидит после текущего шага",
    "msg.unsure": "Не знаем, дошло",
    "msg.noreply": "Связь оборвалась, и ответ так и не пришёл. Повторите запрос.",
    "msg.error": "Ошибка",
    "turn.stop": "Прервать",
    "turn.stop.title": "Остановить текущую работу агента",
    "turn.interrupted": "Ход прерван.",
    "turn.stop.unavailable": "Остановка недоступна: обновите приложение.",
  },
  en: {
    "msg.queued": "Queued",
    "msg.delivered": "Delivered",
    "msg.inserted": "Agent will see it after the current step",
    "msg.unsure": "Delivery unknown",
    "msg.noreply": "The connection dropped and no reply arrived. Please try again.",
    "msg.error": "Error",
    "turn.stop": "Stop",
    "turn.stop.title": "Stop the agent's current work",
    "turn.interrupted": "Turn interrupted.",
    "turn.stop.unavailable": "Stopping is unavailable: update the app.",
  },
};
