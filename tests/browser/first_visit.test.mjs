// A person with a Fire TV fresh out of the box, and no patience: the whole way from preparing
// the TV to the app opened on it, with the keyboard alone, through the built-in ADB client and
// the emulated Fire TV. Every step is checked with axe-core's WCAG 2.1 AA rules and shot at
// 1280x800 and 390x844, light and dark, into test-artifacts/. Then what goes wrong: the
// prompt left unanswered, the bridge stopped mid-install, and failures read in plain words.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Bridge, SIZES, bridgeTest, repoRoot, waitFor } from './harness.mjs';
import { startTv, testApk, TV } from './tv.mjs';

async function focused(s) {
  return s.page.evaluate(() => (document.activeElement === document.body ? 'BODY' : document.activeElement.id || document.activeElement.tagName));
}

async function tabTo(s, id) {
  for (let i = 0; i < 60 && (await focused(s)) !== id; i++) await s.page.keyboard.press('Tab');
  assert.equal(await focused(s), id, `Tab reaches ${id}`);
}

async function notOnBody(s, where) {
  assert.notEqual(await focused(s), 'BODY', `focus fell to <body> ${where}`);
}

// The element's whole box is inside the window.
async function inView(s, selector) {
  return s.page.locator(selector).evaluate((node) => {
    const box = node.getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
  });
}

async function noAxeViolations(s, where) {
  for (const scheme of ['light', 'dark']) {
    await s.page.emulateMedia({ colorScheme: scheme });
    assert.deepEqual(await s.axe(), [], `axe-core at ${where} (${scheme})`);
  }
  await s.page.emulateMedia({ colorScheme: 'light' });
}

