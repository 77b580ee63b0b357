// The setup page tried as a new user would: refusals that stay readable, progress of long
// transfers, the TV's prompt, a bridge that was closed or restarted, the keyboard alone, a
// phone-sized window. Screenshots of each state go to test-artifacts/ at 1280x800 and 390x844.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Bridge, Netns, Sandbox, Session, bridgeTest, testProgram, waitFor } from './harness.mjs';

const missing = ['fake_adb', 'fake_relay'].filter((name) => !testProgram(name));
const skip = missing.length ? `the test helper programs ${missing.join(', ')} are not built` : false;

const TARGET = '10.77.0.5';
const NOT_RUNNING = 'The Bridge is not running. Start it again by double-clicking “kestrova-desktop-bridge.exe”. '
  + 'This page reconnects by itself once it is back.';
const RESTARTED = 'The Bridge was restarted after this page was opened, so this page is out of date. '
  + 'Reload the page to go on.';
const FIND_APP = 'Find the app on your Fire TV: hold the Home button, choose Apps, and look at the end of the list.';
const HOST_EMPTY = 'Enter your TV’s address, or choose a TV found above.';
const HOST_SHAPE = 'Enter the address as four numbers with dots, such as 192.168.1.23.';
const HOST_NOT_HOME = 'This address is not on a home network. Use the address the TV shows under '
  + 'Settings › My Fire TV › About › Network (it usually starts with 192.168 or 10.).';
const PORT_TEXT = 'Enter a port number from 1 to 65535. Fire TVs use 5555.';
const CODE_TEXT = 'Enter the six digits the Kestrova website shows.';

// Screenshots of the page as a person sees it, at both sizes, light and dark; at each the
// page must not be wider than the window.
async function shoot(s, name) {
  await s.shootAll(name);
}

async function isDisabled(s, id) {
  return s.page.locator(`#${id}`).isDisabled();
}

async function focused(s) {
  return s.page.evaluate(() => document.activeElement.id);
}

async function inView(s, selector) {
  return s.page.locator(selector).evaluate((node) => {
    const box = node.getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
  });
}

