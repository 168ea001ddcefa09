// The clinic's public booking page on the edge. The page files are inlined
// below at deployment; the booking commands travel through the relay to the
// clinic server's connector.
//
// Connectors attach at /connect over a WebSocket. The upgrade request carries
// a proof over a fresh time and nonce, checked here before the relay sees the
// socket (an upgrade without it is refused 401 with the relay's time in
// "x-relay-time", so a connector with a skewed clock can correct it); the
// socket then answers a challenge: the main server's connector with an HMAC
// under the connector secret, a branch server's with an HMAC under its branch
// key, which follows from the connector secret and the key version (so the
// relay keeps no key store):
//
//   branch key = hex(HMAC-SHA-256(connector secret, "branch-key:" + branch + ":" + version))
//   x-connector-proof: role ":" branch ":" version ":" time_ms ":" nonce ":" upgrade proof
//   upgrade proof = hex(HMAC-SHA-256(secret or branch key, "upgrade:" + time_ms + ":" + nonce + ":" + role + ":" + branch + ":" + version))
//   proof      = hex(HMAC-SHA-256(secret or branch key, "connect:" + nonce + ":" + role + ":" + branch + ":" + version))
//
// Frames (JSON texts):
//   relay -> connector  {"t":"challenge","nonce","worker_version"}, {"t":"welcome","branch","worker_version","now"},
//                       {"t":"refused","code"[,"server"]}, {"t":"replaced"[,"line"]}, {"t":"rival","server"},
//                       {"t":"pong","worker_version","now","seq"},
//                       {"t":"command","command","client","site","deadline_ms","deadline_at","id"},
//                       {"t":"info","site","deadline_ms","deadline_at","id"}
//   connector -> relay  {"t":"hello","role","branch","key_version","server","line","proof"}, {"t":"ping","seq"},
//                       {"t":"reply","id","reply"}, and from the main connector the
//                       administration messages "admin.directory" and "admin.branch_key_version".
//
// "site" is the digest of the client's widest level (its /48 or /24; "" for
// the relay's own requests): the connector takes the waiting reads of the
// sites in turn, so one site's many requests never queue a patient elsewhere
// behind them all.
//
// "deadline_ms" is the time the connector has, from receiving a request, to
// start it; "deadline_at" (the relay's clock, ms since the epoch; "now" in
// welcome and pong lets the connector place it on its own clock) is the time
// by which its commit must be made, early enough for the reply to reach the
// relay before the page is answered "no answer". Past either the request is
// not carried out, so a booking is made only when its answer can still reach
// the page.
//
// Fair shares, by level of the client's address (the header the edge sets):
// one IPv4 host and its /24, one IPv6 /64, its /56, its /48 and its /32. A
// client has at most CLIENT_SHARE (4) requests at the connector at once per
// host or /64, SHARE_56 (6) per /56, SHARE_48 (8) per /48, SHARE_32 (12) per
// IPv6 /32 and SHARE_24 (16) per /24, so one holder of many /64s is one
// client of 8 at its /48 (a home's /56 holds 256 /64s, a site's /48 65536),
// and one holder of many /48s one client of 12 at its /32 (a provider's
// allocation: a /32 holds 65536 /48s). Slot listings and the info request are served
// from a cache of LISTING_CACHE_MS (a listing asked before a booking changed
// here is not kept), an identical listing in flight is joined rather than
// sent again, and at most LISTING_SEATS (16) listings and LOOKUP_SEATS (16)
// status and view requests are at the connector at once, so reads cannot
// take the room of the bookings. KEPT_SEATS (6) of each are kept for clients
// whose widest level holds no seat of that kind: a flood from a few /48s
// holds at most the other 10 and one kept seat per widest level (/32 or /24)
// it has not yet used, and a patient from elsewhere still finds one. Each doctor's first listing
// (the page's default request) is filled ahead by the relay (after its info
// is answered and after each booking changed here) and served when no seat
// is free, and the last info as well. A command type the clinic does not
// serve, and a listing with a field it does not take, are refused here.
// Beyond a share the page is answered 429 "busy" at once; the page asks
// again after a pause.
//
// Each upgrade proof's nonce is taken once, a branch's proof only for a
// listed branch at its current key version, and the waiting seats are bounded
// per branch dialled, so no replayed or revoked proof pushes a connector out.
// A branch has one live server: its own connector dialling again replaces
// its seat (told "replaced" before the old socket closes, with the mark its
// hello's "line" gave the new line, by which the old one tells its own
// server's next process from a copy of its machine); a connector of
// another server (its hello's "server", the identity of the machine) is
// refused "seat_taken" with the live server's identity while that one is
// live, and the live one is told of it ("rival"), so both servers' staff see
// it and no branch's bookings are split between two databases. The seat
// stays the last live server's for SEAT_LEASE_MS after its line was last
// heard (kept in the relay's storage, so a restarted relay keeps it too): a
// line that drops for a moment (a network blip, the connector dialling again)
// is not a vacancy, and another server dialling within the lease is refused
// "seat_held" with the lease's server and the time left ("retry_ms"); it
// dials again after that, and takes the seat only if the lease's server has
// not come back. The lease (2 minutes) outlasts the connector's longest pause
// between dials (1 minute), so a live server whose line drops dials again
// within it.
//
// A create's twin (the same operation key: a browser's resend, a second
// tap) is never refused where its first send books. While the first is in
// flight the twin waits for it and gets its answer; once the first booked,
// its key is kept for TWIN_MEMORY_MS and a twin or a "booking.status" of it
// goes to the clinic (answered from the stored operation) outside the
// shares and seats, at most TWIN_PASSES times. Neither passes the challenge
// again (its token was spent on the first). A twin is a create of the same
// key and the same body: one of that key with another body (another slot or
// phone) is a create of its own and meets the challenge and the shares.
//
// A request body not complete within BODY_WAIT_MS is answered 408 and its
// connection closed.
//
// Seats are bounded in time: a socket that has not proved itself within
// HELLO_WAIT_MS is closed, at most MAX_WAITING_SEATS wait at once (the oldest
// goes), and a connector not heard from (its pings) within
// CONNECTOR_SILENCE_MS is dropped, so the page says offline rather than
// waiting on a dead line. An alarm sweeps the seats; each attach and each
// relayed request sweeps as well. These bounds, RELAY_TIMEOUT_MS and the
// bounds above may be set by bindings of those names (milliseconds, counts).
const PAGES = /* @qv-page-assets */ null;

const WORKER_VERSION = "1.0.0";

