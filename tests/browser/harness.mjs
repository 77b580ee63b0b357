// Runs the real bridge and a real Chromium together inside a network namespace made for
// one test, so port 8765 is always free there and nothing the page or the bridge does can
// reach a real network.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(new URL(import.meta.url).pathname);
export const repoRoot = path.resolve(here, '..', '..');
export const buildDir = path.resolve(repoRoot, process.env.KESTROVA_BUILD_DIR || 'build-test');
export const bridgeBinary = path.join(buildDir, 'kestrova-desktop-bridge');
export const artifactDir = path.join(repoRoot, 'test-artifacts');
export const pageURL = 'http://127.0.0.1:8765/';
export const SIZES = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
// axe-core's own source, evaluated in the page through the DevTools protocol: the bridge's
// policy (script-src 'self') refuses an inline script tag, but a DevTools evaluation is not
// the page's own script, so the check runs under the very policy the page does.
const axeSource = fs.readFileSync(path.join(here, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
const chromiumBinary = '/usr/bin/chromium';
const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// The helper programs CMake builds from tests/fakes/programs/, or null when this tree
// has none of that name yet.
export function testProgram(name) {
  const file = path.join(buildDir, 'tests', name);
  return fs.existsSync(file) ? file : null;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

let counter = 0;
// Absolute, because the programs started here get a PATH of the sandbox's own.
const ipProgram = ['/usr/sbin/ip', '/sbin/ip', '/usr/bin/ip', '/bin/ip'].find((p) => fs.existsSync(p)) || 'ip';

function ip(...args) {
  return execFileSync(ipProgram, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

export class Netns {
  constructor() {
    this.name = `kbp-${process.pid}-${counter++}`;
    ip('netns', 'add', this.name);
    ip('-n', this.name, 'link', 'set', 'lo', 'up');
  }

  // A test LAN: a veth pair whose first end holds `own` (address/prefix) and whose second
  // end holds the extra addresses. Addresses on either end answer; the rest of the /24
  // never answers ARP, as an empty stretch of a real Wi-Fi would.
  addLan(own, others = []) {
    ip('-n', this.name, 'link', 'add', 'kva', 'type', 'veth', 'peer', 'name', 'kvb');
    ip('-n', this.name, 'addr', 'add', own, 'dev', 'kva');
    for (const address of others) ip('-n', this.name, 'addr', 'add', address, 'dev', 'kvb');
    ip('-n', this.name, 'link', 'set', 'kva', 'up');
    ip('-n', this.name, 'link', 'set', 'kvb', 'up');
  }

  // Starts a program inside the namespace; the returned child is the program itself,
  // because `ip netns exec` replaces itself with it.
  spawn(command, args, options) {
    return spawn(ipProgram, ['netns', 'exec', this.name, command, ...args], options);
  }

  remove() {
    try {
      ip('netns', 'del', this.name);
    } catch {
      // already gone
    }
  }
}

export class Sandbox {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'kbp-box-'));
    for (const dir of ['tmp', 'home', 'bin', 'browser-home']) fs.mkdirSync(path.join(this.root, dir));
    this.tmp = path.join(this.root, 'tmp');
    this.home = path.join(this.root, 'home');
    this.bin = path.join(this.root, 'bin');
    // The bridge opens the page at start; this stands in for the desktop's browser.
    this.script('bin/xdg-open', `#!/bin/sh\necho "$1" > "${this.root}/opened"\n`);
  }

  file(relative, contents, mode = 0o644) {
    const file = path.join(this.root, relative);
    fs.writeFileSync(file, contents, { mode });
    return file;
  }

  script(relative, text) {
    return this.file(relative, text, 0o755);
  }

  workspaces() {
    return fs.readdirSync(this.tmp).filter((name) => name.startsWith('kestrova-bridge-'));
  }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

export class Bridge {
  constructor(ns, box, env = {}) {
    this.logFile = path.join(box.root, 'bridge.log');
    // A bridge started again in the same sandbox appends to the same log: only what this
    // run wrote counts for it.
    this.logStart = fs.existsSync(this.logFile) ? fs.statSync(this.logFile).size : 0;
    const logFd = fs.openSync(this.logFile, 'a');
    const vars = { TMPDIR: box.tmp, HOME: box.home, PATH: box.bin };
    // The sanitizer settings of the test run reach the bridge too.
    for (const [key, value] of Object.entries(process.env)) {
      if (/^(ASAN|UBSAN|LSAN|TSAN)_OPTIONS$/.test(key)) vars[key] = value;
    }
    this.child = ns.spawn(bridgeBinary, [], { env: { ...vars, ...env }, stdio: ['ignore', logFd, logFd] });
    fs.closeSync(logFd);
    this.exit = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
      this.child.on('error', (error) => resolve({ code: null, signal: null, error }));
    });
    this.exited = null;
    this.exit.then((status) => { this.exited = status; });
  }

  log() {
    return fs.existsSync(this.logFile) ? fs.readFileSync(this.logFile, 'utf8') : '';
  }

  async waitReady() {
    await waitFor(() => {
      if (this.exited) throw new Error(`the bridge exited at start:\n${this.log()}`);
      return this.log().slice(this.logStart).includes('setup page is ready at');
    }, 'the bridge to be ready', 20000);
  }

  // Stops the bridge the way a user does and returns how it ended.
  async stop() {
    if (!this.exited) this.child.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), 15000); });
    let status = await Promise.race([this.exit, late]);
    clearTimeout(timer);
    if (!status) {
      this.child.kill('SIGKILL');
      status = await this.exit;
      status.forced = true;
    }
    return status;
  }
}

