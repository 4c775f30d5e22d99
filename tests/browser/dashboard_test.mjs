// The admin dashboard in Debian's headless Chromium, against the built
// service: the page loads without console errors, shows the reported
// servers, shows a new report and a state change within 2 s without a
// reload, drops a deleted and an expired record, and filters. The service
// runs with an admin token, which the page takes from the URL fragment,
// and with expire=2: the reported servers are renewed while the test
// runs, one is left to go silent. Then, on the same service: sorting, a
// record's detail with the answer a real lookup gets, a delete from the
// page, the charts, the loading state, and the stale rows once the service
// is stopped. Then two services of their own: 6,000 records renewed every
// second with expire=20, whose every shown age must stay right for 30 s,
// and 2,504 then 100,000 records, the last of which must be reachable.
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
async function startService(port, adminPort, name = "service",
                            settings = "admin_token=" + kToken + "\nexpire=" + kExpireSeconds + "\n") {
  const dir = path.join(out, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const executable = path.join(dir, path.basename(binary));
  fs.copyFileSync(binary, executable);
  fs.chmodSync(executable, 0o755);
  fs.writeFileSync(path.join(dir, "register.ini"),
    "[registration service]\naddr=127.0.0.1\nport=" + port + "\nadmin=127.0.0.1:" + adminPort +
    "\n" + settings);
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
// message id (u32 LE), then the body: SetStateRequest (8192), whose field 1
// is the report's JSON text, or GetStateRequest (8194), whose field 1 is
// the name. It counts the reports' replies (8193) and hands each lookup
// the text of its reply (8195, field 1), in order.
const kSetState = 8192;
const kSetStateReply = 8193;
const kGetState = 8194;
const kGetStateReply = 8195;

function frame(id, text) {
  const bytes = Buffer.from(text);
  const length = [];
  for (let n = bytes.length; ; n >>= 7) {
    if (n < 0x80) { length.push(n); break; }
    length.push((n & 0x7f) | 0x80);
  }
  const body = Buffer.concat([Buffer.from([0x0a, ...length]), bytes]);
  const header = Buffer.alloc(8);
  header.writeUInt32LE(body.length + 8, 0);
  header.writeUInt32LE(id, 4);
  return Buffer.concat([header, body]);
}

// Field 1 of a body of one length-delimited field.
function firstField(body) {
  let at = 1;
  let length = 0;
  for (let shift = 0; ; shift += 7) {
    const byte = body[at++];
    length |= (byte & 0x7f) << shift;
    if (byte < 0x80) break;
  }
  return body.subarray(at, at + length).toString("utf8");
}

class Peer {
  constructor(port) {
    this.port = port;
    this.socket = null;
    this.pending = Buffer.alloc(0);
    this.reportsAnswered = 0;
    this.reportsSent = 0;
    this.lookups = [];
  }
  connect() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect(this.port, "127.0.0.1", resolve);
      this.socket.once("error", reject);
      this.socket.on("data", (chunk) => this.read(chunk));
    });
  }
  read(chunk) {
    this.pending = Buffer.concat([this.pending, chunk]);
    while (this.pending.length >= 8) {
      const length = this.pending.readUInt32LE(0);
      if (this.pending.length < length) return;
      const id = this.pending.readUInt32LE(4);
      const body = this.pending.subarray(8, length);
      this.pending = this.pending.subarray(length);
      if (id === kSetStateReply) ++this.reportsAnswered;
      else if (id === kGetStateReply && this.lookups.length > 0) this.lookups.shift()(firstField(body));
    }
  }
  reportText(name, state, addr = "10.0.0.7", port = 7001) {
    return JSON.stringify({ server: name, addr, port, state });
  }
  report(name, state, addr, port) {
    ++this.reportsSent;
    this.socket.write(frame(kSetState, this.reportText(name, state, addr, port)));
  }
  // Many reports in one write: [name, state] pairs.
  reportMany(pairs) {
    this.reportsSent += pairs.length;
    this.socket.write(Buffer.concat(pairs.map(([name, state]) =>
      frame(kSetState, this.reportText(name, state)))));
  }
  // Resolves once the service answered every report sent so far.
  async answered(timeout) {
    const until = Date.now() + timeout;
    while (this.reportsAnswered < this.reportsSent) {
      if (Date.now() > until)
        throw new Error("reports answered: " + this.reportsAnswered + " of " + this.reportsSent);
      await sleep(10);
    }
  }
  lookup(name) {
    return new Promise((resolve) => {
      this.lookups.push(resolve);
      this.socket.write(frame(kGetState, name));
    });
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

// The shown rows' ages in seconds; NaN for one that does not say.
function shownAges(page) {
  return page.$$eval("#records tbody tr[data-name] .age", (cells) => cells.map((cell) => {
    const found = /^(?:(\d+) min )?(\d+) s$/.exec(cell.textContent);
    return found ? Number(found[1] || 0) * 60 + Number(found[2]) : NaN;
  }));
}

function textOf(page, selector) {
  return page.$eval(selector, (element) => element.textContent);
}

async function waitForText(page, selector, predicate, timeout, what) {
  try {
    await page.waitForFunction(
      (selector, source) => {
        const element = document.querySelector(selector);
        return !!element && new Function("text", "return " + source)(element.textContent);
      },
      { timeout, polling: 50 }, selector, predicate);
  } catch (error) {
    const now = await page.$(selector) ? await textOf(page, selector) : "(none)";
    throw new Error(what + " within " + timeout + " ms; " + selector + " reads " + JSON.stringify(now));
  }
}

async function newPage(browser, errors) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 800 });
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(String(error)));
  return page;
}