const BRANCH_RE = /^[a-z0-9][a-z0-9-]{0,39}$/;
const MAX_BODY_BYTES = 16384;
const MAX_DRAIN_BYTES = 1048576;
const MAX_FRAME_BYTES = 262144;
const RELAY_TIMEOUT_MS = 10000;
const HELLO_WAIT_MS = 5000;
const CONNECTOR_SILENCE_MS = 100000;
const MAX_WAITING_SEATS = 32;
const MAX_COMMAND_DEPTH = 32;
const SEAT_LEASE_MS = 120000;
const CLIENT_SHARE = 4;
const LISTING_SEATS = 16;
// seats of each kind kept for clients whose widest level holds none of that kind
const KEPT_SEATS = 6;
// the page's first listing of a doctor: filled ahead, kept while no booking changed and younger than AHEAD_LIFE_MS
const DEFAULT_LISTING_DAYS = 7;
const AHEAD_LIFE_MS = 60000;
const AHEAD_DOCTORS = 64;
const INFO_LIFE_MS = 300000;
const LISTING_CACHE_MS = 2000;
const LISTING_CACHE_ENTRIES = 256;
const LISTING_COMMANDS = new Set(["booking.slots"]);
// the fields a listing may carry, and those that tell one listing from another
const LISTING_FIELDS = new Set(["doctor_public_id", "date_from", "days", "branch_code", "request_id", "lang"]);
const LISTING_KEY_FIELDS = ["doctor_public_id", "date_from", "days", "lang"];

// What tells one listing from another.
function listingText(payload) {
  return "command\n" + JSON.stringify(["booking.slots", ...LISTING_KEY_FIELDS.map((name) => payload[name])]);
}

// The page's first listing of a doctor: its default request.
function isDefaultListing(payload) {
  return typeof payload.doctor_public_id === "string" && payload.days === DEFAULT_LISTING_DAYS
    && payload.date_from === undefined && payload.lang === undefined;
}
const LOOKUP_COMMANDS = new Set(["booking.status", "booking.view"]);
const LOOKUP_SEATS = 16;
const BODY_WAIT_MS = 10000;
const UPGRADE_PROOF_WINDOW_MS = 60000;
const PROOF_HEADER = "x-connector-proof";
const MAX_PROOF_NONCES = 4096;
// the line marks heard, per branch, that no hello may name again
const SPENT_LINES = 1024;
// a booked create's key, kept for its twins and its status: how long, how many, how many passes each
const TWIN_MEMORY_MS = 600000;
const TWIN_ENTRIES = 1024;
const TWIN_PASSES = 4;
const OP_KEY_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const SITEVERIFY_URL = "https://challenges.cloudflare.com/turnstile/v0/siteverify";
const WRITING_COMMANDS = new Set(["booking.create", "booking.cancel", "booking.reschedule"]);
const REFUSED_CLOSE = 4401;
const REPLACED_CLOSE = 4409;
const SILENT_CLOSE = 4408;

const MESSAGES = {
  invalid_input: "برجاء مراجعة البيانات المطلوبة.",
  too_large: "برجاء مراجعة البيانات المطلوبة.",
  unknown_branch: "الفرع ده مش متاح للحجز أونلاين.",
  challenge_failed: "تعذر التحقق إنك مش روبوت، حاول مرة تانية.",
  connector_offline: "صفحة الحجز مش متصلة بالعيادة دلوقتي، حاول بعد شوية أو اتصل بالعيادة.",
  connector_timeout: "العيادة مردتش في الوقت، حاول مرة تانية.",
  busy: "النظام مشغول، حاول مرة تانية.",
  request_timeout: "الاتصال بطيء والطلب ماوصلش كامل، حاول مرة تانية.",
  method_not_allowed: "الطلب غير مسموح.",
  not_found: "الصفحة دي مش موجودة.",
};

const SECURITY_HEADERS = {
  "x-content-type-options": "nosniff",
  "referrer-policy": "no-referrer",
  "x-frame-options": "DENY",
  "content-security-policy":
    "default-src 'self'; script-src 'self' https://challenges.cloudflare.com; " +
    "frame-src https://challenges.cloudflare.com; style-src 'self'; img-src 'self' data:; object-src 'none'; " +
    "base-uri 'none'; frame-ancestors 'none'",
};

// JSON for an inline data block: "<", ">", "&" and the line separators are
// escaped so that no value can end the block or become markup.
function inlineJson(value) {
  return JSON.stringify(value)
    .replace(/</g, "\\u003c")
    .replace(/>/g, "\\u003e")
    .replace(/&/g, "\\u0026")
    .replace(/\u2028/g, "\\u2028")
    .replace(/\u2029/g, "\\u2029");
}

function pageConfig(env, branch, page) {
  return {
    page,
    branch,
    sitekey: String(env.TURNSTILE_SITEKEY || ""),
    turnstile: String(env.TURNSTILE_DISABLED || "0") !== "1",
    // past the body's wait and the relay's wait after it no create of a request is made:
    // the page's "not booked" waits longer
    body_wait_ms: bound(env, "BODY_WAIT_MS", BODY_WAIT_MS),
    relay_wait_ms: bound(env, "RELAY_TIMEOUT_MS", RELAY_TIMEOUT_MS),
  };
}

function respond(body, type, status = 200, extra = {}) {
  return new Response(body, {
    status,
    headers: { "content-type": type, "cache-control": "no-store", ...SECURITY_HEADERS, ...extra },
  });
}

function answer(status, doc) {
  return respond(JSON.stringify(doc), "application/json; charset=utf-8", status);
}

function refusal(status, code) {
  return answer(status, { ok: false, code, message: MESSAGES[code] || MESSAGES.invalid_input });
}

// The security headers on an answer made elsewhere (the relay's).
function secured(response) {
  if (response.status === 101 || response.webSocket) return response;
  const headers = new Headers(response.headers);
  for (const [name, value] of Object.entries(SECURITY_HEADERS)) headers.set(name, value);
  if (!headers.has("cache-control")) headers.set("cache-control", "no-store");
  return new Response(response.body, { status: response.status, statusText: response.statusText, headers });
}

function page(name, env, branch) {
  const html = PAGES[name].replace("<!--qv-config-->", () =>
    '<script type="application/json" id="qv-config">' + inlineJson(pageConfig(env, branch, name)) + "</script>");
  return respond(html, "text/html; charset=utf-8");
}

function normBranch(value) {
  return String(value == null ? "" : value).trim().toLowerCase();
}

function defaultBranch(env) {
  return normBranch(env.MAIN_BRANCH || env.DEFAULT_BRANCH || "main");
}

const encoder = new TextEncoder();

