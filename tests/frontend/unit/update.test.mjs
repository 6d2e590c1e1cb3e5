import assert from "node:assert/strict";
import { test } from "node:test";
import { dictionaries } from "../../../frontend/src/i18n/index.js";
import { bannerStates, progressTracker, quietOfferWanted } from "../../../frontend/src/app/update-rules.js";
import { tr } from "../../../frontend/src/ui/i18n.js";

test("the update texts, byte for byte in both languages", () => {
  const texts = [
    ["update.check", "Проверить обновления", "Check for updates"],
    ["update.checking", "Проверяю…", "Checking…"],
    ["update.none", "У вас последняя версия", "You have the latest version"],
    ["update.failed", "Не удалось проверить обновления", "Could not check for updates"],
    ["update.available", "Доступно обновление {v}", "Update {v} available"],
    ["update.download", "Скачать", "Download"],
    ["update.retry", "Повторить", "Retry"],
    ["update.later", "Позже", "Later"],
    ["update.downloading", "Скачиваю обновление…", "Downloading update…"],
    ["update.installing", "Устанавливаю, приложение перезапустится…", "Installing, the app will restart…"],
    ["update.error", "Обновиться не удалось: {err}", "Update failed: {err}"],
  ];
  for (const [key, ru, en] of texts) {
    assert.equal(dictionaries.ru[key], ru, key);
    assert.equal(dictionaries.en[key], en, key);
  }
});

test("download events become percentages that reach 100 only when finished", () => {
  const cases = [
    {
      name: "known length in two halves",
      events: [["Started", { contentLength: 1000 }], ["Progress", { chunkLength: 500 }], ["Progress", { chunkLength: 500 }], ["Finished"]],
      shown: [0, 50, 99, 100],
    },
    {
      name: "no length: unknown until finished",
      events: [["Started", {}], ["Progress", { chunkLength: 500 }], ["Finished"]],
      shown: [null, null, 100],
    },
    {
      name: "a length of 0 counts as unknown; a piece without a length adds nothing",
      events: [["Started", { contentLength: 0 }], ["Progress", {}], ["Finished"]],
      shown: [null, null, 100],
    },
    {
      name: "more bytes than announced still stay below 100",
      events: [["Started", { contentLength: 10 }], ["Progress", { chunkLength: 25 }], ["Progress", { chunkLength: 1 }]],
      shown: [0, 99, 99],
    },
    { name: "unknown events change nothing", events: [["Paused", {}]], shown: [undefined] },
  ];
  for (const c of cases) {
    const track = progressTracker();
    assert.deepEqual(c.events.map(([event, data]) => track({ event, data })), c.shown, c.name);
  }
});

test("the quiet check stays silent for the version the user closed", () => {
  assert.equal(quietOfferWanted(null, null), false);
  assert.equal(quietOfferWanted({ version: "0.6.0" }, null), true);
  assert.equal(quietOfferWanted({ version: "0.6.0" }, "0.6.0"), false);
  assert.equal(quietOfferWanted({ version: "0.7.0" }, "0.6.0"), true);
});

test("banner states: the offer's hint is its notes, else its text; the error has two lines and a retry", () => {
  const t = (key, params) => tr(key, params, dictionaries, "ru");
  assert.deepEqual(bannerStates.offer(t, { version: "0.6.0", notes: "  Быстрее  " }), {
    text: "Доступно обновление 0.6.0", hint: "Быстрее", action: "Скачать", closable: true,
  });
  assert.equal(bannerStates.offer(t, { version: "0.6.0", notes: "" }).hint, "Доступно обновление 0.6.0");
  assert.deepEqual(bannerStates.downloading(t, 40), { text: "Скачиваю обновление…", percent: 40 });
  assert.deepEqual(bannerStates.installing(t), { text: "Устанавливаю, приложение перезапустится…", percent: 100 });
  assert.deepEqual(bannerStates.error(t, "нет сети"), {
    text: "Обновиться не удалось: нет сети", hint: "Обновиться не удалось: нет сети",
    action: "Повторить", closable: true, multiline: true,
  });
});
