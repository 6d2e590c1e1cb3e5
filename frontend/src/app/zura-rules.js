// Pure rules of the ZURA section, kept apart so they can be tested alone.
import { pick } from "../ui/i18n.js";

const SIGNED_OUT = Object.freeze({ loggedIn: false });

// An answer of zura_status or zura_login as the window keeps it.
export function normalizeZura(answer) {
  if (!answer || typeof answer !== "object" || Array.isArray(answer) || answer.loggedIn !== true) return { ...SIGNED_OUT };
  for (const key of ["login", "tenantName", "account"])
    if (key in answer && answer[key] !== undefined && typeof answer[key] !== "string") return { ...SIGNED_OUT };
  const out = { loggedIn: true };
  if (typeof answer.login === "string") out.login = answer.login;
  if (typeof answer.tenantName === "string") out.tenantName = answer.tenantName;
  if (typeof answer.account === "string" && answer.account) out.account = answer.account;
  return out;
}

// "drop" when the old sign-in ended or became another account, "bump" when
// only the flags or the account changed otherwise, else "none".
export function compareZura(old, next) {
  const same = (old?.login ?? "") === (next?.login ?? "") && (old?.account ?? "") === (next?.account ?? "");
  if (old?.loggedIn && (!next?.loggedIn || !same)) return "drop";
  if (Boolean(old?.loggedIn) !== Boolean(next?.loggedIn) || (old?.account ?? "") !== (next?.account ?? "")) return "bump";
  return "none";
}

// The confirmation word as it is sent: trimmed and in lower case, so what
// the dialog accepts is what the native side accepts.
export const confirmWord = (text) => String(text ?? "").trim().toLowerCase();

export function canDelete({ busy, password, confirm }) {
  const word = confirmWord(confirm);
  return !busy && String(password ?? "") !== "" && (word === "удалить" || word === "delete");
}

const EXPIRED = "Сессия истекла. Войдите снова перед удалением аккаунта.";
const UNCONFIRMED = "Не удалось подтвердить удаление. Проверьте связь и состояние аккаунта перед новой попыткой.";

// The outcome of zura_delete_account: {kind: "deleted"|"expired"|"error", message, localLogout}.
export function deletionOutcome(answer, failure) {
  if (failure !== undefined) {
    const text = typeof failure === "string" ? failure : String(failure?.message ?? failure ?? "");
    if (text.includes(EXPIRED)) return { kind: "expired", message: pick(EXPIRED, "The session has expired. Sign in again before deleting the account.") };
    return { kind: "error", message: text };
  }
  if (answer && typeof answer === "object" && answer.deleted === true && typeof answer.message === "string")
    return { kind: "deleted", message: answer.message, localLogout: answer.localLogout !== false };
  return { kind: "error", message: pick(UNCONFIRMED, "Could not confirm the deletion. Check the connection and the account's state before trying again.") };
}
