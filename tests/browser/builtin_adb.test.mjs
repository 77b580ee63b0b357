// The page on a PC with no adb at all: the bridge serves through its built-in ADB
// connection, and an upload goes through the emulated Fire TV's approval prompt to an installed app;
// a relay install downloads and sends to the TV at once, and the card shows both.
// The TV (tests/fakes/adb_emulator.py) listens on a private address held by the
// namespace's loopback link, so nothing leaves the test's namespace.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { SIZES, bridgeTest, buildDir, waitFor } from './harness.mjs';
import { startTv, testApk, TV } from './tv.mjs';

bridgeTest('with no adb anywhere the page installs through the built-in ADB connection', {}, async (s) => {
  const tv = await startTv(s);
  assert.doesNotMatch(s.bridge.log(), /SETUP REQUIRED/);
  assert.match(s.bridge.log(), /The bridge uses its built-in ADB connection\./);
  await s.goto();
  assert.deepEqual(await s.page.evaluate(async () => (await fetch('/health')).json()),
    { adbAvailable: true, adbEngine: 'built-in', ok: true });
  assert.equal(await s.page.locator('#adbSetup').isHidden(), true, 'no setup card');
  await s.rememberTv(TV, '');
  assert.equal(await s.page.getByRole('button', { name: 'Install on TV' }).isDisabled(), false);

  const apk = Buffer.concat([Buffer.from('PK\x03\x04'), Buffer.alloc(600 * 1024, 0x5a)]);
  await s.page.setInputFiles('#apk', { name: 'game.apk', mimeType: 'application/vnd.android.package-archive', buffer: apk });
  await s.page.getByRole('button', { name: 'Install on TV' }).click();

  // The prompt is on the TV and stays there: the card asks the user to approve it, and
  // draws what to tick.
  await waitFor(() => tv.events('prompt shown').length === 1, 'the TV to show its prompt', 20000);
  await waitFor(async () => (await s.text('state')) === 'Waiting for you on the TV', 'the card to ask for approval', 20000);
  assert.equal(await s.page.locator('#approval').isVisible(), true);
  assert.match(await s.page.locator('#approval').textContent(), /tick Always allow from this computer\.\s*Choose Allow/);
  assert.deepEqual(tv.events('install received'), []);

  tv.child.kill('SIGUSR1');
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the install to end', 60000);
  // By now the page knows the TV by what it said about itself.
  assert.equal(await s.text('message'), `The app was installed on Fire TV Stick 4K (${TV}).`);
  await s.shootAll('builtin-adb-install-success');

  const received = tv.events('install received');
  assert.equal(received.length, 1);
  assert.equal(received[0].size, apk.length);
  assert.equal(received[0].sha256, createHash('sha256').update(apk).digest('hex'));
  await waitFor(() => s.box.workspaces().length === 0, 'the workspace to be removed');
});

// The TV app's first entry (its manifest), which a generated relay APK starts with (the
// relay's `head`), so that the bridge knows the app from the first bytes as it does a real one.
const APP_HEAD = testApk('tv.head.bin');

// The APK the fake relay generates for an entry: "PK" 3 4, then byte i is i % 251, with
// the head over its start.
function relayApk(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = i % 251;
  Buffer.from('PK\x03\x04').copy(bytes);
  APP_HEAD.copy(bytes);
  return bytes;
}

const FIGURES = /^(Downloaded from Kestrova|Sent to the TV): ([\d.]+) MB of (\d+) MB \((\d+)%\)$/;

// The status card as a person sees it: state, message, and each bar that shows with its
// caption, accessible name and value.
async function card(s) {
  const seen = await s.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const bar = (bar, caption) => (!$(bar).checkVisibility() ? null : {
      name: $(bar).getAttribute('aria-label'), value: $(bar).value, text: $(caption).textContent,
      live: $(bar).closest('[aria-live]').getAttribute('aria-live'),
      // Two bars: each caption sits right above its own bar, so neither reads as the other's.
      above: $(caption).getBoundingClientRect().bottom <= $(bar).getBoundingClientRect().top,
    });
    return { state: $('state').textContent, message: $('message').textContent,
      download: bar('progressBar', 'progressText'), tv: bar('sendBar', 'sendText') };
  });
  for (const [key, name] of [['download', 'Downloaded from Kestrova'], ['tv', 'Sent to the TV']]) {
    const b = seen[key];
    if (!b) continue;
    const m = FIGURES.exec(b.text);
    assert.ok(m && m[1] === name, `${key} caption: ${b.text}`);
    assert.deepEqual([b.name, b.value, b.live, b.above], [name, Number(m[4]), 'off', true],
      `${key} bar: ${JSON.stringify(b)}`);
    b.percent = Number(m[4]);
  }
  return seen;
}