// Everything one browser test needs: the namespace, the sandbox, the bridge, and a
// Chromium page in the same namespace with recorders for what the page did.
export class Session {
  // adb: 'missing' (nothing found at start), 'stub' (found, fails if it is ever run) or
  // a fake_adb script (see tests/fakes/programs/fake_adb.cpp). relay: a fake_relay script
  // (see fake_relay.cpp), served over HTTPS inside the namespace. lan: { own, devices }, a
  // veth test LAN whose device addresses listen on the ADB port. env: more settings for the
  // bridge (KESTROVA_ADB, say).
  static async open({ adb = 'missing', relay = null, lan = null, env = {} } = {}) {
    const s = new Session();
    s.ns = new Netns();
    s.box = new Sandbox();
    try {
      const vars = {};
      if (lan) {
        s.ns.addLan(lan.own, lan.devices.map((host) => `${host}/24`));
        await s.listenOn(lan.devices, 5555);
      }
      if (adb === 'stub') {
        // Found at start, so the page enables everything; it fails if anything runs it.
        vars.KESTROVA_ADB_PATH = s.box.script('bin/adb-stub', '#!/bin/sh\necho "not a real adb" >&2\nexit 1\n');
      } else if (adb !== 'missing') {
        s.adbLog = path.join(s.box.root, 'adb.log');
        vars.KESTROVA_ADB_PATH = testProgram('fake_adb');
        vars.KESTROVA_FAKE_ADB_SCRIPT = s.box.file('adb.script', adb);
        vars.KESTROVA_FAKE_ADB_LOG = s.adbLog;
      }
      if (relay !== null) {
        const port = await s.startRelay(relay);
        vars.KESTROVA_RELAY_ORIGIN = `https://localhost:${port}`;
        vars.SSL_CERT_FILE = path.join(s.box.root, 'certs', 'ca.pem');
      }
      s.bridge = new Bridge(s.ns, s.box, { ...vars, ...env });
      await s.bridge.waitReady();
      await s.launchBrowser();
      return s;
    } catch (e) {
      await s.close();
      throw e;
    }
  }