function hex(buffer) {
  return [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

async function hmacHex(key, message) {
  const imported = await crypto.subtle.importKey("raw", encoder.encode(key), { name: "HMAC", hash: "SHA-256" },
    false, ["sign"]);
  return hex(await crypto.subtle.sign("HMAC", imported, encoder.encode(message)));
}

// Equality of two texts in a time independent of where they differ.
function sameText(a, b) {
  const x = encoder.encode(String(a)), y = encoder.encode(String(b));
  let diff = x.length ^ y.length;
  for (let i = 0; i < Math.max(x.length, y.length); i++) diff |= (x[i] || 0) ^ (y[i] || 0);
  return diff === 0;
}

function branchKey(secret, branch, version) {
  return hmacHex(secret, "branch-key:" + branch + ":" + version);
}

function randomHex(bytes) {
  return hex(crypto.getRandomValues(new Uint8Array(bytes)));
}

function ipv4Text(text) {
  const m = /^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$/.exec(text);
  if (!m) return "";
  const parts = m.slice(1).map(Number);
  return parts.every((p) => p <= 255) ? parts.join(".") : "";
}

// The eight groups of an IPv6 address (a trailing dotted IPv4 part allowed), or null.
function ipv6Groups(text) {
  if (!/^[0-9a-f:.]{2,45}$/.test(text)) return null;
  let body = text;
  let tail = [];
  if (text.includes(".")) {
    const at = text.lastIndexOf(":");
    const v4 = at < 0 ? "" : ipv4Text(text.slice(at + 1));
    if (!v4) return null;
    const p = v4.split(".").map(Number);
    tail = [(p[0] << 8) | p[1], (p[2] << 8) | p[3]];
    body = text.slice(0, at + 1);
    if (!body.endsWith("::")) body = body.slice(0, -1);
  }
  const halves = body.split("::");
  if (halves.length > 2) return null;
  const groups = (half) => (half === "" ? [] : half.split(":"));
  const head = groups(halves[0]), rest = halves.length === 2 ? groups(halves[1]) : [];
  if (![...head, ...rest].every((g) => /^[0-9a-f]{1,4}$/.test(g))) return null;
  const count = head.length + rest.length + tail.length;
  if (halves.length === 2 ? count > 7 : count !== 8) return null;
  const fill = new Array(8 - count).fill(0);
  return [...head.map((g) => parseInt(g, 16)), ...fill, ...rest.map((g) => parseInt(g, 16)), ...tail];
}

// The client at each level of its address, narrowest first, as the shares
// count it: an IPv4 address in its plain dotted form (written IPv4-mapped as
// well) and its /24; an IPv6 address by its /64 (the network one subscriber
// is given, so that picking other addresses of it makes no more clients),
// its /56, its /48 (what one home or one site holds, so that holding many
// /64s makes no more clients at the wider levels) and its /32 (a provider's
// allocation, so that holding many /48s makes no more clients either). Any
// other text is one client for all.
function clientLevels(address) {
  const text = String(address || "").trim().toLowerCase();
  if (!text) return [];
  let v4 = ipv4Text(text);
  const g = v4 ? null : ipv6Groups(text);
  if (!v4 && !g) return [{ level: "other", key: "unknown" }];
  if (g && g.slice(0, 5).every((x) => x === 0) && g[5] === 0xffff)
    v4 = [g[6] >> 8, g[6] & 255, g[7] >> 8, g[7] & 255].join(".");
  if (v4) return [{ level: "32", key: v4 }, { level: "24", key: v4.replace(/\.[0-9]+$/, ".0/24") }];
  const net = (groups, bits) => groups.map((x) => x.toString(16)).join(":") + "::/" + bits;
  return [
    { level: "64", key: net(g.slice(0, 4), 64) },
    { level: "56", key: net([g[0], g[1], g[2], g[3] & 0xff00], 56) },
    { level: "48", key: net(g.slice(0, 3), 48) },
    { level: "32v6", key: net(g.slice(0, 2), 32) },
  ];
}

// How many requests one client has at the connector at once, by level:
// CLIENT_SHARE for one host or one /64, more for the wider networks (a /56 is
// one household, a /48 one site, an IPv6 /32 one provider's patients; a /24
// is often a carrier's shared pool of many patients, and IPv4 addresses are
// scarce to an outsider as well), yet all of one /48 together never more than
// SHARE_48, however many /64s it spreads over, and all of one /32 never more
// than SHARE_32, however many /48s. A /32's 12 leaves a provider's patients
// room beside one busy site (8), and keeps an outsider of any number of its
// /48s to 12 of the connector's requests and (its widest level) to one
// client's part of the kept seats.
const LEVEL_SHARES = { "32": ["CLIENT_SHARE", CLIENT_SHARE], "24": ["SHARE_24", 16], "64": ["CLIENT_SHARE", CLIENT_SHARE],
  "56": ["SHARE_56", 6], "48": ["SHARE_48", 8], "32v6": ["SHARE_32", 12], other: ["CLIENT_SHARE", CLIENT_SHARE] };

// The client of a request: `digest` (its narrowest level, which the clinic's
// abuse limits count) and `levels` ([{ share, key }], each level's digest and
// bound), its widest level last. Addresses are kept only as digests under
// IP_HASH_KEY.
async function clientOf(request, env) {
  const levels = clientLevels(request.headers.get("cf-connecting-ip"));
  const key = String(env.IP_HASH_KEY || "");
  if (!levels.length || !key) return { digest: "", levels: [{ share: bound(env, "CLIENT_SHARE", CLIENT_SHARE), key: "" }] };
  const digests = await Promise.all(levels.map((l) => hmacHex(key, l.key)));
  return {
    digest: digests[0],
    levels: levels.map((l, i) => ({ share: bound(env, ...LEVEL_SHARES[l.level]), key: l.level + ":" + digests[i] })),
  };
}

// The digest of a client's widest level, as the connector's turns count it.
function siteOf(client) {
  return client && client.levels.length ? String(client.levels[client.levels.length - 1].key || "") : "";
}

async function challengePassed(request, env) {
  if (String(env.TURNSTILE_DISABLED || "0") === "1") return true;
  const token = request.headers.get("cf-turnstile-response") || "";
  if (!token || token.length > 2048) return false;
  const form = new URLSearchParams({ secret: String(env.TURNSTILE_SECRET || ""), response: token });
  try {
    const reply = await fetch(SITEVERIFY_URL, { method: "POST", body: form });
    if (!reply.ok) return false;
    const outcome = await reply.json();
    return Boolean(outcome && outcome.success === true);
  } catch (error) {
    return false;
  }
}

// A body over MAX_BODY_BYTES is read to its end (up to MAX_DRAIN_BYTES) and
// dropped, so that the client gets the refusal rather than a reset connection.
// With `waitMs`, a body not complete by then gives { late: true }.
async function readBody(request, waitMs = 0) {
  const declared = Number(request.headers.get("content-length") || "0");
  if (declared > MAX_DRAIN_BYTES) return { tooLarge: true };
  if (!request.body) return { bytes: new Uint8Array(0) };
  const reader = request.body.getReader();
  const parts = [];
  let size = 0;
  const ends = Date.now() + waitMs;
  for (;;) {
    let timer = null;
    const read = reader.read();
    const late = waitMs > 0
      ? new Promise((resolve) => {
        timer = setTimeout(() => resolve(null), Math.max(0, ends - Date.now()));
      })
      : null;
    let chunk;
    try {
      chunk = late ? await Promise.race([read, late]) : await read;
    } catch (error) {
      return { broken: true };   // the body ended before its length
    } finally {
      if (timer) clearTimeout(timer);
    }
    if (chunk === null) {
      reader.cancel().catch(() => {});
      return { late: true };
    }
    const { done, value } = chunk;
    if (done) break;
    size += value.byteLength;
    if (size > MAX_DRAIN_BYTES) {
      await reader.cancel();
      return { tooLarge: true };
    }
    if (size <= MAX_BODY_BYTES) parts.push(value);
  }
  if (size > MAX_BODY_BYTES) return { tooLarge: true };
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.byteLength;
  }
  return { bytes };
}

// How deep arrays and objects nest in a JSON text, counted on the text
// (strings skipped) so that a deep document is refused before it is parsed.
function jsonDepth(text) {
  let depth = 0, deepest = 0, inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 92) i++;             // backslash: skip the escaped character
      else if (c === 34) inString = false;
    } else if (c === 34) inString = true;
    else if (c === 91 || c === 123) deepest = Math.max(deepest, ++depth);
    else if (c === 93 || c === 125) depth--;
  }
  return deepest;
}