// A loopback relay to the admin listener that the test can cut: while cut,
// it closes every connection it holds and every new one at once, as a
// network that went away would; the service itself goes on.
class Relay {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.cut = false;
    this.pairs = new Set();
    this.server = net.createServer((client) => {
      if (this.cut) { client.destroy(); return; }
      const upstream = net.connect(this.targetPort, "127.0.0.1");
      const pair = [client, upstream];
      this.pairs.add(pair);
      const end = () => { client.destroy(); upstream.destroy(); this.pairs.delete(pair); };
      client.on("error", end).on("close", end);
      upstream.on("error", end).on("close", end);
      client.pipe(upstream);
      upstream.pipe(client);
    });
  }
  listen() {
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => resolve(this.server.address().port)));
  }
  setCut(cut) {
    this.cut = cut;
    if (cut) for (const [client, upstream] of this.pairs) { client.destroy(); upstream.destroy(); }
  }
  close() {
    this.setCut(true);
    this.server.close();
  }
}

// Bytes in the order the listing sorts names.
function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

const hasRow = (name) => `!!document.querySelector('#records tbody tr[data-name="${name}"]')`;
const noRow = (name) => `!document.querySelector('#records tbody tr[data-name="${name}"]')`;

// The services started after the first, ended by main whatever happens.
const started = [];

async function startAnother(name, settings) {
  const port = await freePort();
  let adminPort = await freePort();
  while (adminPort === port) adminPort = await freePort();
  const service = await startService(port, adminPort, name, settings);
  started.push(service);
  return { service, port, adminPort };
}

function names(count, prefix) {
  return Array.from({ length: count }, (_, i) => prefix + String(i).padStart(6, "0"));
}

const kScaleSeconds = 30;

