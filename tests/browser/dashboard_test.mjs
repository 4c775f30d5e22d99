// The admin dashboard in Debian's headless Chromium, against the built
// service: the page loads without console errors, shows the reported
// servers, shows a new report and a state change within 2 s without a
// reload, drops a deleted and an expired record, and filters. The service
// runs with an admin token, which the page takes from the URL fragment,
// and with expire=2: the reported servers are renewed while the test
// runs, one is left to go silent.
//
//   node dashboard_test.mjs --binary BUILD/bin/register --modules DIR --out DIR
//
// --modules: where `npm ci` put puppeteer-core (the build tree, never the
// repository); --out: where the screenshot and the service's directory go.
// Prints one line per check and "browser: N passed, M failed"; exits 1 when
// any check failed.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

const kChromium = "/usr/bin/chromium";
const kToken = "dash-Token-7Qx";
const kExpireSeconds = 2;
const kRenewEveryMs = 500;
const kPromptMs = 2000;  // a change shows within this, without a reload
const kStartMs = 10000;

function option(name) {
  const at = process.argv.indexOf("--" + name);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error("missing --" + name);
  return path.resolve(process.argv[at + 1]);
}
const binary = option("binary");
const modules = option("modules");
const out = option("out");
const puppeteer = createRequire(path.join(modules, "package.json"))("puppeteer-core");

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// --- The service ------------------------------------------------------------

// Runs the binary in a directory of its own beside its register.ini, as
// the service expects; resolves once it has printed its start line.
async function startService(port, adminPort) {
  const dir = path.join(out, "service");
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const executable = path.join(dir, path.basename(binary));
  fs.copyFileSync(binary, executable);
  fs.chmodSync(executable, 0o755);
  fs.writeFileSync(path.join(dir, "register.ini"),
    "[registration service]\naddr=127.0.0.1\nport=" + port + "\nadmin=127.0.0.1:" + adminPort +
    "\nadmin_token=" + kToken + "\nexpire=" + kExpireSeconds + "\n");
  const child = spawn(executable, [], { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  let printed = "";
  child.stdout.on("data", (chunk) => { printed += chunk; });
  child.stderr.on("data", (chunk) => { printed += chunk; });
  const until = Date.now() + kStartMs;
  while (!printed.includes("server started")) {
    if (Date.now() > until || child.exitCode !== null) throw new Error("no start: " + printed);
    await sleep(50);
  }
  if (!printed.includes("started successfully")) throw new Error("failed start: " + printed);
  return { child, dir };
}

// A peer of the service's own protocol: length (u32 LE, the whole frame),
// message id (u32 LE), then the SetStateRequest body, whose field 1 is the
// report's JSON text.
class Peer {
  constructor(port) {
    this.port = port;
    this.socket = null;
  }
  connect() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect(this.port, "127.0.0.1", resolve);
      this.socket.once("error", reject);
      this.socket.on("data", () => {});  // the replies (res = 1) are not looked at
    });
  }
  report(name, state) {
    const text = Buffer.from(JSON.stringify({ server: name, addr: "10.0.0.7", port: 7001, state }));
    const length = [];
    for (let n = text.length; ; n >>= 7) {
      if (n < 0x80) { length.push(n); break; }
      length.push((n & 0x7f) | 0x80);
    }
    const body = Buffer.concat([Buffer.from([0x0a, ...length]), text]);
    const header = Buffer.alloc(8);
    header.writeUInt32LE(body.length + 8, 0);
    header.writeUInt32LE(8192, 4);
    this.socket.write(Buffer.concat([header, body]));
  }
  close() {
    if (this.socket) this.socket.destroy();
  }
}

// --- Checks -----------------------------------------------------------------

const results = [];
async function check(label, body) {
  try {
    await body();
    results.push({ label, ok: true });
    console.log("ok     " + label);
  } catch (error) {
    results.push({ label, ok: false });
    console.log("FAILED " + label + ": " + (error && error.message ? error.message : error));
  }
}

function rowNames(page) {
  return page.$$eval("#records tbody tr[data-name]", (rows) => rows.map((row) => row.dataset.name));
}

