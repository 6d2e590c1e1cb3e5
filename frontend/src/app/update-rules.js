// The update banner's pure rules: how the download's events become the
// percentage it shows, and which found update a quiet check may offer.

// A tracker for one download: given each event {event, data}, answers the
// percentage to show (0..100), null when the total is unknown, or undefined
// for an event that changes nothing. The bar never shows 100 before the
// download has finished, even when the bytes reach the announced total.
export function progressTracker() {
  let total = 0;
  let received = 0;
  return ({ event, data } = {}) => {
    if (event === "Started") {
      total = Number(data?.contentLength) || 0;
      received = 0;
      return total > 0 ? 0 : null;
    }
    if (event === "Progress") {
      received += Number(data?.chunkLength) || 0;
      return total > 0 ? Math.min(99, Math.round((received / total) * 100)) : null;
    }
    if (event === "Finished") return 100;
    return undefined;
  };
}

// Whether the check at start may offer `found`: not when the user has
// closed the offer of that very version before.
export const quietOfferWanted = (found, skipped) => Boolean(found) && found.version !== skipped;

// The banner's states, as show_update_banner takes them.
export const bannerStates = {
  offer: (tr, offer) => {
    const text = tr("update.available", { v: offer.version });
    const notes = String(offer.notes ?? "").trim();
    return { text, hint: notes || text, action: tr("update.download"), closable: true };
  },
  downloading: (tr, percent) => ({ text: tr("update.downloading"), percent }),
  installing: (tr) => ({ text: tr("update.installing"), percent: 100 }),
  error: (tr, err) => {
    const text = tr("update.error", { err });
    return { text, hint: text, action: tr("update.retry"), closable: true, multiline: true };
  },
};