function bound(env, name, fallback) {
  const value = Number(env[name]);
  return Number.isFinite(value) && value > 0 ? value : fallback;
}

// A server's identity as its connector names it in its hello ("" when it
// names none or one of another form).
function serverOf(value) {
  const text = typeof value === "string" ? value.trim().toLowerCase() : "";
  return /^[0-9a-f-]{8,64}$/.test(text) ? text : "";
}

// The mark a connector drew for its line ("" when its hello names none or one of another form).
function lineOf(value) {
  return typeof value === "string" && /^[0-9a-f]{32}$/.test(value) ? value : "";
}

function parseFrame(message) {
  if (typeof message !== "string" || message.length > MAX_FRAME_BYTES) return null;
  try {
    const frame = JSON.parse(message);
    return frame && typeof frame === "object" && !Array.isArray(frame) ? frame : null;
  } catch (error) {
    return null;
  }
}

function send(ws, frame) {
  try {
    ws.send(JSON.stringify(frame));
  } catch (error) {
    // the socket is closing; its close handler tidies up
  }
}

export class BookingRelay {
  constructor(state, env) {
    this.state = state;
    this.env = env;
    this.pending = new Map();
    this.shares = new Map();      // client level "level:digest" -> its requests at the connector
    this.seats = { listing: { held: 0, by: new Map() }, lookup: { held: 0, by: new Map() } };   // widest level -> seats
    this.ahead = new Map();       // branch "\n" default listing -> { at, doc, changes }
    this.aheadFlight = new Set(); // default listings the relay itself is asking
    this.doctors = new Map();     // branch -> the doctors its page offers (from its info)
    this.infos = new Map();       // branch -> { at, doc }, its last info
    this.cache = new Map();       // branch "\n" listing -> { at, doc } or { joined }
    this.changes = new Map();     // branch -> count of its bookings changed here
    this.nonces = new Map();      // upgrade proof nonce -> until when it is remembered (oldest first)
    this.creates = new Map();     // branch "\n" op key -> { joined } in flight, { at, passes } booked (oldest first)
  }

  // The key of a create's or status's operation as the clinic reads it ("" for none of that form).
  static opKeyOf(branch, payload) {
    const raw = payload && typeof payload === "object" ? payload.op_key : undefined;
    const key = typeof raw === "string" ? raw.trim().toLowerCase() : "";
    return OP_KEY_RE.test(key) ? branch + "\n" + key : "";
  }

  // What a create asks besides its key (its payload's other members, in one order): a twin is the
  // same create only when this is the same.
  static bodyOf(payload) {
    const fields = payload && typeof payload === "object" ? payload : {};
    return JSON.stringify(Object.keys(fields).filter((name) => name !== "op_key").sort()
      .map((name) => [name, fields[name]]));
  }

  // The booked create of `key` while it is kept, taking one of its passes; else null. A create
  // (`body` given) passes only with its first send's body; a status of the key with any.
  bookedCreate(key, body) {
    const held = key ? this.creates.get(key) : null;
    if (!held || held.joined || (body !== null && held.body !== body)) return null;
    if (Date.now() - held.at >= bound(this.env, "TWIN_MEMORY_MS", TWIN_MEMORY_MS) || held.passes <= 0) {
      this.creates.delete(key);
      return null;
    }
    held.passes--;
    return held;
  }

  // A create sent on (`send` gives its reply), its twins joined to it meanwhile; a booked one's key kept.
  flight(key, body, send) {
    const done = () => {
      if (this.creates.get(key) && this.creates.get(key).joined === joined) this.creates.delete(key);
    };
    const joined = send().then((reply) => {
      done();
      if (reply.status === 200 && reply.doc && reply.doc.ok === true) {
        for (const k of this.creates.keys()) {
          if (this.creates.size < TWIN_ENTRIES) break;
          if (!this.creates.get(k).joined) this.creates.delete(k);
        }
        this.creates.set(key, { at: Date.now(), passes: TWIN_PASSES, body });
      }
      return reply;
    }, (error) => {
      done();
      throw error;
    });
    this.creates.set(key, { joined, body });
    return joined;
  }

  mainBranch() {
    return defaultBranch(this.env);
  }

  async directory() {
    const stored = (await this.state.storage.get("directory")) || [];
    const main = this.mainBranch();
    if (!stored.some((entry) => entry.code === main)) return [{ code: main, name: "" }, ...stored];
    return stored;
  }

  async versions() {
    return (await this.state.storage.get("versions")) || {};
  }

  // The newest proved connector of the branch (a newer one closes the older
  // at once, so there is at most one).
  connectorOf(branch) {
    let chosen = null, since = -1;
    for (const ws of this.state.getWebSockets()) {
      const seat = ws.deserializeAttachment() || {};
      if (seat.stage === "ready" && seat.branch === branch && (Number(seat.since) || 0) > since) {
        chosen = ws;
        since = Number(seat.since) || 0;
      }
    }
    return chosen;
  }