async function waitForRows(page, predicate, timeout, what) {
  try {
    await page.waitForFunction(predicate, { timeout, polling: 50 });
  } catch (error) {
    throw new Error(what + " within " + timeout + " ms; rows: " + JSON.stringify(await rowNames(page)));
  }
}

const hasRow = (name) => `!!document.querySelector('#records tbody tr[data-name="${name}"]')`;
const noRow = (name) => `!document.querySelector('#records tbody tr[data-name="${name}"]')`;

async function main() {
  fs.mkdirSync(out, { recursive: true });
  const port = await freePort();
  let adminPort = await freePort();
  while (adminPort === port) adminPort = await freePort();
  const service = await startService(port, adminPort);
  const peer = new Peer(port);
  let browser = null;
  let renewing = null;
  try {
    await peer.connect();
    // Kept alive for the whole test: with expire=2 a record must be renewed.
    const renewed = new Map([["alpha", "OPEN"], ["beta", "starting"], ["gamma", "OPEN"]]);
    const renewAll = () => { for (const [name, state] of renewed) peer.report(name, state); };
    renewAll();
    peer.report("doomed", "OPEN");  // never renewed: it expires
    renewing = setInterval(renewAll, kRenewEveryMs);

    browser = await puppeteer.launch({
      executablePath: kChromium,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage"],
    });
    const page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 800 });
    const errors = [];
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("requestfailed", (request) => {
      if (!request.url().endsWith("/v1/watch")) errors.push("request failed: " + request.url());
    });
    const requested = [];
    page.on("request", (request) => requested.push(request.url()));

    await check("the page loads, takes the token from the fragment and drops it from the URL",
      async () => {
        const response = await page.goto(`http://127.0.0.1:${adminPort}/#token=${kToken}`,
                                          { waitUntil: "load" });
        if (response.status() !== 200) throw new Error("status " + response.status());
        await page.evaluate(() => { window.loadedOnce = true; });
        const hash = await page.evaluate(() => location.hash);
        if (hash !== "") throw new Error("the fragment stays: " + hash);
        // What goes on the wire: the fragment never does.
        for (const url of requested) {
          const sent = new URL(url);
          if ((sent.pathname + sent.search).includes(kToken))
            throw new Error("a request carried the token: " + url);
        }
      });

    await check("it shows the reported servers with their state", async () => {
      await waitForRows(page, `${hasRow("alpha")} && ${hasRow("beta")} && ${hasRow("gamma")}`,
                        5000, "the three servers");
      const beta = await page.$eval('tr[data-name="beta"]', (row) => row.textContent);
      if (!beta.includes("starting") || !beta.includes("not ready")) throw new Error(beta);
      const alpha = await page.$eval('tr[data-name="alpha"]', (row) => row.textContent);
      if (!alpha.includes("OPEN") || !alpha.includes("10.0.0.7:7001")) throw new Error(alpha);
      const badge = await page.$eval('tr[data-name="alpha"] .badge', (b) => b.className);
      if (!badge.includes("ready")) throw new Error("alpha's badge: " + badge);
    });

    await check("the live stream is said to be connected", async () => {
      const line = await page.$eval("#stream", (element) => element.textContent);
      if (!line.includes("connected") || line.includes("disconnected")) throw new Error(line);
    });

    await check("the counters come from the metrics", async () => {
      await page.waitForFunction(
        () => Number(document.getElementById("m-records").textContent) >= 3 &&
              Number(document.getElementById("m-reports").textContent) >= 4,
        { timeout: 7000, polling: 100 });
    });

    await check("the age of a record counts up live", async () => {
      const before = await page.$eval('tr[data-name="gamma"] .age', (cell) => cell.textContent);
      await page.waitForFunction(
        (first) => document.querySelector('tr[data-name="gamma"] .age').textContent !== first,
        { timeout: 2500, polling: 100 }, before);
    });

    await check("a new report shows within 2 s", async () => {
      renewed.set("delta", "OPEN");
      peer.report("delta", "OPEN");
      await waitForRows(page, hasRow("delta"), kPromptMs, "delta");
    });

    await check("a state change shows within 2 s", async () => {
      renewed.set("beta", "OPEN");
      peer.report("beta", "OPEN");
      await page.waitForFunction(
        () => {
          const row = document.querySelector('tr[data-name="beta"]');
          return row && row.querySelector(".badge").classList.contains("ready") &&
                 row.textContent.includes("OPEN");
        },
        { timeout: kPromptMs, polling: 50 });
    });

    await check("a deleted record is dropped within 2 s", async () => {
      renewed.delete("gamma");
      const response = await fetch(`http://127.0.0.1:${adminPort}/v1/servers/gamma`,
                                   { method: "DELETE", headers: { Authorization: "Bearer " + kToken } });
      if (response.status !== 200) throw new Error("DELETE answered " + response.status);
      await waitForRows(page, noRow("gamma"), kPromptMs, "gamma gone");
    });

    await check("the filter shows only what matches, and all again when cleared", async () => {
      await page.type("#filter", "alp");
      await waitForRows(page, `${hasRow("alpha")} && ${noRow("beta")} && ${noRow("delta")}`,
                        kPromptMs, "only alpha");
      await page.click("#filter", { clickCount: 3 });
      await page.keyboard.press("Backspace");
      await waitForRows(page, `${hasRow("alpha")} && ${hasRow("beta")} && ${hasRow("delta")}`,
                        kPromptMs, "all again");
    });

    await check("an expired record is dropped (expire=2)", async () => {
      const expire = await page.evaluate(
        () => !document.getElementById("records").classList.contains("no-expiry"));
      if (!expire) throw new Error("the page was told of no expiry");
      await waitForRows(page, noRow("doomed"), (kExpireSeconds + 4) * 1000, "doomed gone");
      const kept = await rowNames(page);
      for (const name of ["alpha", "beta", "delta"])
        if (!kept.includes(name)) throw new Error(name + " expired though renewed");
    });

    await check("all of it without a reload", async () => {
      if (!(await page.evaluate(() => window.loadedOnce === true))) throw new Error("reloaded");
    });

    await page.screenshot({ path: path.join(out, "dashboard.png"), fullPage: true });
    console.log("screenshot: " + path.join(out, "dashboard.png"));

    await check("no console errors", async () => {
      if (errors.length > 0) throw new Error(errors.join(" | "));
    });

    await check("without the token the page asks for it, and the box lets it in", async () => {
      // A tab of its own: no sessionStorage from the first, and its one
      // refused request is expected.
      const context = await browser.createBrowserContext();
      try {
        const asking = await context.newPage();
        await asking.goto(`http://127.0.0.1:${adminPort}/`, { waitUntil: "load" });
        await asking.waitForSelector("#token-box:not([hidden])", { timeout: 5000 });
        await asking.type("#token-input", kToken);
        await asking.click("#token-form button");
        await asking.waitForFunction(
          () => document.getElementById("stream").classList.contains("connected") &&
                !!document.querySelector('#records tbody tr[data-name="alpha"]'),
          { timeout: 5000, polling: 50 });
        if (!(await asking.$eval("#token-box", (box) => box.hidden))) throw new Error("box stays");
      } finally {
        await context.close();
      }
    });

    await check("the token is in no log line", async () => {
      const logs = path.join(service.dir, "log");
      for (const file of fs.readdirSync(logs))
        if (fs.readFileSync(path.join(logs, file), "utf8").includes(kToken))
          throw new Error("in " + file);
    });
  } finally {
    if (renewing) clearInterval(renewing);
    peer.close();
    if (browser) await browser.close();
    service.child.kill("SIGKILL");
  }
  const failed = results.filter((result) => !result.ok).length;
  console.log(`browser: ${results.length - failed} passed, ${failed} failed`);
  return failed === 0;
}

// The exit code is set, not forced: a forced exit could cut the last lines
// short on a pipe.
main().then((ok) => { process.exitCode = ok ? 0 : 1; }, (error) => {
  console.log("browser test broke: " + (error && error.stack ? error.stack : error));
  console.log("browser: 0 passed, 1 failed");
  process.exitCode = 1;
});