const currentStep = (s) => s.page.locator('#steps [aria-current="step"]').getAttribute('data-step');
const RAW = /INSTALL_FAILED_|INSTALL_PARSE_FAILED_|Failure \[|Get "/;

// What a person reads first: the heading, the sentence and the next step of the status.
async function mainWords(s) {
  return s.page.evaluate(() => ['statusHeading', 'state', 'message', 'nextStep']
    .map((id) => document.getElementById(id)).filter((n) => n.checkVisibility()).map((n) => n.textContent).join(' | '));
}

bridgeTest('a first visit leads from preparing the TV to the app opened on it, by keyboard alone', {
  lan: { own: '10.77.6.1/24', devices: [] },
}, async (s) => {
  const tv = await startTv(s, ['--prompt', 'signal'], { lan: true });
  await s.goto();

  // A first visit starts with preparing the TV: three drawings, and one way on.
  assert.equal(await s.page.locator('#stepPrepare').isVisible(), true);
  assert.equal(await currentStep(s), 'prepare');
  assert.equal(await s.page.locator('#stepPrepare svg[role="img"]').count(), 3);
  assert.equal(await s.page.locator('#status').isVisible(), false, 'no status card before anything ran');
  await noAxeViolations(s, 'prepare');
  await s.shootAll('journey-1-prepare');

  // The first Tab stop is the step's own action, not a link for developers.
  await s.page.keyboard.press('Tab');
  assert.equal(await focused(s), 'tvReady');
  await s.page.keyboard.press('Enter');
  assert.equal(await focused(s), 'findHeading');
  assert.equal(await currentStep(s), 'find');

  // The page looks by itself; the one TV it finds is chosen.
  await waitFor(async () => (await s.page.locator('#scanResults .found').count()) === 1, 'the TV in the scan', 30000);
  await waitFor(async () => (await s.page.locator('#scanResults .found').getAttribute('aria-pressed')) === 'true', 'the TV chosen');
  assert.equal(await s.page.inputValue('#host'), TV);
  assert.equal(await s.text('scanMessage'), 'Found your TV. It is chosen below.');
  assert.equal(s.posts('/api/adb/scan').length, 1);
  await notOnBody(s, 'after the scan');
  await noAxeViolations(s, 'find');
  await s.shootAll('journey-2-find');

  await tabTo(s, 'findNext');
  await s.page.keyboard.press('Enter');
  await waitFor(async () => (await focused(s)) === 'chooseHeading', 'the choose step');
  assert.equal(await currentStep(s), 'choose');
  assert.equal(await s.text('chosenTv'), `the TV at ${TV}`);
  await noAxeViolations(s, 'choose');
  await s.shootAll('journey-3-choose');

  await tabTo(s, 'apk');
  const chooser = s.page.waitForEvent('filechooser');
  await s.page.keyboard.press('Space');
  const picked = await chooser;
  assert.deepEqual(await picked.element().getAttribute('accept'), '.apk,.apks,.xapk,.apkm,application/vnd.android.package-archive');
  await picked.setFiles({ name: 'tv.apk', mimeType: 'application/vnd.android.package-archive', buffer: testApk('tv.apk') });
  await tabTo(s, 'upload');
  await s.page.keyboard.press('Enter');

  // The TV asks; the page shows the drawn prompt, what to tick, and the time left, in view.
  await waitFor(async () => s.page.locator('#approval').isVisible(), 'the approval help', 30000);
  assert.equal(await inView(s, '#approval'), true, 'the approval help is in view when it appears');
  assert.equal(await currentStep(s), 'approve');
  assert.match(await s.text('countdown'), /^About (30|29|28|27) seconds left to answer on the TV\.$/);
  assert.equal(await s.page.title(), 'Approve on your TV · Kestrova Desktop Bridge');
  assert.equal(await s.text('appName'), 'Kestrova Cinema', 'the app is known before the TV answers');
  await notOnBody(s, 'while the TV asks');
  await noAxeViolations(s, 'approve');
  await s.shootAll('journey-4-approve', '#approval');

  tv.child.kill('SIGUSR1');
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the install', 30000);
  assert.equal(await s.text('statusHeading'), 'Done: Kestrova Cinema is on your TV');
  assert.equal(await currentStep(s), 'done');
  assert.equal(await focused(s), 'statusHeading', 'focus goes to what happened');
  assert.equal(await inView(s, '#statusHeading'), true);
  assert.equal(await inView(s, '#statusActions'), true, 'Open on TV is in view');
  assert.equal(await s.page.title(), 'Installed · Kestrova Desktop Bridge');
  await noAxeViolations(s, 'done');
  await s.shootAll('journey-5-done');

  await tabTo(s, 'openOnTv');
  await s.page.keyboard.press('Enter');
  await waitFor(async () => (await s.text('openResult')) === 'Opened Kestrova Cinema on the TV.', 'the app to open', 20000);
  assert.equal(tv.events('app launched').length, 1);
  await notOnBody(s, 'after Open on TV');

  // Next time: straight to choosing the app for the TV that worked; the earlier outcome
  // reads as last time, never as this visit's green card.
  const next = await s.browser.newContext({ viewport: SIZES[0], storageState: await s.context.storageState() });
  const page = await next.newPage();
  await page.goto('http://127.0.0.1:8765/');
  await page.locator('#stepChoose').waitFor({ state: 'visible' });
  await page.locator('#lastTime').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#lastTime').textContent(), 'Last time: Kestrova Cinema 1.2.3 was opened on the TV.');
  assert.equal(await page.locator('#chosenTv').textContent(), `Fire TV Stick 4K (${TV})`);
  assert.equal(await page.locator('#status').isVisible(), false);
  const old = s.page;
  s.page = page;
  await s.shootAll('journey-6-next-visit');
  s.page = old;
  await next.close();
});

bridgeTest('an unanswered prompt is tried again without picking the file again, at phone size', {}, async (s) => {
  const tv = await startTv(s, ['--prompt', 'signal']);
  await s.page.setViewportSize(SIZES[1]);
  await s.rememberTv(TV);
  await s.page.setInputFiles('#apk', { name: 'tv.apk', mimeType: 'application/vnd.android.package-archive', buffer: testApk('tv.apk') });
  await s.page.getByRole('button', { name: 'Install on TV' }).click();
  await waitFor(async () => s.page.locator('#approval').isVisible(), 'the approval help', 30000);
  assert.equal(await inView(s, '#approval'), true, 'the approval help is in view at phone size');

  // Nobody answers: after the bridge's 30 seconds the page says so in its own words.
  await waitFor(async () => (await s.text('statusHeading')) === 'The app was not installed', 'the timeout', 60000);
  assert.equal(await s.text('message'), 'The question on the TV was not answered in time.');
  assert.match(await s.text('nextStep'), /tick “Always allow from this computer”, then choose Allow/);
  assert.equal(await s.page.locator('#approval').isVisible(), true, 'the drawn prompt, to show what to tick');
  assert.equal(await s.page.locator('#countdown').isVisible(), false);
  assert.equal(await s.page.locator('#retryInstall').isVisible(), true);
  assert.equal(await focused(s), 'statusHeading');
  assert.match(await s.text('statusDetailsText'), /^Authorization timed out\./, 'the bridge’s words under Details');
  await noAxeViolations(s, 'approval timed out');
  await s.shootAll('failure-approval-timed-out');

  const uploadsBefore = s.posts('/api/install/upload').length;
  await s.page.getByRole('button', { name: 'Try again' }).click();
  await waitFor(async () => (await s.text('state')) === 'Waiting for you on the TV', 'the prompt again', 30000);
  // The bridge kept the upload of a prompt left unanswered: the file does not go again.
  assert.deepEqual(s.posts('/api/install/retry').map((r) => JSON.parse(r.body)), [{ host: TV, port: '5555' }]);
  assert.equal(s.posts('/api/install/upload').length, uploadsBefore);
  tv.child.kill('SIGUSR1');
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the install', 30000);
  assert.equal(await inView(s, '#statusHeading'), true, 'the success is in view at phone size');
  assert.equal(tv.events('install received').length, 1);
  await notOnBody(s, 'after the retry');
});

bridgeTest('a bridge stopped mid-install says the install did not finish, and after a restart the kept file goes again', {},
  async (s) => {
    const tv = await startTv(s, ['--prompt', 'signal']);
    await s.rememberTv(TV);
    await s.page.setInputFiles('#apk', { name: 'tv.apk', mimeType: 'application/vnd.android.package-archive', buffer: testApk('tv.apk') });
    await s.page.getByRole('button', { name: 'Install on TV' }).click();
    await waitFor(async () => s.page.locator('#approval').isVisible(), 'the approval help', 30000);

    await s.bridge.stop();
    await waitFor(async () => (await s.text('statusHeading')) === 'The install did not finish', 'the lost install', 15000);
    assert.equal(await s.text('message'), 'The Bridge stopped before the install finished, so the app was not installed.');
    assert.match(await s.text('bridgeAlertText'), /^The Bridge is not running\./);
    assert.equal(await s.page.title(), 'Kestrova Desktop Bridge', 'no progress left in the title');
    await s.shootAll('failure-bridge-stopped');

    s.bridge = new Bridge(s.ns, s.box, {});
    await s.bridge.waitReady();
    await waitFor(async () => s.page.locator('#reloadPage').isVisible(), 'the reload offer', 15000);
    await s.page.getByRole('button', { name: 'Reload the page' }).click();
    await s.page.waitForLoadState('load');
    await waitFor(async () => (await s.text('statusHeading')) === 'The last install did not finish', 'the note after the reload');
    // The file survived the reload (the browser kept it), and Try again sends it.
    await s.page.getByRole('button', { name: 'Choose another app' }).click();
    await waitFor(async () => (await s.page.locator('#apkKept').textContent()).startsWith('Chosen earlier: tv.apk'), 'the kept file');
    assert.equal(await s.page.locator('#apk').evaluate((input) => input.files[0]?.name), 'tv.apk');
    await s.shootAll('after-restart-file-kept');
    await s.page.getByRole('button', { name: 'Install on TV' }).click();
    await waitFor(async () => (await s.text('state')) === 'Waiting for you on the TV', 'the prompt', 30000);
    tv.child.kill('SIGUSR1');
    await waitFor(async () => (await s.text('state')) === 'Installed', 'the install', 30000);
    assert.equal(tv.events('install received').length, 1);
  });

// Each failure: the sentence a person reads is the page's, chosen by the failure's kind,
// with no raw text from the TV or the network; the bridge's words are under Details.
const FAILURES = [
  { shot: 'older-sdk', tv: ['--pm-answer', 'Failure [INSTALL_FAILED_OLDER_SDK: Failed parse during installPackageLI: '
      + '/data/app/vmdl1.tmp/base.apk (at Binary XML file line #7): Requires newer sdk version #30 (current version is #25)]'],
    message: 'This app needs a newer version of Android than this TV has.', details: /INSTALL_FAILED_OLDER_SDK/ },
  { shot: 'no-abis', tv: ['--pm-answer', 'Failure [INSTALL_FAILED_NO_MATCHING_ABIS: Failed to extract native libraries, res=-113]'],
    message: 'This app is built for a different kind of processor than this TV’s.', details: /res=-113/ },
  { shot: 'unknown-code', tv: ['--pm-answer', 'Failure [INSTALL_FAILED_SOMETHING_NEW: odd]'],
    message: 'The TV refused to install this app.', details: /INSTALL_FAILED_SOMETHING_NEW/ },
  { shot: 'tv-dropped', tv: ['--drop-after-install-bytes', '1024'],
    message: /^The TV closed the connection/, details: /./ },
  { shot: 'tv-refused', port: '5556', tv: [],
    message: 'The TV turned the connection down: ADB debugging is off on it.', details: /./ },
];

bridgeTest('failures read in plain words chosen by their kind, with the bridge’s words under Details', {}, async (s) => {
  let tv = null;
  await s.rememberTv(TV);
  for (const f of FAILURES) {
    if (tv) {
      tv.child.kill('SIGTERM');
      await new Promise((resolve) => tv.child.once('exit', resolve));
    }
    tv = await startTv(s, ['--prompt', 'allow-after:0', ...f.tv]);
    await s.page.evaluate((port) => { document.getElementById('port').value = port; }, f.port || '5555');
    if (await s.page.locator('#chooseAgain').isVisible()) await s.page.getByRole('button', { name: 'Choose another app' }).click();
    await s.page.setInputFiles('#apk', { name: 'tv.apk', mimeType: 'application/vnd.android.package-archive', buffer: testApk('tv.apk') });
    const clicked = Date.now();
    await s.page.getByRole('button', { name: 'Install on TV' }).click();
    const reads = (text) => (f.message instanceof RegExp ? f.message.test(text) : text === f.message);
    await waitFor(async () => reads(await s.text('message')), `${f.shot}: ${await mainWords(s)}`, 60000);
    assert.doesNotMatch(await mainWords(s), RAW, f.shot);
    assert.match(await s.text('statusDetailsText'), f.details, f.shot);
    assert.equal(await focused(s), 'statusHeading', f.shot);
    await s.shootAll(`failure-${f.shot}`);

    if (f.shot === 'unknown-code') {
      // The bridge keeps no upload the TV refused: Try again finds nothing there (410), and
      // the page sends the file it kept itself.
      const uploads = s.posts('/api/install/upload').length;
      const retries = s.posts('/api/install/retry').length;
      await s.page.getByRole('button', { name: 'Try again' }).click();
      await waitFor(() => s.posts('/api/install/upload').length === uploads + 1, 'the file sent again', 20000);
      assert.equal(s.posts('/api/install/retry').length, retries + 1);
      await waitFor(async () => (await s.text('statusHeading')) === 'The app was not installed', 'the refusal again', 60000);
      assert.equal(await s.text('message'), f.message);
    }
    if (f.shot === 'tv-refused') {
      // The same failure once more shows as soon as it happens: the page does not hold a
      // record that merely reads the same.
      const first = Date.now() - clicked;
      const again = Date.now();
      await s.page.getByRole('button', { name: 'Try again' }).click();
      await waitFor(async () => (await s.text('state')) === 'Connecting' || (await s.text('message')) !== f.message,
        'the retry to start');
      await waitFor(async () => (await s.text('message')) === f.message, 'the same failure again', 10000);
      const second = Date.now() - again;
      assert.ok(second < 3000, `the repeated failure took ${second} ms (the first ${first} ms)`);
      await noAxeViolations(s, 'a failure');
    }
  }
  // Not an app at all: said at the file's field.
  await s.page.evaluate(() => { document.getElementById('port').value = '5555'; });
  await s.page.getByRole('button', { name: 'Choose another app' }).click();
  await s.page.setInputFiles('#apk', { name: 'notes.apk', mimeType: 'application/vnd.android.package-archive', buffer: Buffer.from('plain text, not a zip') });
  await s.page.getByRole('button', { name: 'Install on TV' }).click();
  await waitFor(async () => s.page.locator('#apkError').isVisible(), 'the file refusal', 20000);
  assert.equal(await s.text('apkError'), 'This file is not an app the Bridge can install. Choose the app’s .apk file (or its .apks, .xapk or .apkm bundle).');
  assert.equal(await s.page.locator('#apk').getAttribute('aria-invalid'), 'true');
  assert.match(await s.page.locator('#apk').getAttribute('aria-describedby'), /\bapkError\b/);
  assert.equal(await focused(s), 'apk');
  await s.shootAll('failure-not-an-app');
});

bridgeTest('a relay that cannot be reached, and a code it does not know, read as what they mean', {
  relay: `on /info/654321
status 404 Not Found
body <b>gone</b>
`,
}, async (s) => {
  await startTv(s, ['--prompt', 'allow-after:0']);
  await s.rememberTv(TV, '5555', '?code=654321');
  await s.page.getByRole('button', { name: 'Download and install' }).click();
  await waitFor(async () => (await s.text('message')) === 'No app was found for this code.', 'the unknown code', 30000);
  assert.equal(await s.text('nextStep'), 'Check the six digits, or get a new code on the Kestrova website.');
  assert.match(await s.text('statusDetailsText'), /<b>gone<\/b>/, 'the relay’s words, as text, under Details');
  assert.equal(await s.page.locator('#statusDetailsText *').count(), 0);
  await s.shootAll('failure-relay-unknown-code');

  // The relay's address now leads nowhere: the bridge is started again pointing at a closed port.
  await s.bridge.stop();
  s.bridge = new Bridge(s.ns, s.box, { KESTROVA_RELAY_ORIGIN: 'https://localhost:1' });
  await s.bridge.waitReady();
  await s.goto('?code=123456');
  await s.page.getByRole('button', { name: 'Download and install' }).click();
  await waitFor(async () => (await s.text('message')) === 'The Bridge could not reach the Kestrova website to fetch the app.',
    `the unreachable relay: ${await mainWords(s)}`, 30000);
  assert.doesNotMatch(await mainWords(s), RAW);
  await s.shootAll('failure-relay-unreachable');

  // Try again asks for the code again; the bridge's kept upload, if any, is another app's.
  const codes = s.posts('/api/install/code').length;
  await s.page.getByRole('button', { name: 'Try again' }).click();
  await waitFor(() => s.posts('/api/install/code').length === codes + 1, 'the code asked for again');
  assert.deepEqual(s.posts('/api/install/retry'), []);
});

// The bridge may keep the last upload after an unanswered prompt: then Try again asks it to
// install that again (202), and nothing is sent twice. A split bundle says how many of its
// parts this TV gets. The bridge's answers are scripted here, as its API describes them.
bridgeTest('Try again lets the bridge retry what it kept, and a bundle shows the parts this TV gets', { adb: 'stub' },
  async (s) => {
    const MB = 1024 * 1024;
    const app = { package: 'com.kestrova.tv', label: 'Kestrova Cinema', versionName: '1.3', versionCode: 43, size: 24 * MB,
      minSdk: 22, madeForTv: true, launcher: true, abis: [], icon: false, split: false, parts: { chosen: 3, total: 11 } };
    const records = [
      { state: 'disconnected', message: 'Ready to connect.', operation: 'none', step: 'idle' },
      { run: 1, state: 'actionable_failure', message: 'Authorization timed out.', operation: 'upload_install', step: 'done',
        kind: 'approval_timed_out', app },
      { run: 2, state: 'installing', message: 'Installing', operation: 'upload_install', step: 'installing', app },
      { run: 2, state: 'success', message: 'APK installed successfully.', operation: 'upload_install', step: 'done', app,
        verdict: { change: 'Update from 1.2 to 1.3', notes: [] } },
    ];
    let at = 0;
    await s.page.route('**/api/status', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(records[at]) }));
    await s.page.route('**/api/install/upload', (route) => { at = 1; route.fulfill({ status: 202, contentType: 'application/json', body: '{"state":"installing"}' }); });
    await s.page.route('**/api/install/retry', (route) => {
      at = 2;
      setTimeout(() => { at = 3; }, 1500);
      route.fulfill({ status: 202, contentType: 'application/json', body: '{"state":"installing"}' });
    });
    await s.rememberTv(TV);
    await s.page.setInputFiles('#apk', { name: 'bundle.apks', mimeType: 'application/octet-stream', buffer: Buffer.from('PK\x03\x04') });
    await s.page.getByRole('button', { name: 'Install on TV' }).click();
    await waitFor(async () => (await s.text('message')) === 'The question on the TV was not answered in time.', 'the timeout');
    await s.page.getByRole('button', { name: 'Try again' }).click();
    await waitFor(async () => (await s.text('state')) === 'Installing', 'the retried install');
    assert.equal(await s.text('appParts'), '3 of 11 parts for this TV');
    await waitFor(async () => (await s.text('state')) === 'Installed', 'the success');
    assert.equal(await s.text('appChange'), 'Update from 1.2 to 1.3');
    assert.equal(await s.page.locator('#appParts').isVisible(), true);
    assert.deepEqual(s.posts('/api/install/retry').map((r) => JSON.parse(r.body)), [{ host: TV, port: '5555' }]);
    assert.equal(s.posts('/api/install/upload').length, 1, 'the file went once');
    await s.shootAll('done-bundle-parts');
  });

