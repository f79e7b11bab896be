// The bridge's HTTP side, for the server's relays: JSON in, JSON out, on 127.0.0.1 only. A bad request
// gets a JSON error; nothing a client sends can end the process.
//
// Only the server may ask: every request carries the secret the server gave this launch, and nothing that
// a web page could send gets through. A browser adds Origin to a page's cross-origin requests (also
// no-cors ones, which need no permission), and a page of a rebound DNS name sends that name as Host.
import crypto from "node:crypto";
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

/** The routes over a link, its settings and its customer notices: {"METHOD /path": async (body text) => value}. */
export function bridgeRoutes(link, settings, notices) {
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
    // {"order_id", "outcome": "completed" | "failed", "shop", "total"} → {"sent": true} or {"sent": false, "reason"}
    "POST /notify-customer": async (body) => {
      const notice = parseJson(body, true);
      try {
        return await notices.tell(notice, link);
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

const digest = (text) => crypto.createHash("sha256").update(text).digest();

/** Throws the RequestError that refuses req, unless it comes from the holder of secret. */
function checkCaller(req, secret) {
  if (req.headers.origin !== undefined) throw new RequestError(403, "requests from web pages are refused");
  const port = req.socket.localPort;
  if (req.headers.host !== `127.0.0.1:${port}` && req.headers.host !== `localhost:${port}`)
    throw new RequestError(403, `Host must be 127.0.0.1:${port}`);
  const given = /^Bearer (\S+)$/.exec(req.headers.authorization || "");
  // Digests of equal length, so the comparison takes the same time whatever was sent.
  if (!given || !crypto.timingSafeEqual(digest(given[1]), digest(secret)))
    throw new RequestError(401, "the server's secret is missing or wrong");
}

/** The API over routes, answering only requests that carry "Authorization: Bearer <secret>". */
export function createHttpApi(routes, log, secret) {
  if (typeof secret !== "string" || secret.length < 32) throw new TypeError("the API needs a secret of 32 characters or more");
  const known = new Set(Object.keys(routes).map((r) => r.split(" ")[1]));
  return http.createServer(async (req, res) => {
    const pathname = (req.url || "/").split("?")[0];
    const handler = routes[`${req.method} ${pathname}`];
    try {
      checkCaller(req, secret);
      if (!handler) {
        if (known.has(pathname)) throw new RequestError(405, `${req.method} is not allowed on ${pathname}`);
        throw new RequestError(404, `no such endpoint: ${pathname}`);
      }
      const body = await readBody(req);
      send(res, 200, await handler(body));
    } catch (e) {
      if (e instanceof RequestError) {
        if (e.status === 413 || e.status === 401 || e.status === 403) {
          // The rest of the body is never read (nor is a stranger's): close once the answer is out.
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
