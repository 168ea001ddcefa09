// The clinic's public booking page on the edge. The page files are inlined
// below at deployment; the booking commands travel through the relay to the
// clinic server's connector.
const PAGES = /* @qv-page-assets */ null;

const BRANCH_RE = /^[a-z0-9][a-z0-9-]{0,39}$/;

const SECURITY_HEADERS = {
  "x-content-type-options": "nosniff",
  "referrer-policy": "no-referrer",
  "x-frame-options": "DENY",
  "content-security-policy":
    "default-src 'self'; script-src 'self' https://challenges.cloudflare.com; " +
    "frame-src https://challenges.cloudflare.com; style-src 'self'; img-src 'self' data:; object-src 'none'",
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
  };
}

function respond(body, type, status = 200, extra = {}) {
  return new Response(body, {
    status,
    headers: { "content-type": type, "cache-control": "no-store", ...SECURITY_HEADERS, ...extra },
  });
}

function page(name, env, branch) {
  const html = PAGES[name].replace("<!--qv-config-->", () =>
    '<script type="application/json" id="qv-config">' + inlineJson(pageConfig(env, branch, name)) + "</script>");
  return respond(html, "text/html; charset=utf-8");
}

function defaultBranch(env) {
  return String(env.MAIN_BRANCH || env.DEFAULT_BRANCH || "main").trim().toLowerCase();
}

export class BookingRelay {
  constructor(state, env) {
    this.state = state;
    this.env = env;
  }

  async fetch(request) {
    // The connector holds the socket; without it the relay has nothing to forward.
    return respond(JSON.stringify({ ok: false, code: "connector_offline" }), "application/json", 503);
  }
}

export default {
  async fetch(request, env) {
    const url = new URL(request.url);
    if (request.method !== "GET" && request.method !== "HEAD" && !url.pathname.startsWith("/api/")) {
      return respond("method not allowed", "text/plain; charset=utf-8", 405, { allow: "GET, HEAD" });
    }
    if (url.pathname === "/") return page("booking.html", env, defaultBranch(env));
    if (url.pathname === "/m") return page("manage.html", env, defaultBranch(env));
    const branch = /^\/b\/([^/]+)\/?$/.exec(url.pathname);
    if (branch) {
      let code = "";
      try {
        code = decodeURIComponent(branch[1]).toLowerCase();
      } catch (error) {
        code = "";
      }
      if (!BRANCH_RE.test(code)) return respond("not found", "text/plain; charset=utf-8", 404);
      return page("booking.html", env, code);
    }
    if (url.pathname === "/assets/app.css") return respond(PAGES["app.css"], "text/css; charset=utf-8");
    if (url.pathname === "/assets/app.js") return respond(PAGES["app.js"], "text/javascript; charset=utf-8");
    if (url.pathname.startsWith("/api/") && env.BOOKING_RELAY) {
      const relay = env.BOOKING_RELAY.get(env.BOOKING_RELAY.idFromName(defaultBranch(env)));
      return relay.fetch(request);
    }
    return respond("not found", "text/plain; charset=utf-8", 404);
  },
};