  async fetch(request) {
    const url = new URL(request.url);
    if (url.pathname === "/connect") return this.attach(request);
    const route = /^\/api\/([^/]+)\/(command|info)$/.exec(url.pathname);
    if (!route) return refusal(404, "not_found");
    let branch = "";
    try {
      branch = normBranch(decodeURIComponent(route[1]));
    } catch (error) {
      branch = "";
    }
    if (route[2] === "info") {
      if (request.method !== "GET" && request.method !== "HEAD") return refusal(405, "method_not_allowed");
      const entry = (await this.directory()).find((item) => item.code === branch);
      if (!entry) return refusal(404, "unknown_branch");
      const reply = await this.info(branch, await clientOf(request, this.env));
      if (reply.status !== 200) return refusal(reply.status, reply.code);
      const info = reply.doc && typeof reply.doc === "object" ? reply.doc : {};
      return answer(200, { ...info, branch, branch_name: entry.name || "" });
    }
    if (request.method !== "POST") return refusal(405, "method_not_allowed");
    const body = await readBody(request);
    if (body.tooLarge) return refusal(413, "too_large");
    let command;
    try {
      const text = new TextDecoder("utf-8", { fatal: true }).decode(body.bytes);
      if (jsonDepth(text) > MAX_COMMAND_DEPTH) return refusal(400, "invalid_input");
      command = JSON.parse(text);
    } catch (error) {
      return refusal(400, "invalid_input");
    }
    if (!command || typeof command !== "object" || Array.isArray(command)) return refusal(400, "invalid_input");
    // only the commands the clinic serves reach its connector
    const type = command.type;
    const listing = LISTING_COMMANDS.has(type), lookup = LOOKUP_COMMANDS.has(type);
    if (!listing && !lookup && !WRITING_COMMANDS.has(type)) return refusal(400, "invalid_input");
    const payload = command.payload;
    if (listing && (!payload || typeof payload !== "object" || Array.isArray(payload)
        || !Object.keys(payload).every((name) => LISTING_FIELDS.has(name))))
      return refusal(400, "invalid_input");
    if (!(await this.directory()).some((item) => item.code === branch)) return refusal(404, "unknown_branch");
    const opKey = type === "booking.create" || type === "booking.status" ? BookingRelay.opKeyOf(branch, payload) : "";
    const asked = type === "booking.create" ? BookingRelay.bodyOf(payload) : null;
    const twin = opKey ? this.creates.get(opKey) : null;
    const flying = Boolean(twin && twin.joined);
    let reply;
    if (type === "booking.create" && flying && twin.body === asked) {
      reply = await twin.joined;     // the first send is in flight: its answer is this one's
    } else if (!flying && this.bookedCreate(opKey, asked)) {
      // a booked create's twin or status: answered from the stored operation, outside the shares
      const client = await clientOf(request, this.env);
      reply = await this.relay(branch, { t: "command", command, client: client.digest, site: siteOf(client) }, null);
    } else {
      const send = async () => {
        if (WRITING_COMMANDS.has(command.type) && !(await challengePassed(request, this.env)))
          return { status: 403, code: "challenge_failed" };
        const client = await clientOf(request, this.env);
        const frame = { t: "command", command, client: client.digest, site: siteOf(client) };
        return listing
          ? this.listing(branch, listingText(payload), frame, client, isDefaultListing(payload))
          : lookup ? this.lookup(branch, frame, client) : this.relay(branch, frame, client);
      };
      // a create of a key in flight or booked with another body is a create of its own, not a twin
      const first = type === "booking.create" && opKey && !this.creates.has(opKey);
      reply = await (first ? this.flight(opKey, asked, send) : send());
    }
    if (reply.status === 200 && WRITING_COMMANDS.has(command.type) && reply.doc && reply.doc.ok === true)
      this.forgetListings(branch);
    return reply.status === 200 ? answer(200, reply.doc) : refusal(reply.status, reply.code);
  }

  // A seat of `kind` ("listing" or "lookup") for `client`, or null when
  // none is free for it: KEPT_SEATS of them are kept for clients whose widest
  // level holds none, so that no outsider's many networks fill them all.
  // Returns the seat's release.
  seat(kind, client) {
    const seats = bound(this.env, kind === "listing" ? "LISTING_SEATS" : "LOOKUP_SEATS",
      kind === "listing" ? LISTING_SEATS : LOOKUP_SEATS);
    const kept = Math.min(bound(this.env, "KEPT_SEATS", KEPT_SEATS), Math.floor(seats / 2));
    const held = this.seats[kind];
    const wide = client ? client.levels[client.levels.length - 1].key : "";
    const mine = held.by.get(wide) || 0;
    const free = seats - held.held;
    if (free <= 0 || (mine > 0 && free <= kept)) return null;
    held.held++;
    held.by.set(wide, mine + 1);
    return () => {
      held.held--;
      const left = (held.by.get(wide) || 1) - 1;
      if (left > 0) held.by.set(wide, left);
      else held.by.delete(wide);
    };
  }

  // A listing from the cache, joined to the same listing in flight, or
  // relayed within the listings' seats; only answers "ok" true are kept. A
  // doctor's first listing (`first`: the page's default request) is served
  // from the listings filled ahead when no seat is free.
  listing(branch, text, frame, client, first = false) {
    const key = branch + "\n" + text;
    const life = bound(this.env, "LISTING_CACHE_MS", LISTING_CACHE_MS);
    const now = Date.now();
    const held = this.cache.get(key);
    if (held && held.joined) return held.joined;
    if (held && now - held.at < life) return Promise.resolve({ status: 200, doc: held.doc });
    if (held) this.cache.delete(key);
    const release = this.seat("listing", client);
    if (!release) {
      const ahead = first ? this.aheadOf(branch, key) : null;
      if (!ahead) return Promise.resolve({ status: 429, code: "busy" });
      if (now - ahead.at >= life) this.fillAhead(branch, frame.command.payload.doctor_public_id);
      return Promise.resolve({ status: 200, doc: ahead.doc });
    }
    // a listing asked before a booking changed is not kept after it
    const changes = this.changes.get(branch) || 0;
    const joined = this.relay(branch, frame, client).then((reply) => {
      release();
      if (this.cache.get(key) && this.cache.get(key).joined === joined) this.cache.delete(key);
      if (reply.status === 200 && reply.doc && reply.doc.ok === true && (this.changes.get(branch) || 0) === changes) {
        this.keepListing(key, reply.doc);
        if (first) this.keepAhead(key, { at: Date.now(), doc: reply.doc, changes });
      }
      return reply;
    });
    this.cache.set(key, { joined });
    return joined;
  }

  // The listing filled ahead for `key`, while no booking changed since and
  // younger than AHEAD_LIFE_MS.
  aheadOf(branch, key) {
    const ahead = this.ahead.get(key);
    if (!ahead || ahead.changes !== (this.changes.get(branch) || 0)
        || Date.now() - ahead.at >= bound(this.env, "AHEAD_LIFE_MS", AHEAD_LIFE_MS)) return null;
    return ahead;
  }

  // The relay asks a doctor's first listing itself (outside every client's
  // share and seat, one at a time per doctor), so that it is at hand when the
  // seats are busy.
  fillAhead(branch, doctor) {
    if (typeof doctor !== "string") return;
    const payload = { doctor_public_id: doctor, days: DEFAULT_LISTING_DAYS };
    const key = branch + "\n" + listingText(payload);
    const changes = this.changes.get(branch) || 0;
    // one in flight per doctor and change: one asked before a booking changed does not stand for one after it
    const flight = key + "\n" + changes;
    if (this.aheadFlight.has(flight)) return;
    this.aheadFlight.add(flight);
    this.relay(branch, { t: "command", command: { type: "booking.slots", payload }, client: "", site: "" }, null).then((reply) => {
      this.aheadFlight.delete(flight);
      if (reply.status === 200 && reply.doc && reply.doc.ok === true && (this.changes.get(branch) || 0) === changes) {
        this.keepAhead(key, { at: Date.now(), doc: reply.doc, changes });
        if (!(this.cache.get(key) || {}).joined) this.keepListing(key, reply.doc);
      }
    });
  }

  // The page's info: from the cache, else within the listings' seats, else
  // (no seat free) the last info of the branch while younger than
  // INFO_LIFE_MS. An info answered names the doctors whose first listings
  // are filled ahead.
  async info(branch, client) {
    const reply = await this.listing(branch, "info", { t: "info", site: siteOf(client) }, client);
    const last = this.infos.get(branch);
    if (reply.status === 429 && last && Date.now() - last.at < bound(this.env, "INFO_LIFE_MS", INFO_LIFE_MS))
      return { status: 200, doc: last.doc };
    if (reply.status !== 200 || !reply.doc || reply.doc.ok !== true) return reply;
    if (!last || last.doc !== reply.doc) {
      this.infos.set(branch, { at: Date.now(), doc: reply.doc });
      const doctors = (Array.isArray(reply.doc.doctors) ? reply.doc.doctors : [])
        .map((d) => d && d.public_id).filter((id) => typeof id === "string").slice(0, AHEAD_DOCTORS);
      if (reply.doc.any_doctor !== false) doctors.push("any");
      this.doctors.set(branch, doctors);
      for (const doctor of doctors) if (!this.aheadOf(branch, branch + "\n" + listingText(
        { doctor_public_id: doctor, days: DEFAULT_LISTING_DAYS }))) this.fillAhead(branch, doctor);
    }
    return reply;
  }