async function checkRenewedAtScale(browser) {
  const { service, port, adminPort } = await startAnother("service-renewed", "expire=20\nadmin_token=" + kToken + "\n");
  const load = new Peer(port);
  let renewing = null;
  const errors = [];
  let page = null;
  try {
    await load.connect();
    const all = names(6000, "node-");
    load.reportMany(all.map((name) => [name, "OPEN"]));
    await load.answered(20000);
    // Every record once a second, a tenth of them every 100 ms.
    let next = 0;
    renewing = setInterval(() => {
      load.reportMany(all.slice(next, next + 600).map((name) => [name, "OPEN"]));
      next = (next + 600) % all.length;
    }, 100);
    page = await newPage(browser, errors);
    await page.goto(`http://127.0.0.1:${adminPort}/#token=${kToken}`, { waitUntil: "load" });

    await check("6,000 records renewed each second: the count says what is shown of how many", async () => {
      await waitForText(page, "#shown", `text === "showing 1\u2013200 of 6,000 records"`, 15000, "the count");
    });

    await check(`6,000 records renewed each second with expire=20: every shown age stays under 3 s for ${kScaleSeconds} s`,
      async () => {
        // Known once the first renew event came, a second after the snapshot at most.
        await waitForText(page, "#records tbody .age", `/^\\d+ s$/.test(text)`, 5000, "a known age");
        const until = Date.now() + kScaleSeconds * 1000;
        let samples = 0;
        for (;;) {
          const ages = await shownAges(page);
          if (ages.length !== 200) throw new Error(ages.length + " rows shown");
          const wrong = ages.filter((age) => !(age < 3));
          if (wrong.length > 0) throw new Error("after " + samples + " samples, ages " + wrong.slice(0, 5).join(", "));
          const left = await page.$$eval("#records tbody .expiry", (cells) => cells.map((c) => c.textContent));
          if (left.some((text) => !/^(1[7-9]|20) s$/.test(text))) throw new Error("expires in: " + left.slice(0, 5));
          ++samples;
          if (Date.now() >= until) break;
          await sleep(500);
        }
        // And the rows of the last page, which no listing refresh reached.
        await page.click("#page-last");
        await waitForText(page, "#shown", `text === "showing 5,801\u20136,000 of 6,000 records"`, 2000, "the last page");
        const ages = await shownAges(page);
        if (ages.length !== 200 || ages.some((age) => !(age < 3))) throw new Error("last page ages: " + ages.slice(-5));
        await page.click("#page-first");
        await waitForRows(page, hasRow("node-000003"), 2000, "the first page again");
        await page.click('tr[data-name="node-000003"] td');
        await waitForText(page, "#detail-name", `text === "node-000003"`, 2000, "the panel");
        await page.screenshot({ path: path.join(out, "dashboard-6000.png") });
        console.log("screenshot: " + path.join(out, "dashboard-6000.png"));
      });

    await check("no console errors at 6,000 records", async () => {
      if (errors.length > 0) throw new Error(errors.join(" | "));
    });

    await check("after the stream is away for a while, no age is wrong: each is unknown until renewed",
      async () => {
        const relay = new Relay(adminPort);
        const away = await newPage(browser, []);
        try {
          const relayed = await relay.listen();
          // Through the relay, the Host names no admin listener: the token lets it in.
          await away.goto(`http://127.0.0.1:${relayed}/#token=${kToken}`, { waitUntil: "load" });
          await waitForText(away, "#records tbody .age", `/^\\d+ s$/.test(text)`, 15000, "a known age");
          await awayAndBack(away, relay);
        } finally {
          relay.close();
          await away.close();
        }
      });

    async function awayAndBack(page, relay) {
        relay.setCut(true);
        await waitForText(page, "#stream", `text.includes("disconnected")`, 5000, "disconnected");
        // Away long enough that the ages it holds are behind by more than the bound.
        const away = Date.now();
        await waitForText(page, "#contact", `/\\(([4-9]|\\d\\d) s ago\\)/.test(text)`, 10000, "4 s away");
        relay.setCut(false);
        await waitForText(page, "#stream", `text === "Live stream: connected"`, 15000, "connected again");
        let samples = 0;
        let unknown = 0;
        for (;;) {
          const cells = await page.$$eval("#records tbody tr[data-name] .age", (all) => all.map((c) => c.textContent));
          const wrong = cells.filter((text) => text !== "unknown" && !/^[0-2] s$/.test(text));
          if (wrong.length > 0) throw new Error("after " + samples + " samples: " + wrong.slice(0, 5));
          unknown = cells.filter((text) => text === "unknown").length;
          ++samples;
          if (unknown === 0) break;
          if (Date.now() - away > 30000) throw new Error(unknown + " ages still unknown");
          await sleep(200);
        }
        if (samples < 2) throw new Error("never unknown after the gap");
    }

  } finally {
    if (renewing) clearInterval(renewing);
    load.close();
    if (page) await page.close();
    service.child.kill("SIGKILL");
  }
}