// Every failure kind the bridge names and every reason it stops an install before it starts
// (both read from its source, so one added there without words here fails): each has a
// sentence of its own, never the catch-all and never the bridge's raw text. Shown here as an
// earlier visit's outcome, which takes the same words.
const CATCH_ALLS = ['Something went wrong.', 'This TV cannot take this app.'];

function namesIn(file, functionName) {
  const source = fs.readFileSync(path.join(repoRoot, file), 'utf8');
  const body = source.slice(source.indexOf(functionName));
  return [...body.slice(0, body.indexOf('\n}\n')).matchAll(/return "([a-z_]+)";/g)].map((m) => m[1]);
}

bridgeTest('every failure kind and every blocker reads in words of its own', { adb: 'stub' }, async (s) => {
  // A blocked install is read by its blocker, below; "other" has nothing to read by.
  const kinds = namesIn('src/support/error.cpp', 'errorKindName').filter((k) => !['other', 'install_blocked'].includes(k));
  const blockers = namesIn('src/apk/verdict.cpp', 'blockerName');
  assert.ok(kinds.includes('bundle_mismatch') && blockers.includes('no_split_for_abi'), 'the names were read');
  const cases = [
    ...kinds.map((kind) => ({ kind, detail: 'INSTALL_FAILED_SOMETHING' })),
    ...blockers.map((detail) => ({ kind: 'install_blocked', detail })),
  ];
  let record = { state: 'disconnected', message: 'Ready to connect.', operation: 'none', step: 'idle' };
  await s.page.route('**/api/status', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(record) }));
  await s.rememberTv(TV);
  for (const c of cases) {
    record = { run: 1, state: 'actionable_failure', operation: 'upload_install', step: 'done', ...c,
      message: c.kind === 'install_blocked' ? '' : 'Failure [INSTALL_FAILED_SOMETHING: raw] Get "https://relay/info"' };
    await s.page.reload();
    await s.page.locator('#lastTime').waitFor({ state: 'visible' });
    const text = await s.text('lastTime');
    const where = `${c.kind} ${c.detail}: ${text}`;
    assert.doesNotMatch(text, RAW, where);
    assert.ok(!CATCH_ALLS.some((words) => text.endsWith(words)), where);
  }
});