function luminance(rgb) {
  const [r, g, b] = rgb.match(/\d+/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

bridgeTest('a refusal stays at its field, in sentence case, and nothing scrolls sideways', { adb: 'stub' }, async (s) => {
  await s.rememberTv(TARGET);
  // The address is checked with the bridge before a byte of the file leaves the browser;
  // what it refuses is said at the field it is about, and the field says so too.
  await s.page.setInputFiles('#apk', { name: 'game.apk', mimeType: 'application/vnd.android.package-archive',
    buffer: Buffer.from('PK\x03\x04') });
  const refused = [
    { host: '', port: '', field: 'host', message: HOST_EMPTY },
    { host: '192.168.001.5', port: '', field: 'host', message: HOST_SHAPE },
    { host: '8.8.8.8', port: '5555', field: 'host', message: HOST_NOT_HOME },
    { host: ' 10.0.0.7 ', port: '0', field: 'port', message: PORT_TEXT },
    { host: '100.64.0.1', port: '65536', field: 'port', message: PORT_TEXT },
  ];
  for (const c of refused) {
    await s.page.evaluate(() => document.getElementById('changeTv').click());
    await s.page.fill('#host', c.host);
    await s.page.evaluate((port) => { document.getElementById('port').value = port; }, c.port);
    await s.page.evaluate(() => { document.getElementById('findNext').click(); });
    await waitFor(async () => (await s.text(`${c.field}Error`)) === c.message, JSON.stringify(c));
    const input = s.page.locator(`#${c.field}`);
    assert.equal(await input.getAttribute('aria-invalid'), 'true');
    assert.match(await input.getAttribute('aria-describedby'), new RegExp(`\\b${c.field}Error\\b`));
    assert.equal(await focused(s), c.field, 'focus goes to the field to fix');
    assert.match(c.message, /^[A-Z]/, 'sentence case');
    // The same refusal when the install is asked for directly (another tab changed the address).
    await s.page.evaluate(() => document.getElementById('upload').click());
    await waitFor(async () => (await s.text(`${c.field}Error`)) === c.message, `install: ${JSON.stringify(c)}`);
    assert.deepEqual(s.posts('/api/install/upload'), [], `no upload for ${JSON.stringify(c)}`);
    await s.page.evaluate(() => { document.getElementById('port').value = '5555'; });
  }
  await s.shootAll('refusal-at-field', '#portError');

  // The bridge's own refusal of a code: at the code's field, and still there 3 s later,
  // after several status polls.
  await s.page.fill('#host', TARGET);
  await s.page.getByRole('button', { name: 'Next: choose the app' }).click();
  await s.page.getByRole('button', { name: 'Kestrova code' }).click();
  await s.page.fill('#code', '12345');
  await s.page.getByRole('button', { name: 'Download and install' }).click();
  await waitFor(async () => (await s.text('codeError')) === CODE_TEXT, 'the refusal');
  const polls = s.requests.filter((r) => r.path === '/api/status').length;
  await s.page.waitForTimeout(3000);
  assert.ok(s.requests.filter((r) => r.path === '/api/status').length >= polls + 3, 'the page kept polling');
  assert.equal(await s.text('codeError'), CODE_TEXT, 'still there at 3 s');
  assert.equal(await s.page.locator('#code').getAttribute('aria-invalid'), 'true');
  assert.equal(await s.page.locator('#status').isVisible(), false, 'no card for a refused request');
  await s.shootAll('refusal-after-3s');

  // Readable for everyone: a polite live line, 15 px inputs, input borders of at least 3:1
  // against their card, in both schemes.
  const live = s.page.getByTestId('status-live');
  assert.equal(await live.getAttribute('role'), 'status');
  assert.equal(await live.getAttribute('aria-live'), 'polite');
  for (const scheme of ['light', 'dark']) {
    await s.page.emulateMedia({ colorScheme: scheme });
    for (const id of ['host', 'port', 'code', 'command']) {
      const look = await s.page.locator(`#${id}`).evaluate((input) => {
        const cardOf = input.closest('.card');
        return { size: getComputedStyle(input).fontSize, border: getComputedStyle(input).borderTopColor,
          card: getComputedStyle(cardOf).backgroundColor };
      });
      assert.equal(look.size, '15px', id);
      assert.ok(contrast(look.border, look.card) >= 3, `${id} border contrast ${contrast(look.border, look.card)} (${scheme})`);
    }
  }
  await s.page.emulateMedia({ colorScheme: 'light' });

  // Long unbroken words wherever the bridge's or the user's text is shown.
  await s.page.evaluate(() => {
    const long = 'x'.repeat(1500);
    for (const id of ['message', 'scanMessage', 'commandResult', 'uploadMessage', 'relayMessage', 'statusDetailsText',
      'codeError', 'apkKept']) {
      document.getElementById(id).textContent = long;
      document.getElementById(id).hidden = false;
    }
    document.getElementById('commandOutput').textContent = long;
    document.getElementById('commandOutput').hidden = false;
    document.getElementById('status').hidden = false;
    document.getElementById('statusDetails').hidden = false;
    document.getElementById('statusDetails').open = true;
    document.getElementById('advanced').open = true;
  });
  await shoot(s, 'long-messages');
});

bridgeTest('a large upload shows its progress, can be cancelled, and leaves nothing behind', { adb: 'stub' },
  async (s) => {
    // 200 MB on disk; the browser reads it from there as it would a user's file.
    const file = path.join(s.box.root, 'big.apk');
    fs.writeFileSync(file, Buffer.from('PK\x03\x04'));
    fs.truncateSync(file, 200 * 1024 * 1024);
    await s.rememberTv(TARGET);
    // Loopback is faster than any real upload: held to 40 MB/s, the file takes seconds.
    const cdp = await s.context.newCDPSession(s.page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 40 * 1024 * 1024 });

    await s.page.setInputFiles('#apk', file);
    await s.page.getByRole('button', { name: 'Install on TV' }).click();
    await waitFor(async () => /^Sent to the Bridge: [\d.]+ MB of 200 MB \(([1-9]\d?)%\)$/.test(await s.text('uploadProgressText')),
      'the upload to show its progress', 20000);
    assert.deepEqual([await s.text('state'), await s.text('message')],
      ['Uploading', 'Sending the app to the Bridge on this computer…']);
    for (const id of ['upload', 'relay', 'runCommand', 'corvantile', 'scanDevices']) {
      assert.equal(await isDisabled(s, id), true, `${id} is off while the upload runs`);
    }
    assert.equal(await focused(s), 'statusHeading', 'focus went from the install button to what happens now');
    assert.equal(await s.page.getByTestId('upload-progress').isVisible(), true);
    assert.equal(await inView(s, '#uploadProgress'), true, 'the bar is in view');
    assert.match(await s.page.title(), /^\d+% · Sending the app · Kestrova Desktop Bridge$/);
    const value = await s.page.locator('#uploadBar').evaluate((bar) => bar.value);
    assert.ok(value > 0 && value < 100, `bar at ${value}`);
    await shoot(s, 'upload-in-progress');

    await s.page.keyboard.press('Tab');
    assert.equal(await focused(s), 'cancelUpload', 'the way out is the next stop');
    await s.page.keyboard.press('Enter');
    await waitFor(async () => (await s.text('uploadMessage')) === 'Upload cancelled. Nothing was kept on this computer.',
      'the cancellation');
    assert.equal(await s.page.locator('#uploadProgress').isVisible(), false);
    assert.equal(await focused(s), 'upload');
    assert.equal(await s.page.title(), 'Kestrova Desktop Bridge');
    // The bridge saw the body end early: the slot is free and the workspace gone.
    await waitFor(async () => (await s.page.evaluate(async () => (await fetch('/api/status')).json())).kind === 'cut_off',
      'the bridge to notice', 20000);
    await waitFor(() => s.box.workspaces().length === 0, 'the workspace to go');
    assert.equal(await isDisabled(s, 'upload'), false);
  });

bridgeTest('a relay install shows its download, the TV’s prompt with its time left, and where to find the app', {
  skip,
  adb: `match start-server
match connect
out "connected to ${TARGET}:5556\\n"
match -s * get-state
call 4+
out "device\\n"
match -s * get-state
err "error: device unauthorized.\\n"
exit 1
match -s * install -r
out "Success\\n"
`,
  // Three chunks, each after a pause, so the download is seen part way.
  relay: `apk 123456 45000000 Demo
delay 1200
`,
}, async (s) => {
  await s.rememberTv(TARGET, '5556', '?code=123456');
  await s.page.getByRole('button', { name: 'Download and install' }).click();

  await waitFor(async () => /^Downloaded from Kestrova: \d+ MB of 43 MB \(([1-9]\d?)%\)$/.test(await s.text('progressText')),
    'the download part way', 30000);
  assert.equal(await s.text('state'), 'Downloading');
  assert.equal(await inView(s, '#progress'), true, 'the bar is in view when it appears');
  assert.match(await s.page.title(), /^\d+% · Downloading · Kestrova Desktop Bridge$/);
  // Download first, then install: one bar, its caption under it as ever.
  assert.equal(await s.page.getByTestId('status-progress-tv').isVisible(), false);
  assert.equal(await s.page.locator('#progressBar').getAttribute('aria-label'), 'Transfer');
  assert.ok(await s.page.evaluate(() => document.getElementById('progressText').getBoundingClientRect().top
    >= document.getElementById('progressBar').getBoundingClientRect().bottom), 'the caption is under the bar');
  assert.equal(await isDisabled(s, 'relay'), true);
  await shoot(s, 'relay-download-progress');

  await waitFor(async () => (await s.text('state')) === 'Waiting for you on the TV', 'the prompt', 30000);
  assert.equal(await s.page.getByTestId('status-countdown').isVisible(), true);
  const left = await s.text('countdown');
  const seconds = Number(/^About (\d+) seconds left to answer on the TV\.$/.exec(left)?.[1]);
  assert.ok(seconds > 0 && seconds <= 30, left);
  await shoot(s, 'approval-countdown');

  await waitFor(async () => (await s.text('state')) === 'Installed', 'the install', 30000);
  assert.equal(await s.text('nextStep'), FIND_APP);
  assert.equal(await s.page.locator('#countdown').isVisible(), false);
  assert.equal(await s.page.locator('#progress').isVisible(), false);
  await shoot(s, 'installed');

  // The TV that worked is filled in next time; a link's code still comes from the link.
  await s.goto('?code=654321');
  assert.deepEqual([await s.page.inputValue('#host'), await s.page.inputValue('#port'), await s.page.inputValue('#code')],
    [TARGET, '5556', '654321']);
});

// The relay answers the first ask for the app "busy, try in 3 seconds": the bridge waits and
// asks again, and meanwhile the page says why nothing moves, then the install goes on.
bridgeTest('a download the relay makes wait says so while the bridge asks again', {
  skip,
  adb: `match start-server
match connect
out "connected to ${TARGET}:5556\\n"
match -s * get-state
out "device\\n"
match -s * install -r
out "Success\\n"
`,
  relay: `on /download/123456/chunk/0
status 503 Service Unavailable
header Retry-After: 3
times 1
apk 123456 3000000 Demo
`,
}, async (s) => {
  await s.rememberTv(TARGET, '5556', '?code=123456');
  await s.page.getByRole('button', { name: 'Download and install' }).click();
  await waitFor(async () => s.page.getByTestId('status-note').isVisible(), 'the note on the retry', 20000);
  assert.equal(await s.text('liveNote'), 'The connection to the Kestrova website is unsteady, so the Bridge is fetching the app again…');
  assert.equal(await s.text('state'), 'Downloading');
  assert.doesNotMatch(await s.text('message'), /chunk/);
  await shoot(s, 'relay-retrying');
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the install', 30000);
  assert.equal(await s.page.getByTestId('status-note').isVisible(), false);
});

bridgeTest('a closed bridge says how to start it, the page comes back by itself, and a restart offers a reload',
  { adb: 'stub' }, async (s) => {
    await s.rememberTv(TARGET);
    await s.page.getByRole('button', { name: 'Kestrova code' }).click();
    await s.page.fill('#code', '123456');
    await s.bridge.stop();

    await waitFor(async () => (await s.text('bridgeAlertText')) === NOT_RUNNING, 'the closed-bridge notice');
    assert.equal(await s.page.locator('#reloadPage').isVisible(), false);
    // Nothing was running: no card claims an install did not finish.
    assert.equal(await s.page.locator('#status').isVisible(), false);
    // It keeps asking, at a slower pace.
    const since = Date.now();
    await s.page.waitForTimeout(3500);
    const asked = s.requests.filter((r) => r.path === '/api/status' && r.at >= since).length;
    assert.ok(asked >= 1 && asked <= 2, `${asked} polls in 3.5 s`);
    await shoot(s, 'bridge-closed');

    // A new run of the bridge has a new token: the page notices and offers a reload.
    s.bridge = new Bridge(s.ns, s.box, { KESTROVA_ADB_PATH: path.join(s.box.root, 'bin', 'adb-stub') });
    await s.bridge.waitReady();
    await waitFor(async () => (await s.text('bridgeAlertText')) === RESTARTED, 'the restart notice', 15000);
    assert.equal(await s.page.locator('#reloadPage').isVisible(), true);

    // A request with the old token: the bridge's plain-text refusal reads as what it means.
    await s.page.getByRole('button', { name: 'Download and install' }).click();
    const RELOAD = 'The Bridge was restarted. Reload the page, then try again.';
    await waitFor(async () => (await s.text('relayMessage')) === RELOAD, 'the stale-token refusal');
    await s.page.waitForTimeout(3000);
    assert.equal(await s.text('relayMessage'), RELOAD, 'still there at 3 s');
    await shoot(s, 'after-restart');

    await s.page.getByRole('button', { name: 'Reload the page' }).click();
    await s.page.waitForLoadState('load');
    assert.equal(await s.page.locator('#bridgeAlert').isVisible(), false);
    assert.equal(await s.page.inputValue('#code'), '');
    // The chosen TV survives the reload.
    assert.equal(await s.page.inputValue('#host'), TARGET);
  });

bridgeTest('the keyboard alone scans, picks the TV and installs', {
  skip,
  adb: `match start-server
match connect
out "connected to 10.77.5.10:5555\\n"
match -s * get-state
out "device\\n"
match -s * install -r
out "Success\\n"
`,
  lan: { own: '10.77.5.1/24', devices: ['10.77.5.2', '10.77.5.10'] },
}, async (s) => {
  await s.goto();
  const tabTo = async (id) => {
    for (let i = 0; i < 40 && (await focused(s)) !== id; i++) await s.page.keyboard.press('Tab');
    assert.equal(await focused(s), id, `Tab reaches ${id}`);
  };
  await tabTo('tvReady');
  await s.page.keyboard.press('Enter');
  await waitFor(async () => (await s.page.locator('#scanResults button').count()) === 2, 'the scan rows', 20000);
  assert.equal(await s.text('scanMessage'), 'Found 2 devices. Choose your TV.');

  // Each row says which address it takes, in the bridge's order, and none is chosen for
  // the person when there are two.
  assert.deepEqual(await s.page.locator('#scanResults .found-name').allTextContents(), ['10.77.5.10', '10.77.5.2']);
  assert.deepEqual(await s.page.locator('#scanResults .found').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-pressed'))),
    ['false', 'false']);
  for (let i = 0; i < 10 && !(await s.page.evaluate(() => document.activeElement.classList.contains('found'))); i++) {
    await s.page.keyboard.press('Tab');
  }
  assert.equal(await s.page.evaluate(() => document.activeElement.dataset.host), '10.77.5.10', 'Tab reaches the first row');
  await s.page.keyboard.press('Enter');
  assert.equal(await s.page.inputValue('#host'), '10.77.5.10');
  assert.equal(await s.page.locator('#scanResults .found').first().getAttribute('aria-pressed'), 'true');

  await tabTo('findNext');
  await s.page.keyboard.press('Enter');
  await tabTo('apk');
  const chooser = s.page.waitForEvent('filechooser');
  await s.page.keyboard.press('Space');
  await (await chooser).setFiles({ name: 'game.apk', mimeType: 'application/vnd.android.package-archive',
    buffer: Buffer.concat([Buffer.from('PK\x03\x04'), Buffer.alloc(2048, 1)]) });
  await tabTo('upload');
  await s.page.keyboard.press('Enter');
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the install', 30000);
  assert.equal(await s.text('nextStep'), FIND_APP);
  assert.equal(await focused(s), 'statusHeading');
  assert.deepEqual(s.adbCalls().find((call) => call.includes('install')).slice(0, 4),
    ['-s', '10.77.5.10:5555', 'install', '-r']);
});

bridgeTest('with the built-in ADB engine nothing needs setting up; Platform Tools stay an option',
  { adb: 'missing' }, async (s) => {
    const cases = [
      { engine: 'built-in', text: 'The Bridge connects to your Fire TV by itself: no extra software is needed.', link: true },
      { engine: 'platform-tools', text: 'The Bridge uses Android Platform Tools (adb) found on this computer.', link: false },
    ];
    for (const c of cases) {
      await s.page.unroute('**/health');
      await s.page.route('**/health', (route) => route.fulfill({ status: 200, contentType: 'application/json',
        body: JSON.stringify({ adbAvailable: true, adbEngine: c.engine, ok: true }) }));
      await s.goto(`?engine=${c.engine}`);
      // The engine is for those who ask: under Advanced, not the first thing on the page.
      await s.page.keyboard.press('Tab');
      assert.notEqual(await focused(s), 'platformToolsLink', 'the first Tab stop is not a link for developers');
      await s.page.locator('#advanced > summary').click();
      await waitFor(async () => (await s.page.locator('#engineNote').isVisible()), 'the engine line');
      assert.equal(await s.text('engineText'), c.text);
      assert.equal(await s.page.getByTestId('adb-setup-required').isVisible(), false);
      for (const id of ['upload', 'relay', 'runCommand', 'corvantile']) assert.equal(await isDisabled(s, id), false, id);
      const link = s.page.locator('#platformToolsLink');
      assert.equal(await link.isVisible(), c.link);
      if (c.link) assert.equal(await link.getAttribute('target'), '_blank');
      await shoot(s, `engine-${c.engine}`);
    }
  });

// A second double-click while a copy runs: the running copy's page opens, and the second
// copy still says why it cannot serve and exits with status 1. Something else on the port
// is not taken for the bridge.
test('a second start opens the running bridge’s page, and only the bridge’s', { timeout: 120000 }, async () => {
  const ns = new Netns();
  const box = new Sandbox();
  const stop = [];
  try {
    const opened = path.join(box.root, 'opened');
    // The browser stand-in notes its session: the opener runs outside the session of the
    // bridge (which shares this test's), so a Ctrl+C in the bridge's terminal never reaches
    // the browser.
    const stat = path.join(box.root, 'opener-stat');
    box.script('bin/xdg-open', `#!/bin/sh\nread -r stat < /proc/$$/stat\necho "$stat" > "${stat}"\necho "$1" > "${opened}"\n`);
    const sessionOf = (line) => line.split(/ \(.*\) /)[1].split(' ')[3];
    const ownSession = () =>
      sessionOf(fs.readFileSync(stat, 'utf8')) !== sessionOf(fs.readFileSync('/proc/self/stat', 'utf8'));
    const holder = ns.spawn(process.execPath, ['-e', `
      require('node:http').createServer((q, r) => r.end('{"ok":true}')).listen(8765, '127.0.0.1', () => console.log('up'));`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
    stop.push(holder);
    await Session.firstLine(holder, 'the port holder');
    const stranger = new Bridge(ns, box);
    assert.equal((await stranger.exit).code, 1);
    assert.match(stranger.log(), / cannot listen on 127\.0\.0\.1:8765: /);
    assert.equal(fs.existsSync(opened), false, 'nothing opened for a stranger on the port');
    holder.kill('SIGTERM');
    await new Promise((resolve) => (holder.exitCode !== null || holder.signalCode !== null ? resolve() : holder.once('exit', resolve)));

    const first = new Bridge(ns, box);
    stop.push(first);
    await first.waitReady();
    await waitFor(() => fs.existsSync(opened), 'the first start to open the page');
    fs.rmSync(opened);
    const second = new Bridge(ns, box);
    assert.equal((await second.exit).code, 1);
    await waitFor(() => fs.existsSync(opened), 'the second start to open the page');
    assert.equal(fs.readFileSync(opened, 'utf8').trim(), 'http://127.0.0.1:8765');
    assert.ok(ownSession(), fs.readFileSync(stat, 'utf8'));
    assert.equal(second.log().split(' cannot listen on 127.0.0.1:8765: ').length, 3, 'both refused starts say why');
    const status = await first.stop();
    assert.equal(status.code, 0);
  } finally {
    for (const p of stop) {
      if (p instanceof Bridge) await p.stop();
      else if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM');
    }
    ns.remove();
    box.remove();
  }
});
