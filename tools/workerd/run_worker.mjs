// Runs one worker module on workerd (through miniflare) on 127.0.0.1 until
// stdin closes or a signal arrives. Argument: a JSON file with
//   module        path of the built module      main_module  its name
//   compatibility_date, bindings {name: text}, durable_object {binding, class_name}
//   port          0 for any free port           siteverify_url  where the challenge check goes
//                                                              (none: the real address)
// Prints {"url": ...} on one line once the worker answers.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const here = dirname(fileURLToPath(import.meta.url));
const { Miniflare } = await import(join(here, "node_modules", "miniflare", "dist", "src", "index.js"));
const config = JSON.parse(readFileSync(process.argv[2], "utf-8"));
const SITEVERIFY = "https://challenges.cloudflare.com/turnstile/v0/siteverify";

async function outbound(request) {
  let target = request.url;
  if (config.siteverify_url && target.startsWith(SITEVERIFY)) target = config.siteverify_url;
  const url = new URL(target);
  if (url.hostname !== "127.0.0.1" && url.hostname !== "localhost")
    return new Response("outside traffic is not allowed here", { status: 502 });
  const body = request.method === "GET" || request.method === "HEAD" ? undefined : await request.arrayBuffer();
  return fetch(target, { method: request.method, headers: request.headers, body });
}

const mf = new Miniflare({
  host: "127.0.0.1",
  port: Number(config.port || 0),
  modules: true,
  modulesRoot: dirname(config.module),
  scriptPath: config.module,
  compatibilityDate: config.compatibility_date,
  bindings: config.bindings,
  durableObjects: { [config.durable_object.binding]: { className: config.durable_object.class_name, useSQLite: true } },
  outboundService: outbound,
});
const url = await mf.ready;
process.stdout.write(JSON.stringify({ url: url.href.replace(/\/$/, "") }) + "\n");

let ending = false;
async function end() {
  if (ending) return;
  ending = true;
  try {
    await mf.dispose();
  } finally {
    process.exit(0);
  }
}
process.on("SIGTERM", end);
process.on("SIGINT", end);
process.stdin.on("end", end);
process.stdin.resume();
