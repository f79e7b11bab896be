// A stand-in for the WhatsApp bridge, for tests: the same HTTP side and notifications as the real one,
// with a link state that tests set themselves instead of a WhatsApp account. Node.js built-ins only.
//
//   GET  /status, GET /qr, POST /logout, POST /clear-session   what the server relays; answered 401 unless
//                       the request carries "Authorization: Bearer <BRIDGE_SECRET>", as the real bridge does
//   POST /notify-customer   a customer notice: recorded, answered {"sent": true} (the same secret rule)
//   POST /_test/state   {"initState", "error", "qr", "phone", "sessionExists", "garbage"}: changes the link state
//   POST /_test/notify  {"phone", "filename", "mimetype", "content_base64"} saves the file under
//                       DATA_DIR/whatsapp_media and notifies the server, or posts the body as it is when it
//                       holds no content; answers {"status", "body"} of the server's answer
//   GET  /_test/calls   the relay calls received, as "METHOD /path"
//   GET  /_test/notices the bodies of the customer notices received, parsed
//
// STANDIN_LISTEN_AFTER=<file>: listen only once that file exists (the server sees the bridge offline until
// then). STANDIN_GARBAGE=1: answer every relay call with a body that is not JSON.
"use strict";
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const serverPort = Number(process.env.FLASK_PORT);
const bridgePort = Number(process.env.BRIDGE_PORT);
const dataDir = process.env.DATA_DIR;
const secret = process.env.BRIDGE_SECRET;
const started = Date.now();

const state = {
  initState: "initializing",
  qr: null,
  phone: null,
  sessionExists: false,
  garbage: process.env.STANDIN_GARBAGE === "1",
};
const calls = [];
const notices = [];

// The server copies these lines into its log: a non-ASCII one, an empty one, one on standard error.
console.log("Stand-in bridge starting \u2713");
console.log("");
console.log(`script=${process.argv[1]} extra=${process.argv.length - 2} cwd=${process.cwd()}`);
console.log(`env FLASK_PORT=${process.env.FLASK_PORT} BRIDGE_PORT=${process.env.BRIDGE_PORT} DATA_DIR=${dataDir}`);
console.error("stand-in standard error line");

function elapsedSec() {
  return Math.floor((Date.now() - started) / 1000);
}

function send(res, value) {
  const body = state.garbage && !res.testRoute ? "<html>not json</html>" : JSON.stringify(value);
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve) => {
    let data = "";
    req.on("data", (d) => (data += d));
    req.on("end", () => resolve(data));
  });
}

function notifyServer(notification) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(notification);
    const req = http.request(
      {
        host: "127.0.0.1",
        port: serverPort,
        path: "/api/whatsapp/receive",
        method: "POST",
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
      },
      (res) => {
        let answer = "";
        res.on("data", (d) => (answer += d));
        res.on("end", () => resolve({ status: res.statusCode, body: answer ? JSON.parse(answer) : null }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

async function notify(request) {
  if (request.content_base64 === undefined) return notifyServer(request);
  const folder = path.join(dataDir, "whatsapp_media");
  fs.mkdirSync(folder, { recursive: true });
  const content = Buffer.from(request.content_base64, "base64");
  const file = path.join(folder, `${Date.now()}-${Math.random().toString(16).slice(2)}-${request.filename}`);
  fs.writeFileSync(file, content);
  return notifyServer({
    phone: request.phone,
    filename: request.filename,
    filepath: file,
    mimetype: request.mimetype || "",
    timestamp: new Date().toISOString(),
    filesize: content.length,
  });
}

const relayRoutes = {
  "GET /status": () => ({
    connected: state.initState === "ready",
    phone: state.phone,
    hasQR: Boolean(state.qr),
    initState: state.initState,
    elapsedSec: elapsedSec(),
    error: state.error ?? null,
    sessionExists: state.sessionExists,
  }),
  "GET /qr": () => ({
    qr: state.qr,
    connected: state.initState === "ready",
    initState: state.initState,
    elapsedSec: elapsedSec(),
    error: state.error ?? null,
    sessionExists: state.sessionExists,
  }),
  "POST /logout": () => {
    Object.assign(state, { initState: "initializing", phone: null, qr: null, sessionExists: false });
    return { success: true, message: "Logged out" };
  },
  "POST /notify-customer": (body) => {
    notices.push(JSON.parse(body));
    return { sent: true };
  },
  "POST /clear-session": () => {
    Object.assign(state, { initState: "qr", phone: null, qr: "2@fresh-" + Date.now(), sessionExists: false });
    return { success: true, message: "Session cleared" };
  },
};

const server = http.createServer(async (req, res) => {
  const route = `${req.method} ${req.url}`;
  const body = await readBody(req);
  if (relayRoutes[route]) {
    if (!secret || req.headers.authorization !== `Bearer ${secret}`) {
      calls.push(route + " refused");
      return res.writeHead(401, { "Content-Type": "application/json" }).end('{"error": "no secret"}');
    }
    calls.push(route);
    return send(res, relayRoutes[route](body));
  }
  res.testRoute = true;
  try {
    if (route === "POST /_test/state") {
      Object.assign(state, JSON.parse(body));
      return send(res, state);
    }
    if (route === "POST /_test/notify") return send(res, await notify(JSON.parse(body)));
    if (route === "GET /_test/calls") return send(res, calls);
    if (route === "GET /_test/notices") return send(res, notices);
    res.writeHead(404).end();
  } catch (e) {
    res.writeHead(500, { "Content-Type": "text/plain" }).end(String(e));
  }
});

function listen() {
  server.listen(bridgePort, "127.0.0.1", () => console.log(`listening on ${bridgePort}`));
}

const listenAfter = process.env.STANDIN_LISTEN_AFTER;
if (listenAfter) {
  const timer = setInterval(() => {
    if (fs.existsSync(listenAfter)) {
      clearInterval(timer);
      listen();
    }
  }, 100);
} else {
  listen();
}
