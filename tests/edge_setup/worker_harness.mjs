// Loads a built worker module, calls its fetch for each path given on the
// command line with a fake env, and prints one JSON document of the answers.
const [modulePath, envJson, ...paths] = process.argv.slice(2);
const worker = await import(modulePath);
const env = JSON.parse(envJson);
const answers = {};
for (const path of paths) {
  const method = path.startsWith("POST ") ? "POST" : "GET";
  const target = path.replace(/^POST /, "");
  const response = await worker.default.fetch(new Request("https://booking.example.workers.dev" + target, { method }), env);
  answers[path] = {
    status: response.status,
    type: response.headers.get("content-type"),
    csp: response.headers.get("content-security-policy"),
    body: await response.text(),
  };
}
answers.exports = Object.keys(worker).sort();
process.stdout.write(JSON.stringify(answers));