// Screenshots at both sizes; the page must never be wider than the window.
async function shoot(s, name) {
  await s.shootAll(name);
}

// The element's whole box is inside the window.
async function inView(s, selector) {
  return s.page.locator(selector).evaluate((node) => {
    const box = node.getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
  });
}

const PIPELINED_SIZE = 24 * 1024 * 1024;

bridgeTest('a relay install that downloads and sends to the TV at once shows both figures moving, then the success', {
  // Paced, so the download lasts through the TV's prompt and well into the install.
  relay: `apk 123456 ${PIPELINED_SIZE} Demo
head ${path.join(buildDir, 'test-apks', 'tv.head.bin')}
slow 60 131072
`,
}, async (s) => {
  const tv = await startTv(s);
  // At phone size, where room is scarcest: both bars must still be in view when they appear.
  await s.page.setViewportSize(SIZES[1]);
  await s.rememberTv(TV, '', '?code=123456');
  await s.page.getByRole('button', { name: 'Download and install' }).click();

  // From the first figure to the end, every look at a running install shows both bars.
  const running = new Set(['Downloading', 'Connecting', 'Waiting for you on the TV', 'Connected', 'Checking the app',
    'Installing']);
  let started = false;
  const look = async () => {
    const c = await card(s);
    started ||= Boolean(c.download);
    if (started && running.has(c.state)) assert.ok(c.download && c.tv, `both bars while ${c.state}: ${JSON.stringify(c)}`);
    return c;
  };

  // Waiting for the prompt's answer, the download goes on and nothing has reached the TV.
  const asking = await waitFor(async () => {
    const c = await look();
    return c.state === 'Waiting for you on the TV' && c.download?.percent > 0 && c.download.percent < 100 && c;
  }, 'the prompt with the download under way', 30000);
  assert.equal(asking.tv.text, 'Sent to the TV: 0.0 MB of 24 MB (0%)');
  assert.equal(await inView(s, '#progress'), true, 'both bars in view at 390x844');
  await waitFor(async () => {
    const c = await look();
    assert.equal(c.state, 'Waiting for you on the TV');
    return c.download.percent > asking.download.percent;
  }, 'the download to move while the prompt waits', 20000);
  assert.equal(await s.page.getByTestId('status-countdown').isVisible(), true);
  await shoot(s, 'pipelined-approval');
  assert.deepEqual(tv.events('install received'), []);

  tv.child.kill('SIGUSR1');
  const sending = await waitFor(async () => {
    const c = await look();
    return c.state === 'Installing' && c.tv.percent > 0 && c.download.percent < 100 && c;
  }, 'the TV to get bytes while the download goes on', 30000);
  await waitFor(async () => {
    const c = await look();
    return c.tv.percent > sending.tv.percent && c.download.percent > sending.download.percent;
  }, 'both figures to move', 20000);
  await shoot(s, 'pipelined-installing');

  await waitFor(async () => (await look()).state === 'Installed', 'the install to end', 60000);
  assert.match(await s.text('message'), / was installed on Fire TV Stick 4K \(10\.77\.6\.2\)\.$/);
  assert.equal(await inView(s, '#statusHeading'), true, 'the success in view at 390x844');
  assert.equal(await s.page.locator('#progress').isVisible(), false);
  await shoot(s, 'pipelined-installed');

  const received = tv.events('install received');
  assert.equal(received.length, 1);
  assert.equal(received[0].size, PIPELINED_SIZE);
  assert.equal(received[0].sha256, createHash('sha256').update(relayApk(PIPELINED_SIZE)).digest('hex'));
  await waitFor(() => s.box.workspaces().length === 0, 'the workspace to be removed');
});