  // At most LISTING_CACHE_ENTRIES listings filled ahead are kept (the oldest go).
  keepAhead(key, entry) {
    this.ahead.delete(key);
    for (const k of this.ahead.keys()) {
      if (this.ahead.size < LISTING_CACHE_ENTRIES) break;
      this.ahead.delete(k);
    }
    this.ahead.set(key, entry);
  }

  keepListing(key, doc) {
    this.cache.delete(key);
    for (const [k, held] of this.cache) {
      if (this.cache.size < LISTING_CACHE_ENTRIES) break;
      if (!held.joined) this.cache.delete(k);
    }
    this.cache.set(key, { at: Date.now(), doc });
  }

  // A status or view request, within the lookups' seats (apart from the bookings' seats).
  lookup(branch, frame, client) {
    const release = this.seat("lookup", client);
    if (!release) return Promise.resolve({ status: 429, code: "busy" });
    return this.relay(branch, frame, client).finally(release);
  }

  // A booking changed: the branch's listings, kept and in flight, are asked again.
  // The doctors' first listings are filled ahead again.
  forgetListings(branch) {
    this.changes.set(branch, (this.changes.get(branch) || 0) + 1);
    for (const k of [...this.cache.keys()]) if (k.startsWith(branch + "\n") && k !== branch + "\ninfo") this.cache.delete(k);
    for (const doctor of this.doctors.get(branch) || []) this.fillAhead(branch, doctor);
  }

