// The production seam: a WhatsApp multi-device socket from the library, its login kept in sessionDir.
// The library's own logging is silenced, since it would print message contents and keys.
const SILENT = {
  level: "silent",
  child() {
    return SILENT;
  },
  trace() {},
  debug() {},
  info() {},
  warn() {},
  error() {},
  fatal() {},
};

/** createSocket for WhatsAppLink. wsUrl replaces WhatsApp's address (tests point it at loopback). */
export function baileysSocketFactory({ wsUrl } = {}) {
  let library = null;
  return async function createSocket({ sessionDir }) {
    library ||= await import("@whiskeysockets/baileys");
    const { makeWASocket, useMultiFileAuthState, makeCacheableSignalKeyStore, downloadMediaMessage, Browsers } = library;
    const { state, saveCreds } = await useMultiFileAuthState(sessionDir);
    const socket = makeWASocket({
      auth: { creds: state.creds, keys: makeCacheableSignalKeyStore(state.keys, SILENT) },
      logger: SILENT,
      browser: Browsers.ubuntu("Tintora"),
      markOnlineOnConnect: false,
      syncFullHistory: false,
      shouldSyncHistoryMessage: () => false,
      ...(wsUrl ? { waWebSocketUrl: wsUrl } : {}),
    });
    socket.ev.on("creds.update", saveCreds);
    const download = (message) => downloadMediaMessage(message, "stream", {}, { logger: SILENT, reuploadRequest: socket.updateMediaMessage });
    return { socket, download };
  };
}
