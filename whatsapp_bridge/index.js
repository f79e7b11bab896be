// Tintora's WhatsApp bridge. The server starts it with FLASK_PORT (where to notify), BRIDGE_PORT (where to
// answer the dashboard's relays, on 127.0.0.1), BRIDGE_SECRET (a new random one per launch, which every
// request to the HTTP API must carry; never logged) and DATA_DIR (where files and the saved login live).
//
//   DATA_DIR/whatsapp_session/   the linked account's login (0700): a restart needs no new scan
//   DATA_DIR/whatsapp_media/     received documents and images, each under a unique safe name
//   DATA_DIR/whatsapp_media/.notified             ids of the messages already notified to the server
//   DATA_DIR/whatsapp_media/.orders, .told        each order's chat; the orders whose customer was told
//   DATA_DIR/whatsapp_bridge_settings.json        the dashboard's settings for the bridge
//
// Lines on standard output go into the server's log; they never hold message texts or keys.
// WA_BRIDGE_WS_URL replaces WhatsApp's address and WA_BRIDGE_SOCKET_MODULE the socket maker: both are for tests.
import path from "node:path";
import { pathToFileURL } from "node:url";
import QRCode from "qrcode";

import { baileysSocketFactory } from "./lib/baileys_socket.js";
import { createHttpApi, bridgeRoutes } from "./lib/http_api.js";
import { CustomerNotices } from "./lib/customer_notices.js";
import { WhatsAppLink } from "./lib/link.js";
import { Notifier, postNotification } from "./lib/notifier.js";
import { Settings } from "./lib/settings.js";

const log = (line) => console.log(line);

function port(name) {
  const value = process.env[name] || "";
  const n = /^\d{1,5}$/.test(value) ? Number(value) : 0;
  if (n < 1 || n > 65535) {
    log(`${name} must be a port number, not '${value}'`);
    process.exit(2);
  }
  return n;
}

async function socketMaker() {
  const module = process.env.WA_BRIDGE_SOCKET_MODULE;
  if (!module) return baileysSocketFactory({ wsUrl: process.env.WA_BRIDGE_WS_URL || undefined });
  log("Using the socket maker of " + path.basename(module));
  return (await import(pathToFileURL(path.resolve(module)).href)).createSocket;
}

async function main() {
  const serverPort = port("FLASK_PORT");
  const bridgePort = port("BRIDGE_PORT");
  const dataDir = process.env.DATA_DIR;
  if (!dataDir || !path.isAbsolute(dataDir)) {
    log(`DATA_DIR must be an absolute path, not '${dataDir || ""}'`);
    process.exit(2);
  }
  const secret = process.env.BRIDGE_SECRET || "";
  delete process.env.BRIDGE_SECRET;  // nothing this process starts gets it
  if (secret.length < 32) {
    log("BRIDGE_SECRET must hold at least 32 characters");
    process.exit(2);
  }
  process.umask(0o077);  // session keys and customers' files are for this user only

  const settings = new Settings(path.join(dataDir, "whatsapp_bridge_settings.json"), log);
  const media = path.join(dataDir, "whatsapp_media");
  const notices = new CustomerNotices({ ordersPath: path.join(media, ".orders"), toldPath: path.join(media, ".told"), log });
  let link = null;
  const notifier = new Notifier({
    post: (notification) => postNotification(serverPort, notification),
    journalPath: path.join(media, ".notified"),
    log,
    onNotified: (item, answer) => link.noteNotified(item, answer),
  });
  link = new WhatsAppLink({
    createSocket: await socketMaker(),
    dataDir,
    notifier,
    log,
    settings,
    notices,
    qrDataUrl: (text) => QRCode.toDataURL(text, { errorCorrectionLevel: "M", margin: 4, scale: 6 }),
  });

  const api = createHttpApi(bridgeRoutes(link, settings, notices), log, secret);
  api.on("error", (e) => {
    log(`Cannot listen on 127.0.0.1:${bridgePort}: ${e.code || e.message}`);
    process.exit(1);
  });
  api.listen(bridgePort, "127.0.0.1", () => log(`Bridge listening on 127.0.0.1:${bridgePort}, notifying port ${serverPort}`));

  let stopping = false;
  const stop = (signal) => {
    if (stopping) return;
    stopping = true;
    log(`${signal}: stopping`);
    notifier.stop();
    link.stop();
    // The library may leave timers behind; the server waits 5 s before it kills, so end well before.
    api.close(() => process.exit(0));
    api.closeAllConnections();
    setTimeout(() => process.exit(0), 1000).unref();
  };
  process.on("SIGTERM", () => stop("SIGTERM"));
  process.on("SIGINT", () => stop("SIGINT"));
  // A failure deep in the library must not end the bridge: the link reconnects by itself.
  process.on("unhandledRejection", (e) => log(`Unexpected failure: ${e && e.message ? e.message.split("\n")[0] : e}`));
  process.on("uncaughtException", (e) => log(`Unexpected error: ${e && e.message ? e.message.split("\n")[0] : e}`));

  log(`WhatsApp bridge starting (Node.js ${process.versions.node})`);
  await link.start();
}

main().catch((e) => {
  log(`The bridge cannot start: ${e.message}`);
  process.exit(1);
});