  // Sends one frame to the branch's connector and waits for its reply, within
  // the client's share at every level of its address (`client` null: the
  // relay's own request). The connector gets half the wait to start the
  // request and must commit by the wait less a fifth (the reply's way back).
  relay(branch, frame, client) {
    this.sweep();
    const ws = this.connectorOf(branch);
    if (!ws) return Promise.resolve({ status: 503, code: "connector_offline" });
    const levels = client ? client.levels : [];
    if (levels.some((l) => (this.shares.get(l.key) || 0) >= l.share)) return Promise.resolve({ status: 429, code: "busy" });
    for (const l of levels) this.shares.set(l.key, (this.shares.get(l.key) || 0) + 1);
    const id = crypto.randomUUID();
    const wait = bound(this.env, "RELAY_TIMEOUT_MS", RELAY_TIMEOUT_MS);
    const sent = Date.now();
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        resolve({ status: 504, code: "connector_timeout" });
      }, wait);
      this.pending.set(id, { ws, timer, resolve });
      send(ws, { ...frame, deadline_ms: Math.floor(wait / 2), deadline_at: sent + wait - Math.ceil(wait / 5), id });
    }).finally(() => {
      for (const l of levels) {
        const left = (this.shares.get(l.key) || 1) - 1;
        if (left > 0) this.shares.set(l.key, left);
        else this.shares.delete(l.key);
      }
    });
  }

  // Closes the seats past their bounds: unproved after HELLO_WAIT_MS, the
  // oldest unproved beyond MAX_WAITING_SEATS, connectors silent for
  // CONNECTOR_SILENCE_MS. Returns the time of the next bound due, or 0.
  sweep() {
    const now = Date.now();
    const helloWait = bound(this.env, "HELLO_WAIT_MS", HELLO_WAIT_MS);
    const silence = bound(this.env, "CONNECTOR_SILENCE_MS", CONNECTOR_SILENCE_MS);
    const waiting = [];
    let next = 0;
    const due = (at) => {
      next = next === 0 ? at : Math.min(next, at);
    };
    for (const ws of this.state.getWebSockets()) {
      const seat = ws.deserializeAttachment() || {};
      if (seat.stage === "ready") {
        const heard = Number(seat.heard) || 0;
        if (now - heard >= silence) this.drop(ws, SILENT_CLOSE, "silent");
        else due(heard + silence);
      } else if (seat.stage === "challenge") {
        const opened = Number(seat.opened) || 0;
        if (now - opened >= helloWait) this.drop(ws, REFUSED_CLOSE, "bad_hello");
        else waiting.push({ ws, opened, dialled: String(seat.dialled || "") });
      }
    }
    // the waiting seats are bounded per branch dialled, so that one branch's
    // sockets never push out another's connector
    waiting.sort((a, b) => a.opened - b.opened);
    const left = new Map();
    for (const { dialled } of waiting) left.set(dialled, (left.get(dialled) || 0) + 1);
    for (const { ws, opened, dialled } of waiting) {
      const count = left.get(dialled);
      left.set(dialled, count - 1);
      if (count > MAX_WAITING_SEATS) this.drop(ws, REFUSED_CLOSE, "bad_hello");
      else due(opened + helloWait);
    }
    return next;
  }

  // A socket taken out of service: marked closed at once (its close event
  // may come late), its waiting requests answered offline.
  drop(ws, code, reason) {
    ws.serializeAttachment({ stage: "closed" });
    try {
      ws.close(code, reason);
    } catch (error) {
      // already closed
    }
    this.forget(ws);
  }

  async schedule(next) {
    if (!next) return;
    const current = await this.state.storage.getAlarm();
    if (current === null || current > next) await this.state.storage.setAlarm(next);
  }

  async alarm() {
    const next = this.sweep();
    if (next) await this.state.storage.setAlarm(next);
  }

  // The upgrade's proof was checked by the worker. Here each nonce is taken
  // once, and a branch's proof must be of a listed branch at its current key
  // version, so that no replayed or revoked proof holds a seat. Returns the
  // branch the socket dialled for, or { refused } with the code.
  async upgradeSeat(request) {
    const parts = String(request.headers.get(PROOF_HEADER) || "").split(":");
    if (parts.length !== 6) return { refused: "bad_proof" };
    const [role, branch, versionText, , nonce] = parts;
    if (role === "branch") {
      if (!(await this.directory()).some((item) => item.code === branch) || branch === this.mainBranch())
        return { refused: "unknown_branch" };
      if (Number(versionText) !== ((await this.versions())[branch] || 1)) return { refused: "revoked" };
    }
    const now = Date.now();
    for (const [seen, until] of this.nonces) {
      if (until > now) break;
      this.nonces.delete(seen);
    }
    if (this.nonces.has(nonce) || this.nonces.size >= MAX_PROOF_NONCES) return { refused: "bad_proof" };
    // a proof is taken up to a window either side of its time: twice the window outlives it
    this.nonces.set(nonce, now + 2 * bound(this.env, "UPGRADE_PROOF_WINDOW_MS", UPGRADE_PROOF_WINDOW_MS));
    return { branch };
  }

  async attach(request) {
    if ((request.headers.get("upgrade") || "").toLowerCase() !== "websocket")
      return respond("expected a websocket", "text/plain; charset=utf-8", 426);
    const upgrade = await this.upgradeSeat(request);
    if (upgrade.refused)
      return respond("connector proof refused", "text/plain; charset=utf-8", 401, { "x-refused": upgrade.refused });
    const pair = new WebSocketPair();
    const [client, server] = Object.values(pair);
    this.state.acceptWebSocket(server);
    const nonce = randomHex(32);
    server.serializeAttachment({ stage: "challenge", nonce, opened: Date.now(), dialled: upgrade.branch });
    send(server, { t: "challenge", nonce, worker_version: WORKER_VERSION });
    await this.schedule(this.sweep());
    return new Response(null, { status: 101, webSocket: client });
  }

  refuse(ws, code) {
    send(ws, { t: "refused", code });
    this.drop(ws, REFUSED_CLOSE, code);
  }

  async webSocketMessage(ws, message) {
    const frame = parseFrame(message);
    const seat = ws.deserializeAttachment() || {};
    if (seat.stage === "closed") return;
    if (seat.stage !== "ready") return this.hello(ws, seat, frame);
    // heard from: kept on the seat and in its server's lease, rewritten at most every quarter of
    // the silence bound (and every second), so the lease runs from when the line was last heard
    const silence = bound(this.env, "CONNECTOR_SILENCE_MS", CONNECTOR_SILENCE_MS);
    if (Date.now() - (Number(seat.heard) || 0) >= Math.min(1000, silence / 4)) {
      ws.serializeAttachment({ ...seat, heard: Date.now() });
      await this.renewLease(seat);
    }
    if (!frame) return;
    if (frame.t === "ping") {
      const pong = { t: "pong", worker_version: WORKER_VERSION, now: Date.now() };
      if (Number.isSafeInteger(frame.seq)) pong.seq = frame.seq;
      return send(ws, pong);
    }
    if (frame.t === "reply") {
      const waiting = this.pending.get(String(frame.id));
      if (!waiting || waiting.ws !== ws) return;
      this.pending.delete(String(frame.id));
      clearTimeout(waiting.timer);
      const doc = frame.reply && typeof frame.reply === "object" ? frame.reply : { ok: false, code: "busy" };
      waiting.resolve({ status: 200, doc });
      return;
    }
    if (seat.role === "main" && frame.t === "admin.directory") return this.storeDirectory(frame);
    if (seat.role === "main" && frame.t === "admin.branch_key_version") return this.storeVersion(frame);
  }

  async hello(ws, seat, frame) {
    if (seat.stage !== "challenge" || !frame || frame.t !== "hello") return this.refuse(ws, "bad_hello");
    const role = frame.role === "main" ? "main" : frame.role === "branch" ? "branch" : "";
    const branch = normBranch(frame.branch);
    const version = Number(frame.key_version);
    const master = String(this.env.CONNECTOR_SECRET || "");
    if (!role || !BRANCH_RE.test(branch) || !Number.isInteger(version) || version < 1 || !master)
      return this.refuse(ws, "bad_proof");
    let key = master;
    if (role === "main") {
      if (branch !== this.mainBranch() || version !== 1) return this.refuse(ws, "bad_proof");
    } else {
      const listed = (await this.directory()).some((item) => item.code === branch);
      const expected = (await this.versions())[branch] || 1;
      if (!listed || branch === this.mainBranch()) return this.refuse(ws, "unknown_branch");
      if (version !== expected) return this.refuse(ws, "revoked");
      key = await branchKey(master, branch, version);
    }
    const proof = await hmacHex(key, "connect:" + seat.nonce + ":" + role + ":" + branch + ":" + version);
    if (typeof frame.proof !== "string" || !sameText(frame.proof, proof)) return this.refuse(ws, "bad_proof");
    // closed by a sweep while the proof was checked
    if ((ws.deserializeAttachment() || {}).stage !== "challenge") return;
    // One live server per branch. The same server dialling again takes the
    // place of its older seat at once (what waited on it is answered
    // offline); another server holding the same secret (a restored copy, or
    // the old machine back on the line) is refused while the seat's server is
    // live, and both are told who the other is, so that a branch's bookings
    // never go to two databases. A seat that went silent is dropped first.
    const server = serverOf(frame.server);
    const line = lineOf(frame.line);
    // A connector draws a new mark for every line, and a live line's mark is
    // told to the line it replaces: a mark heard before is a replay (by one who
    // holds the secret but not the database) and never tells a live line that
    // its own server took over.
    if (line) {
      const spent = (await this.state.storage.get("lines:" + branch)) || [];
      if (spent.includes(line)) return this.refuse(ws, "bad_hello");
      await this.state.storage.put("lines:" + branch, spent.concat([line]).slice(-SPENT_LINES));
      if ((ws.deserializeAttachment() || {}).stage !== "challenge") return;
    }
    this.sweep();
    for (const other of this.state.getWebSockets()) {
      const held = other.deserializeAttachment() || {};
      if (other === ws || held.stage !== "ready" || held.branch !== branch) continue;
      if (!server || held.server !== server) {
        send(other, { t: "rival", server });
        send(ws, { t: "refused", code: "seat_taken", server: String(held.server || "") });
        this.drop(ws, REFUSED_CLOSE, "seat_taken");
        return;
      }
    }
    // no seat live: the last live server's lease holds it for a while
    let lease = await this.state.storage.get("lease:" + branch);
    const leaseMs = bound(this.env, "SEAT_LEASE_MS", SEAT_LEASE_MS);
    // a lease written ahead of our clock (the clock stepped back since) runs from now, once
    if (lease && Number(lease.at) > Date.now()) {
      lease = { server: lease.server, at: Date.now() };
      await this.state.storage.put("lease:" + branch, lease);
    }
    if ((ws.deserializeAttachment() || {}).stage !== "challenge") return;
    const left = lease ? Number(lease.at) + leaseMs - Date.now() : 0;
    if (lease && String(lease.server) !== server && left > 0 && !this.connectorOf(branch)) {
      send(ws, { t: "refused", code: "seat_held", server: String(lease.server), retry_ms: Math.ceil(left) });
      this.drop(ws, REFUSED_CLOSE, "seat_held");
      return;
    }
    for (const other of this.state.getWebSockets()) {
      const held = other.deserializeAttachment() || {};
      if (other !== ws && held.stage === "ready" && held.branch === branch) {
        if (held.server !== server) {   // another server welcomed while the lease was read
          send(ws, { t: "refused", code: "seat_taken", server: String(held.server || "") });
          this.drop(ws, REFUSED_CLOSE, "seat_taken");
          return;
        }
        // a connector still hearing this is not the one that dialled again: the new line's mark tells it
        // whether that one is its own server's (a connector of its database) or a copy of its machine
        send(other, line ? { t: "replaced", line } : { t: "replaced" });
        this.drop(other, REPLACED_CLOSE, "replaced");
      }
    }
    const now = Date.now();
    ws.serializeAttachment({ stage: "ready", role, branch, version, server, heard: now, since: now });
    await this.state.storage.put("lease:" + branch, { server, at: now });
    send(ws, { t: "welcome", branch, worker_version: WORKER_VERSION, now: Date.now() });
    await this.schedule(this.sweep());
  }

  async storeDirectory(frame) {
    if (!Array.isArray(frame.branches)) return;
    const seen = new Set();
    const entries = [];
    for (const item of frame.branches.slice(0, 200)) {
      const code = normBranch(item && item.code);
      if (!BRANCH_RE.test(code) || seen.has(code)) continue;
      seen.add(code);
      entries.push({ code, name: String((item && item.name) || "").slice(0, 120) });
    }
    await this.state.storage.put("directory", entries);
    // A branch taken off the page loses its connector.
    for (const ws of this.state.getWebSockets()) {
      const held = ws.deserializeAttachment() || {};
      if (held.stage === "ready" && held.role === "branch" && !seen.has(held.branch)) this.refuse(ws, "unknown_branch");
    }
  }

  async storeVersion(frame) {
    const branch = normBranch(frame.branch);
    const version = Number(frame.version);
    if (!BRANCH_RE.test(branch) || !Number.isInteger(version) || version < 1) return;
    const versions = await this.versions();
    versions[branch] = version;
    await this.state.storage.put("versions", versions);
    for (const ws of this.state.getWebSockets()) {
      const held = ws.deserializeAttachment() || {};
      if (held.stage === "ready" && held.role === "branch" && held.branch === branch && held.version !== version)
        this.refuse(ws, "revoked");
    }
  }

  // The lease of a live seat's server, renewed whenever the seat's heard
  // time is kept, and when its line ends.
  async renewLease(seat) {
    if (seat.stage !== "ready") return;
    const now = Date.now();
    const lease = await this.state.storage.get("lease:" + seat.branch);
    // a newer seat of another server (never while this one was live) keeps its own lease
    if (lease && String(lease.server) !== seat.server && Number(lease.at) > (Number(seat.since) || 0)) return;
    await this.state.storage.put("lease:" + seat.branch, { server: seat.server, at: now });
  }

  // The close handshake is answered, so the peer's socket ends at once.
  async webSocketClose(ws) {
    const seat = ws.deserializeAttachment() || {};
    if (seat.stage === "ready") ws.serializeAttachment({ stage: "closed" });
    this.forget(ws);
    try {
      ws.close(1000, "closed");
    } catch (error) {
      // already closed
    }
    await this.renewLease(seat);
  }

  async webSocketError(ws) {
    const seat = ws.deserializeAttachment() || {};
    if (seat.stage === "ready") ws.serializeAttachment({ stage: "closed" });
    this.forget(ws);
    await this.renewLease(seat);
  }

  // Commands waiting on a closed connector get the offline answer at once.
  forget(ws) {
    for (const [id, waiting] of this.pending) {
      if (waiting.ws !== ws) continue;
      this.pending.delete(id);
      clearTimeout(waiting.timer);
      waiting.resolve({ status: 503, code: "connector_offline" });
    }
  }
}