// What is wrong with a bundle itself is said at the file's field, where the person picks
// another file, not on a card about the TV. The bridge's refusals are scripted here.
bridgeTest('a bundle the bridge refuses is said at the file’s field', { adb: 'stub' }, async (s) => {
  let kind = null;
  await s.page.route('**/api/install/upload', (route) => route.fulfill({ status: 400, contentType: 'application/json',
    body: JSON.stringify({ error: `raw ${kind}`, kind }) }));
  await s.rememberTv(TV);
  await s.page.setInputFiles('#apk', { name: 'game.xapk', mimeType: 'application/octet-stream', buffer: Buffer.from('PK\x03\x04') });
  for (kind of ['bundle_protected', 'bundle_without_base', 'bundle_mismatch', 'zip_without_apk']) {
    await s.page.getByRole('button', { name: 'Install on TV' }).click();
    await waitFor(async () => s.page.locator('#apkError').isVisible(), kind);
    const said = await s.text('apkError');
    assert.doesNotMatch(said, /raw|_/, kind);
    assert.equal(await s.page.locator('#apk').getAttribute('aria-invalid'), 'true', kind);
    assert.equal(await focused(s), 'apk', kind);
    assert.equal(await s.page.locator('#uploadMessage').isVisible(), false, kind);
  }
});
