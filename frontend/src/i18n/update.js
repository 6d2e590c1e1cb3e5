// Texts of the update check and the update banner.
export default {
  ru: {
    "update.check": "Проверить обновления",
    "update.checking": "Проверяю…",
    "update.none": "У вас последняя версия",
    "update.failed": "Не удалось проверить обновления",
    "update.available": "Доступно обновление {v}",
    "update.download": "Скачать",
    "update.retry": "Повторить",
    "update.later": "Позже",
    "update.downloading": "Скачиваю обновление…",
    "update.installing": "Устанавливаю, приложение перезапустится…",
    "update.error": "Обновиться не удалось: {err}",
  },
  en: {
    "update.check": "Check for updates",
    "update.checking": "Checking…",
    "update.none": "You have the latest version",
    "update.failed": "Could not check for updates",
    "update.available": "Update {v} available",
    "update.download": "Download",
    "update.retry": "Retry",
    "update.later": "Later",
    "update.downloading": "Downloading update…",
    "update.installing": "Installing, the app will restart…",
    "update.error": "Update failed: {err}",
  },
};