function relayOf(env) {
  return env.BOOKING_RELAY.get(env.BOOKING_RELAY.idFromName("relay"));
}

function branchPath(segment) {
  try {
    const code = decodeURIComponent(segment).toLowerCase();
    return BRANCH_RE.test(code) ? code : "";
  } catch (error) {
    return "";
  }
}

// The connector's proof in its upgrade request: a known role and branch, a
// time within UPGRADE_PROOF_WINDOW_MS of ours and an HMAC under its key. The
// branch's key version is checked later, by the relay's challenge.
async function upgradeProved(request, env) {
  const parts = String(request.headers.get(PROOF_HEADER) || "").split(":");
  if (parts.length !== 6) return false;
  const [role, branch, versionText, timeText, nonce, mac] = parts;
  const master = String(env.CONNECTOR_SECRET || "");
  const version = Number(versionText);
  const at = Number(timeText);
  if (!master || (role !== "main" && role !== "branch") || !BRANCH_RE.test(branch) || !/^[1-9][0-9]{0,8}$/.test(versionText)
      || !/^[0-9]{1,15}$/.test(timeText) || !/^[0-9a-f]{32,64}$/.test(nonce) || !/^[0-9a-f]{64}$/.test(mac))
    return false;
  if (Math.abs(Date.now() - at) > bound(env, "UPGRADE_PROOF_WINDOW_MS", UPGRADE_PROOF_WINDOW_MS)) return false;
  const main = defaultBranch(env);
  if (role === "main" ? branch !== main || version !== 1 : branch === main) return false;
  const key = role === "main" ? master : await branchKey(master, branch, version);
  const expected = await hmacHex(key, "upgrade:" + timeText + ":" + nonce + ":" + role + ":" + branch + ":" + versionText);
  return sameText(mac, expected);
}

// A command's body read here, within BODY_WAIT_MS, so that the relay gets
// only complete requests.
async function withBody(request, env) {
  if (request.method !== "POST") return { request };
  const body = await readBody(request, bound(env, "BODY_WAIT_MS", BODY_WAIT_MS));
  if (body.late) {
    return { refused: respond(JSON.stringify({ ok: false, code: "request_timeout", message: MESSAGES.request_timeout }),
      "application/json; charset=utf-8", 408, { connection: "close" }) };
  }
  if (body.tooLarge) return { refused: refusal(413, "too_large") };
  if (body.broken) {
    return { refused: respond(JSON.stringify({ ok: false, code: "invalid_input", message: MESSAGES.invalid_input }),
      "application/json; charset=utf-8", 400, { connection: "close" }) };
  }
  return { request: new Request(request.url, { method: "POST", headers: request.headers, body: body.bytes }) };
}

export default {
  async fetch(request, env) {
    const url = new URL(request.url);
    if (url.pathname === "/connect") {
      if (!(await upgradeProved(request, env)))
        return respond("connector proof required", "text/plain; charset=utf-8", 401, { "x-relay-time": String(Date.now()) });
      return relayOf(env).fetch(request);
    }
    if (url.pathname.startsWith("/api/")) {
      const read = await withBody(request, env);
      if (read.refused) return read.refused;
      return secured(await relayOf(env).fetch(read.request));
    }
    if (request.method !== "GET" && request.method !== "HEAD") {
      return respond("method not allowed", "text/plain; charset=utf-8", 405, { allow: "GET, HEAD" });
    }
    if (url.pathname === "/") return page("booking.html", env, defaultBranch(env));
    if (url.pathname === "/m") return page("manage.html", env, defaultBranch(env));
    const branch = /^\/b\/([^/]+)(\/m)?\/?$/.exec(url.pathname);
    if (branch) {
      const code = branchPath(branch[1]);
      if (!code) return respond("not found", "text/plain; charset=utf-8", 404);
      return page(branch[2] ? "manage.html" : "booking.html", env, code);
    }
    if (url.pathname === "/assets/app.css") return respond(PAGES["app.css"], "text/css; charset=utf-8");
    if (url.pathname === "/assets/app.js") return respond(PAGES["app.js"], "text/javascript; charset=utf-8");
    return respond("not found", "text/plain; charset=utf-8", 404);
  },
};