async function checkEveryRecordReachable(browser) {
  const { service, port, adminPort } = await startAnother("service-large", "");
  const load = new Peer(port);
  const errors = [];
  let page = null;
  try {
    await load.connect();
    const all = names(100000, "rec-");
    load.reportMany(all.slice(0, 2504).map((name) => [name, "OPEN"]));
    await load.answered(20000);
    page = await newPage(browser, errors);
    await page.goto(`http://127.0.0.1:${adminPort}/`, { waitUntil: "load" });
    const lastRow = () => page.$$eval("#records tbody tr[data-name]", (rows) =>
      [rows.length, rows.length ? rows[rows.length - 1].dataset.name : ""]);

    await check("2,504 records: every one reachable, the count honest", async () => {
      await waitForText(page, "#shown", `text === "showing 1\u2013200 of 2,504 records"`, 15000, "the count");
      await page.click("#page-last");
      await waitForText(page, "#shown", `text === "showing 2,401\u20132,504 of 2,504 records"`, 2000, "the last page");
      const [rows, name] = await lastRow();
      if (rows !== 104 || name !== "rec-002503") throw new Error(rows + " rows, the last " + name);
      await page.click("#page-prev");
      await waitForText(page, "#shown", `text === "showing 2,201\u20132,400 of 2,504 records"`, 2000, "a page back");
    });

    await check("100,000 records: the last row reachable, filtered or not, the count honest", async () => {
      for (let first = 2504; first < all.length; first += 10000) {
        load.reportMany(all.slice(first, Math.min(all.length, first + 10000)).map((name) => [name, "OPEN"]));
        await load.answered(60000);
      }
      await waitForText(page, "#shown", `text.endsWith(" of 100,000 records")`, 30000, "the count");
      await page.click("#page-last");
      await waitForText(page, "#shown", `text === "showing 99,801\u2013100,000 of 100,000 records"`, 5000, "the last page");
      let [rows, name] = await lastRow();
      if (rows !== 200 || name !== "rec-099999") throw new Error(rows + " rows, the last " + name);
      await page.type("#filter", "rec-09");
      await waitForText(page, "#shown", `text === "showing 1\u2013200 of 10,000 matching of 100,000 records"`, 5000,
                        "the filtered count");
      await page.click("#page-last");
      await waitForText(page, "#shown", `text === "showing 9,801\u201310,000 of 10,000 matching of 100,000 records"`,
                        5000, "the filtered last page");
      [rows, name] = await lastRow();
      if (rows !== 200 || name !== "rec-099999") throw new Error(rows + " rows, the last " + name);
    });

    await check("no console errors at 100,000 records", async () => {
      if (errors.length > 0) throw new Error(errors.join(" | "));
    });
  } finally {
    load.close();
    if (page) await page.close();
    service.child.kill("SIGKILL");
  }
}

