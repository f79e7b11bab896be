// The bridge's HTTP side, for the server's relays: JSON in, JSON out, on 127.0.0.1 only. A bad request
// gets a JSON error; nothing a client sends can end the process.
import http from "node:http";

const MAX_BODY_BYTES = 16 * 1024;

class RequestError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        req.removeAllListeners("data");
        req.pause();
        reject(new RequestError(413, `body larger than ${MAX_BODY_BYTES} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

// The relays post without a body; older servers sent "{}". Both mean "no arguments".
function parseJson(text, required) {
  if (text.trim() === "") {
    if (required) throw new RequestError(400, "a JSON body is required");
    return {};
  }
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new RequestError(400, `the body is not JSON: ${e.message}`);
  }
}

/** The routes over a link and its settings: {"METHOD /path": async (body text) => value}. */
export function bridgeRoutes(link, settings) {
  return {
    "GET /status": async () => link.status(),
    "GET /qr": async () => link.qrStatus(),
    "POST /logout": async (body) => (parseJson(body, false), link.logout()),
    "POST /clear-session": async (body) => (parseJson(body, false), link.clearSession()),
    "GET /settings": async () => settings.get(),
    "POST /settings": async (body) => {
      try {
        return { success: true, settings: settings.update(parseJson(body, true)) };
      } catch (e) {
        if (e instanceof TypeError) throw new RequestError(400, e.message);
        throw e;
      }
    },
  };
}

function send(res, status, value) {
  if (res.headersSent) return;
  const body = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), "Cache-Control": "no-store" });
  res.end(body);
}

export function createHttpApi(routes, log) {
  const known = new Set(Object.keys(routes).map((r) => r.split(" ")[1]));
  return http.createServer(async (req, res) => {
    const pathname = (req.url || "/").split("?")[0];
    const handler = routes[`${req.method} ${pathname}`];
    try {
      if (!handler) {
        if (known.has(pathname)) throw new RequestError(405, `${req.method} is not allowed on ${pathname}`);
        throw new RequestError(404, `no such endpoint: ${pathname}`);
      }
      const body = await readBody(req);
      send(res, 200, await handler(body));
    } catch (e) {
      if (e instanceof RequestError) {
        if (e.status === 413) {
          // The rest of the body is never read: close the connection once the answer is out.
          res.setHeader("Connection", "close");
          res.on("finish", () => req.destroy());
        }
        return send(res, e.status, { error: e.message });
      }
      log(`Request ${req.method} ${pathname} failed: ${e.message}`);
      send(res, 500, { error: e.message });
    }
  });
}
