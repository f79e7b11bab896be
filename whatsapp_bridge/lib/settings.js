// The bridge's own settings, kept in DATA_DIR/whatsapp_bridge_settings.json so they outlive a session reset.
import fs from "node:fs";

const DEFAULTS = { replyToSender: false };

export class Settings {
  constructor(file, log) {
    this.file = file;
    this.values = { ...DEFAULTS };
    try {
      const stored = JSON.parse(fs.readFileSync(file, "utf8"));
      if (typeof stored.replyToSender === "boolean") this.values.replyToSender = stored.replyToSender;
    } catch (e) {
      if (e.code !== "ENOENT") log(`Settings file unreadable, using the defaults: ${e.message}`);
    }
  }

  get() {
    return { ...this.values };
  }

  /** Applies {replyToSender: boolean}; throws a TypeError naming a member that is unknown or of another type. */
  update(patch) {
    if (patch === null || typeof patch !== "object" || Array.isArray(patch)) throw new TypeError("settings must be a JSON object");
    for (const [key, value] of Object.entries(patch)) {
      if (!(key in DEFAULTS)) throw new TypeError(`unknown setting '${key}'`);
      if (typeof value !== typeof DEFAULTS[key]) throw new TypeError(`'${key}' must be ${typeof DEFAULTS[key]}`);
    }
    const next = { ...this.values, ...patch };
    const tmp = this.file + ".tmp";
    fs.writeFileSync(tmp, JSON.stringify(next) + "\n", { mode: 0o600 });
    fs.renameSync(tmp, this.file);
    this.values = next;
    return this.get();
  }
}