async function main() {
  fs.mkdirSync(out, { recursive: true });
  const port = await freePort();
  let adminPort = await freePort();
  while (adminPort === port) adminPort = await freePort();
  const service = await startService(port, adminPort);
  const peer = new Peer(port);
  const lookupPeer = new Peer(port);
  let browser = null;
  let renewing = null;
  try {
    await peer.connect();
    // Kept alive for the whole test: with expire=2 a record must be renewed.
    const renewed = new Map([["alpha", "OPEN"], ["beta", "starting"], ["gamma", "OPEN"]]);
    let renewAll = () => { for (const [name, state] of renewed) peer.report(name, state); };
    renewAll();
    peer.report("doomed", "OPEN");  // never renewed: it expires
    renewing = setInterval(() => renewAll(), kRenewEveryMs);
    await lookupPeer.connect();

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
      if (new URL(request.url()).pathname !== "/v1/watch") errors.push("request failed: " + request.url());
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

    // Records that sort differently by name, state and address; the names
    // past ASCII sort by their bytes, as the listing does (U+FF5E before
    // U+1F600, though UTF-16 has it the other way round).
    const sorted = [["s-b", "OPEN", "10.0.0.3"], ["s-a", "busy", "10.0.0.9"],
                    ["s-\u{1F600}", "OPEN", "10.0.0.1"], ["s-\u{FF5E}", "away", "10.0.0.5"],
                    ["s-caf\u00e9", "OPEN", "10.0.0.2"]];
    const sortedNames = sorted.map(([name]) => name);
    for (const [name, stateText, addr] of sorted) {
      renewed.set(name, stateText);
      peer.report(name, stateText, addr, 7001);
    }
    // Reports name their address: renewals must keep it.
    renewAll = () => {
      for (const [name, stateText] of renewed) {
        const row = sorted.find(([n]) => n === name);
        peer.report(name, stateText, row ? row[2] : "10.0.0.7", 7001);
      }
    };
    const shownSorted = async () =>
      (await rowNames(page)).filter((name) => sortedNames.includes(name));

    await check("sorting: by name in byte order first, then by state and by address either way",
      async () => {
        await page.type("#filter", "s-");
        await waitForRows(page, sortedNames.map(hasRow).join(" && "), kPromptMs, "the five");
        const byName = sortedNames.slice().sort(byteOrder);
        const cases = [
          { label: "name", clicks: [], expected: byName },
          { label: "state", clicks: ["state"],
            expected: sorted.slice().sort((a, b) => (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : byteOrder(a[0], b[0])))
                            .map(([name]) => name) },
          { label: "state, descending", clicks: ["state"],
            expected: sorted.slice().sort((a, b) => (a[1] < b[1] ? 1 : a[1] > b[1] ? -1 : byteOrder(b[0], a[0])))
                            .map(([name]) => name) },
          { label: "address", clicks: ["address"],
            expected: sorted.slice().sort((a, b) => (a[2] < b[2] ? -1 : 1)).map(([name]) => name) },
          { label: "address, descending", clicks: ["address"],
            expected: sorted.slice().sort((a, b) => (a[2] < b[2] ? 1 : -1)).map(([name]) => name) },
          { label: "name again", clicks: ["name"], expected: byName },
        ];
        if (JSON.stringify(byName.slice(-2)) !== JSON.stringify(["s-\u{FF5E}", "s-\u{1F600}"]))
          throw new Error("the case is not what it means to be: " + byName);
        for (const row of cases) {
          for (const column of row.clicks) await page.click(`th[data-sort="${column}"]`);
          const shown = await shownSorted();
          if (JSON.stringify(shown) !== JSON.stringify(row.expected))
            throw new Error(row.label + ": " + JSON.stringify(shown) + ", not " + JSON.stringify(row.expected));
        }
        const arrow = await page.$eval('th[data-sort="name"]', (th) => th.getAttribute("aria-sort"));
        if (arrow !== "ascending") throw new Error("name's header: " + arrow);
      });

    await check("a record's detail: every field, and the answer a lookup gets, byte for byte",
      async () => {
        const cases = [{ name: "s-caf\u00e9", ready: true }, { name: "s-a", ready: false },
                       { name: "s-\u{1F600}", ready: true }];
        for (const { name, ready } of cases) {
          await page.click(`tr[data-name="${name}"] td`);
          await waitForText(page, "#detail-name", `text === ${JSON.stringify(name)}`, kPromptMs, "the panel");
          const fields = await page.$$eval("#detail-fields dt, #detail-fields dd",
                                            (cells) => cells.map((cell) => cell.textContent));
          const got = {};
          for (let i = 0; i + 1 < fields.length; i += 2) got[fields[i]] = fields[i + 1];
          const [, stateText, addr] = sorted.find(([n]) => n === name);
          const listed = await (await fetch(`http://127.0.0.1:${adminPort}/v1/servers/` + encodeURIComponent(name),
                                            { headers: { Authorization: "Bearer " + kToken } })).json();
          const local = new Date(listed.reported_at_ms).toLocaleString();
          const expected = { server: name, addr, port: "7001", state: stateText, ready: ready ? "yes" : "no",
                             reporter: listed.reporter };
          for (const [key, value] of Object.entries(expected))
            if (got[key] !== value) throw new Error(name + " " + key + ": " + got[key] + ", not " + value);
          for (const key of ["time", "reported at", "expires"])
            if (!got[key]) throw new Error(name + ": no " + key);
          // Renewed twice a second: the time shown is at most a second off.
          const apart = await page.evaluate((shown, ms) => Math.abs(Date.parse(shown.replace(/ \(.*$/, "")) - ms),
                                            got["reported at"], listed.reported_at_ms);
          if (!(apart <= 2000)) throw new Error("reported at: " + got["reported at"] + " vs " + local);
          const answer = await textOf(page, "#detail-answer");
          const real = await lookupPeer.lookup(name);
          if (answer !== real) throw new Error(name + ": the page says " + JSON.stringify(answer) +
                                               ", a lookup gets " + JSON.stringify(real));
        }
      });

    await check("a delete from the detail panel, after its confirmation, with the token", async () => {
      const name = "s-b";
      renewed.delete(name);
      await page.click(`tr[data-name="${name}"] td`);
      await waitForText(page, "#detail-name", `text === ${JSON.stringify(name)}`, kPromptMs, "the panel");
      if (!(await page.$eval("#detail-confirm", (button) => button.hidden))) throw new Error("no confirmation asked");
      await page.click("#detail-delete");
      if (await page.$eval("#detail-confirm", (button) => button.hidden)) throw new Error("no confirmation shown");
      if (!(await rowNames(page)).includes(name)) throw new Error("gone before the confirmation");
      await page.click("#detail-confirm");
      await waitForRows(page, noRow(name), kPromptMs, name + " gone");
      await waitForText(page, "#detail-note", `text.includes("Deleted")`, kPromptMs, "the note");
      const response = await fetch(`http://127.0.0.1:${adminPort}/v1/servers/${name}`,
                                   { headers: { Authorization: "Bearer " + kToken } });
      if (response.status !== 404) throw new Error("the service still has it: " + response.status);
      await page.click("#detail-close");
      await page.click("#filter", { clickCount: 3 });
      await page.keyboard.press("Backspace");
    });

    await check("the charts are drawn and move as reports arrive", async () => {
      const line = 'polyline[data-line="reports"]';
      await page.waitForFunction(
        (selector) => {
          const drawn = document.querySelector("#chart-reports " + selector);
          return drawn && drawn.getAttribute("points").split(" ").length >= 3;
        },
        { timeout: 5000, polling: 100 }, line);
      const before = await page.$eval("#chart-reports " + line, (drawn) => drawn.getAttribute("points"));
      await page.waitForFunction(
        (selector, first) => document.querySelector("#chart-reports " + selector).getAttribute("points") !== first,
        { timeout: 3000, polling: 100 }, line, before);
      // Renewals twice a second of about ten records: the rate is near 20/s.
      const legend = await textOf(page, "#chart-reports .legend");
      const rate = Number((/reports ([\d.,]+)\/s/.exec(legend) || [])[1]);
      if (!(rate >= 5 && rate <= 60)) throw new Error("reports: " + legend);
      for (const id of ["chart-lookups", "chart-connections", "chart-records"])
        if (!(await page.$(`#${id} polyline`))) throw new Error(id + " has no line");
      const lookups = await page.$$eval("#chart-lookups polyline", (lines) => lines.map((l) => l.dataset.line));
      if (JSON.stringify(lookups) !== JSON.stringify(["found", "not found", "not ready"])) throw new Error(lookups);
      const records = await textOf(page, "#chart-records .legend");
      if (!/records \d/.test(records)) throw new Error(records);
      await (await page.$("#charts")).screenshot({ path: path.join(out, "dashboard-charts.png") });
      console.log("screenshot: " + path.join(out, "dashboard-charts.png"));
    });

    await check("loading until the snapshot, and no counters where the service has none", async () => {
      const context = await browser.createBrowserContext();
      try {
        const waiting = await context.newPage();
        await waiting.setRequestInterception(true);
        let held = null;
        waiting.on("request", (request) => {
          const url = new URL(request.url());
          if (url.pathname === "/v1/watch") held = request;
          else if (url.pathname === "/v1/stats") request.respond({ status: 404, body: "{}" });
          else request.continue();
        });
        await waiting.goto(`http://127.0.0.1:${adminPort}/#token=${kToken}`, { waitUntil: "load" });
        const until = Date.now() + 5000;
        while (held === null) {
          if (Date.now() > until) throw new Error("the page asked for no stream");
          await sleep(20);
        }
        const shown = await textOf(waiting, "#shown");
        const body = await textOf(waiting, "#records tbody");
        if (!/loading/i.test(shown) || !/Loading/.test(body) || /No records/.test(body))
          throw new Error("before the snapshot: " + shown + " / " + body);
        held.continue();
        await waitForText(waiting, "#shown", String.raw`/^showing 1\u2013\d+ of \d+ records$/.test(text)`, 5000, "the count");
        await waitForText(waiting, "#chart-reports svg", `text === "no counters"`, 5000, "no counters");
      } finally {
        await context.close();
      }
    });

    await check("no console errors, after all of it", async () => {
      if (errors.length > 0) throw new Error(errors.join(" | "));
    });

    await check("rows go stale when the service stops: dimmed, ages stopped, the last contact shown",
      async () => {
        clearInterval(renewing);
        renewing = null;
        service.child.kill("SIGKILL");
        await waitForText(page, "#stream", `text.includes("disconnected")`, 5000, "disconnected");
        if (!(await page.$eval("#records", (table) => table.classList.contains("stale"))))
          throw new Error("the table is not marked stale");
        const opacity = await page.$eval("#records tbody", (body) => Number(getComputedStyle(body).opacity));
        if (!(opacity < 0.8)) throw new Error("not dimmed: " + opacity);
        await waitForText(page, "#contact", String.raw`/^last contact .+ \(\d+ s ago\)$/.test(text)`, 2000, "the last contact");
        const ages = await page.$$eval(".age", (cells) => cells.map((cell) => cell.textContent).join("|"));
        // Two of the page's seconds pass: the contact's age moves, the rows' do not.
        const first = await textOf(page, "#contact");
        await waitForText(page, "#contact", `text !== ${JSON.stringify(first)}`, 3000, "the contact moving");
        const second = await textOf(page, "#contact");
        await waitForText(page, "#contact", `text !== ${JSON.stringify(second)}`, 3000, "the contact moving");
        const later = await page.$$eval(".age", (cells) => cells.map((cell) => cell.textContent).join("|"));
        if (later !== ages) throw new Error("ages moved: " + ages + " then " + later);
      });

    await checkRenewedAtScale(browser);
    await checkEveryRecordReachable(browser);
  } finally {
    if (renewing) clearInterval(renewing);
    peer.close();
    lookupPeer.close();
    if (browser) await browser.close();
    service.child.kill("SIGKILL");
    for (const other of started) other.child.kill("SIGKILL");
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