  async launchBrowser() {
    const wrapper = this.box.script('browser', `#!/bin/sh\nexec ${ipProgram} netns exec ${this.ns.name} ${chromiumBinary} "$@"\n`);
    // Playwright gives every launch a fresh, temporary profile of its own.
    this.browser = await chromium.launch({
      executablePath: wrapper,
      headless: true,
      args: chromiumArgs,
      env: { ...process.env, HOME: path.join(this.box.root, 'browser-home') },
      timeout: 60000,
    });
    this.context = await this.browser.newContext({ viewport: { width: 1000, height: 900 } });
    this.violations = [];
    this.consoleMessages = [];
    this.pageErrors = [];
    this.requests = [];
    this.dialogs = [];
    this.confirmAnswer = false;
    await this.context.exposeBinding('__reportViolation', (_source, text) => this.violations.push(text));
    await this.context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__reportViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
      });
    });
    this.page = await this.context.newPage();
    this.page.on('console', (m) => this.consoleMessages.push(`${m.type()}: ${m.text()}`));
    this.page.on('pageerror', (e) => this.pageErrors.push(String(e)));
    this.page.on('request', (r) => this.requests.push({
      method: r.method(), path: new URL(r.url()).pathname, body: r.postData(), headers: r.headers(), at: Date.now(),
    }));
    this.page.on('dialog', async (d) => {
      this.dialogs.push({ type: d.type(), message: d.message() });
      if (d.type() === 'confirm' && this.confirmAnswer) await d.accept();
      else await d.dismiss();
    });
  }

  async goto(suffix = '') {
    await this.page.goto(pageURL + suffix);
  }

  posts(pathname) {
    return this.requests.filter((r) => r.method === 'POST' && (!pathname || r.path === pathname));
  }

  text(id) {
    return this.page.locator(`#${id}`).textContent();
  }

  // The page must have run without a script error or a blocked resource. Chromium reports
  // a policy refusal both as an event and on the console, so both are watched.
  assertCleanPage() {
    assert.deepEqual(this.violations, [], 'Content-Security-Policy violations');
    const refused = this.consoleMessages.filter((m) => /Content Security Policy|Refused to/i.test(m));
    assert.deepEqual(refused, [], 'console reports of blocked content');
    assert.deepEqual(this.pageErrors, [], 'script errors on the page');
  }

  // A returning visitor: this browser remembers the TV that took the last install, so the
  // page opens at choosing the app.
  async rememberTv(host, port = '5555', suffix = '') {
    await this.goto(suffix);
    await this.page.evaluate(([h, p]) => {
      sessionStorage.clear();
      localStorage.setItem('kestrova.lastTarget', JSON.stringify({ host: h, port: p }));
    }, [host, port]);
    await this.goto(suffix);
    await this.page.locator('#stepChoose').waitFor({ state: 'visible' });
  }

  // The WCAG 2.1 A and AA rules of axe-core on the page as it is; returns the violations as
  // "rule: target" lines.
  async axe() {
    await this.page.evaluate(axeSource);
    const found = await this.page.evaluate(async () => {
      const result = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } });
      return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary.split('\n').slice(1).join(' ')})`));
    });
    return found;
  }

  // What a person sees in the window, at both sizes and in both colour schemes; the page is
  // never wider than the window.
  async shootAll(name, ensureVisible = null) {
    fs.mkdirSync(artifactDir, { recursive: true });
    const before = this.page.viewportSize();
    for (const scheme of ['light', 'dark']) {
      await this.page.emulateMedia({ colorScheme: scheme });
      for (const size of SIZES) {
        await this.page.setViewportSize(size);
        const widths = await this.page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        assert.ok(widths[0] <= widths[1], `${name} at ${size.width}px scrolls sideways: ${widths}`);
        if (ensureVisible) await this.page.locator(ensureVisible).scrollIntoViewIfNeeded();
        await this.page.screenshot({ path: path.join(artifactDir, `${name}-${size.width}-${scheme}.png`) });
      }
    }
    await this.page.emulateMedia({ colorScheme: 'light' });
    await this.page.setViewportSize(before);
  }

  async screenshot(name) {
    fs.mkdirSync(artifactDir, { recursive: true });
    const file = path.join(artifactDir, name);
    await this.page.screenshot({ path: file, fullPage: true });
    return file;
  }

  async close() {
    let stopped = null;
    try {
      if (this.browser) await this.browser.close();
    } finally {
      if (this.bridge) {
        stopped = await this.bridge.stop();
        this.bridgeLog = this.bridge.log();
      }
      for (const child of this.helpers || []) {
        if (child.exitCode === null && child.signalCode === null) {
          const gone = new Promise((resolve) => child.once('exit', resolve));
          child.kill('SIGTERM');
          await gone;
        }
      }
      this.ns.remove();
      this.box.remove();
    }
    return stopped;
  }

  // A helper process in the test's namespace, stopped with the session by its pid.
  startHelper(command, args) {
    this.helpers ||= [];
    const child = this.ns.spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.helpers.push(child);
    return child;
  }

  // Resolves with the helper's first line of standard output.
  static firstLine(child, what) {
    return new Promise((resolve, reject) => {
      let out = '';
      let err = '';
      const timer = setTimeout(() => reject(new Error(`${what} did not start: ${err}`)), 15000);
      child.stderr.on('data', (d) => { err += d; });
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) {
          clearTimeout(timer);
          resolve(out.split('\n')[0]);
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`${what} exited with ${code}: ${err}`));
      });
    });
  }

  // "Devices": sockets that accept on the port at each address and close at once.
  async listenOn(hosts, port) {
    const code = `
      const net = require('node:net');
      const [port, ...hosts] = process.argv.slice(1);
      const bind = (host) => new Promise((resolve, reject) => {
        const attempt = (left) => {
          const server = net.createServer((c) => c.destroy());
          server.once('error', (e) => (left > 0 ? setTimeout(() => attempt(left - 1), 20) : reject(e)));
          server.listen(Number(port), host, resolve);
        };
        attempt(100); // a fresh address may need a moment before it can be bound
      });
      Promise.all(hosts.map(bind)).then(() => console.log('listening'),
        (e) => { console.error(String(e)); process.exit(1); });`;
    await Session.firstLine(this.startHelper(process.execPath, ['-e', code, String(port), ...hosts]), 'the devices');
  }

  // The fake relay with a throwaway CA whose certificate names localhost; the bridge
  // trusts that CA through SSL_CERT_FILE.
  async startRelay(script) {
    const dir = path.join(this.box.root, 'certs');
    fs.mkdirSync(dir);
    const f = (name) => path.join(dir, name);
    fs.writeFileSync(f('server.ext'), 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n'
      + 'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
    openssl('req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2',
      '-subj', '/CN=Kestrova Browser Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    openssl('req', ...ec, '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=localhost');
    openssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
      '-CAcreateserial', '-days', '2', '-out', f('server.pem'), '-extfile', f('server.ext'));
    const relay = this.startHelper(testProgram('fake_relay'), ['--cert', f('server.pem'), '--key', f('server.key'),
      '--script', this.box.file('relay.script', script), '--log', path.join(this.box.root, 'relay.log')]);
    return Number(await Session.firstLine(relay, 'the relay'));
  }

  adbCalls() {
    if (!this.adbLog || !fs.existsSync(this.adbLog)) return [];
    return fs.readFileSync(this.adbLog, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  }
}

// One test with its own namespace, bridge and browser. The page must stay free of policy
// violations and script errors, and the bridge must stop in order afterwards.
export function bridgeTest(name, options, body) {
  const { skip, ...sessionOptions } = options;
  test(name, { skip, timeout: 120000 }, async () => {
    const s = await Session.open(sessionOptions);
    let failure = null;
    try {
      await body(s);
      s.assertCleanPage();
    } catch (e) {
      failure = e;
    }
    const stopped = await s.close();
    if (failure) {
      if (s.bridgeLog) failure.message += `\n--- bridge log ---\n${s.bridgeLog}`;
      throw failure;
    }
    assert.deepEqual({ code: stopped.code, forced: Boolean(stopped.forced) }, { code: 0, forced: false },
      `the bridge did not stop in order:\n${s.bridgeLog}`);
  });
}
