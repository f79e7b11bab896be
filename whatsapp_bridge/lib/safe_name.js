// The reduction of a sender's file name to one that is safe to join to a folder: the same rules as the
// server's for uploads, so a WhatsApp file and an uploaded one with the same name are stored alike.

export const MAX_SAFE_NAME_LENGTH = 200;
// Windows opens these as devices whatever the extension ("nul.pdf" is the null device).
const DEVICE_NAMES = new Set(["CON", "PRN", "AUX", "NUL", ...[..."0123456789"].flatMap((d) => ["COM" + d, "LPT" + d])]);
const DEVICE_SUFFIX = "_file";
// Longer extensions are not worth keeping when a name is cut.
const MAX_KEPT_EXTENSION = 16;

function lastComponent(name) {
  return name.slice(Math.max(name.lastIndexOf("/"), name.lastIndexOf("\\")) + 1);
}

function keepAllowedCharacters(name) {
  // Judged per UTF-8 byte, as the server does: nothing outside ASCII is allowed, so whole characters go.
  return name.replace(/[ \t\n\r\v\f]+/g, "_").replace(/[^A-Za-z0-9_.-]/g, "");
}

function stripDotsAndUnderscores(s) {
  return s.replace(/^[._]+/, "").replace(/[._]+$/, "");
}

function avoidDeviceName(name) {
  const dot = name.indexOf(".");
  const stemEnd = dot < 0 ? name.length : dot;
  if (!DEVICE_NAMES.has(name.slice(0, stemEnd).toUpperCase())) return name;
  return name.slice(0, stemEnd) + DEVICE_SUFFIX + name.slice(stemEnd);
}

// A cut name is left room for the device suffix: removing the dots and underscores the cut left at its end
// can shorten the stem to a device name, so the device check comes again after the cut.
function limitLength(name) {
  if (name.length <= MAX_SAFE_NAME_LENGTH) return name;
  const dot = name.lastIndexOf(".");
  const extension = dot >= 0 && name.length - dot <= MAX_KEPT_EXTENSION ? name.slice(dot) : "";
  const cut = name.slice(0, MAX_SAFE_NAME_LENGTH - DEVICE_SUFFIX.length - extension.length).replace(/[._]+$/, "");
  return cut + extension;
}

/**
 * A plain file name made from a sender's one: the part after the last "/" or "\", white space runs turned
 * into "_", every character but ASCII letters, digits, "_", "." and "-" dropped, leading and trailing dots
 * and underscores removed, a stem written wholly in another script replaced by "file", "_file" after a
 * Windows device name, and at most MAX_SAFE_NAME_LENGTH characters. May be empty. Idempotent.
 */
export function safeFileName(name) {
  const last = lastComponent(String(name));
  let safe = keepAllowedCharacters(last);
  // A name written wholly in another script keeps only its extension: give it a stem.
  if (safe.length > 1 && safe[0] === "." && /[^._]/.test(safe) && safe.indexOf(".", 1) < 0 && last[0] !== ".")
    safe = "file" + safe;
  safe = stripDotsAndUnderscores(safe);
  return avoidDeviceName(limitLength(avoidDeviceName(safe)));
}
