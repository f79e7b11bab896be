// What a received WhatsApp message holds for the shop: the sender's number and, for a document or an
// image, the file to save. Works on the library's message shapes (proto objects or their plain JSON).
import { safeFileName } from "./safe_name.js";

// Envelopes that carry the real content one level down.
const WRAPPERS = [
  "ephemeralMessage",
  "viewOnceMessage",
  "viewOnceMessageV2",
  "viewOnceMessageV2Extension",
  "documentWithCaptionMessage",
];

const EXTENSIONS = {
  "application/pdf": ".pdf",
  "image/jpeg": ".jpg",
  "image/png": ".png",
  "image/webp": ".webp",
  "image/gif": ".gif",
};

export function unwrap(content) {
  for (let depth = 0; content && depth < 5; depth++) {
    const wrapper = WRAPPERS.find((w) => content[w] && content[w].message);
    if (!wrapper) break;
    content = content[wrapper].message;
  }
  return content || {};
}

/** The sender's phone number (digits) of a one-to-one chat, or null for groups, broadcasts and our own. */
export function senderPhone(key) {
  if (!key || key.fromMe) return null;
  // Newer accounts are addressed by a hidden id (…@lid); the phone number then comes as the alternative.
  for (const jid of [key.remoteJidAlt, key.senderPn, key.remoteJid]) {
    const match = /^(\d+)(?::\d+)?@(s\.whatsapp\.net|c\.us)$/.exec(jid || "");
    if (match) return match[1];
  }
  const lid = /^(\d+)(?::\d+)?@lid$/.exec(key.remoteJid || "");
  return lid ? lid[1] : null;
}

// fileLength comes as a number or as the library's 64-bit Long.
function byteCount(value) {
  if (value && typeof value.toNumber === "function") return value.toNumber();
  const n = Number(value || 0);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function withExtension(name, mimetype, fallbackStem) {
  const safe = safeFileName(name || "");
  if (/\.[A-Za-z0-9]+$/.test(safe) && safe.replace(/\.[^.]*$/, "") !== "") return safe;
  const extension = EXTENSIONS[(mimetype || "").split(";")[0].trim().toLowerCase()] || "";
  return safeFileName((safe || fallbackStem) + extension) || fallbackStem;
}

/**
 * What to do with a message: {kind: "document" | "image", filename, mimetype, size} for a file the shop
 * takes, {kind: "ignored", what} for other media (voice notes, videos, stickers), null for everything else.
 * filename is already reduced to a safe name and never empty.
 */
export function describeMessage(message) {
  const content = unwrap(message && message.message);
  const document = content.documentMessage;
  if (document) {
    const mimetype = document.mimetype || "application/octet-stream";
    return { kind: "document", filename: withExtension(document.fileName, mimetype, "document"), mimetype, size: byteCount(document.fileLength) };
  }
  const image = content.imageMessage;
  if (image) {
    const mimetype = image.mimetype || "image/jpeg";
    return { kind: "image", filename: withExtension("", mimetype, "photo"), mimetype, size: byteCount(image.fileLength) };
  }
  for (const [member, what] of [["audioMessage", "an audio message"], ["videoMessage", "a video"], ["stickerMessage", "a sticker"], ["ptvMessage", "a video note"]])
    if (content[member]) return { kind: "ignored", what };
  return null;
}
