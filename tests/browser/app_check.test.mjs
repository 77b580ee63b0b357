// The page before and after an install through the built-in engine and the emulated Fire TV:
// the app card (icon, name, version, size, made for TV or not), the TV's facts, the
// verdict's words for each case, and Open on TV. Screenshots of each at desktop and phone
// width go to test-artifacts/.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { bridgeTest, buildDir, waitFor } from './harness.mjs';
import { startTv, testApk, TV } from './tv.mjs';

const FIND_IN_SETTINGS = 'Settings > Applications > Manage Installed Applications';

async function shoot(s, name) {
  await s.shootAll(`app-${name}`);
}

// What the card shows, as a person reads it.
async function card(s) {
  return s.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => ($(id).checkVisibility() ? $(id).textContent : null);
    return {
      state: $('state').textContent, message: $('message').textContent,
      name: shown('appName'), meta: shown('appMeta'), change: shown('appChange'), tv: shown('tvFacts'),
      notes: [...$('verdictNotes').querySelectorAll('li')].filter((li) => li.checkVisibility()).map((li) => li.textContent),
      icon: $('appIcon').checkVisibility() && $('appIcon').complete && $('appIcon').naturalWidth > 0,
      open: $('openOnTv').checkVisibility(), next: shown('nextStep'), opened: shown('openResult'),
    };
  });
}

const ROWS = [
  { shot: 'new', apk: 'tv.apk', tv: [], state: 'Installed', change: 'New app', notes: 0, open: true },
  { shot: 'update', apk: 'tv.apk', tv: ['--installed', 'com.kestrova.tv=41:1.2.2'], state: 'Installed',
    change: 'Update from 1.2.2 to 1.2.3', notes: 0, open: true },
  { shot: 'not-for-tv', apk: 'phone.apk', tv: [], state: 'Installed', change: 'New app', notes: 1, open: true,
    noteText: /Not made for TV/ },
  { shot: 'blocked-older-sdk', apk: 'tv.apk', tv: ['--sdk', '21', '--release', '5.0.2'], state: 'Needs your attention',
    message: /^This app needs Android 5\.1 or newer; this Fire TV runs Android 5\.0\./ },
  { shot: 'blocked-abi', apk: 'arm64.apk', tv: [], state: 'Needs your attention', message: /built only for 64-bit ARM \(arm64-v8a\)/ },
  { shot: 'blocked-space', apk: 'tv.apk', tv: ['--free-kb', '2'], state: 'Needs your attention', message: /Make room on the TV/ },
  { shot: 'blocked-newer', apk: 'tv.apk', tv: ['--installed', 'com.kestrova.tv=50:2.0'], state: 'Needs your attention',
    change: 'Downgrade from 2.0 to 1.2.3', message: /A newer version \(2\.0\) is already on this Fire TV/ },
  { shot: 'blocked-split', apk: 'split.apk', tv: [], state: 'Needs your attention', message: /only one piece/ },
  { shot: 'blocked-base', apk: 'base_required.apk', tv: [], state: 'Needs your attention', message: /only the base/ },
];

bridgeTest('the card shows the app and the TV, says what stops an install, and opens the app', {}, async (s) => {
  await s.rememberTv(TV, '');
  let tv = null;
  for (const row of ROWS) {
    if (tv) {
      tv.child.kill('SIGTERM');
      await once(tv.child, 'exit');
    }
    tv = await startTv(s, ['--prompt', 'allow-after:0', ...row.tv]);
    // After an outcome, the way back to choosing is on the card.
    for (const back of ['installAnother', 'chooseAgain']) {
      if (await s.page.locator(`#${back}`).isVisible()) await s.page.locator(`#${back}`).click();
    }
    await s.page.setInputFiles('#apk', { name: row.apk, mimeType: 'application/vnd.android.package-archive', buffer: testApk(row.apk) });
    await s.page.getByRole('button', { name: 'Install on TV' }).click();
    // This row's install has run once the TV was asked for its facts and the record is
    // final; the card then shows that record.
    await waitFor(() => tv.events('shell command').length > 0, `${row.shot}: the TV to be asked`, 30000);
    const record = await waitFor(async () => {
      const r = await s.page.evaluate(async () => (await fetch('/api/status')).json());
      return r.step === 'done' && r;
    }, `${row.shot}: the install to end`, 60000);
    const c = await waitFor(async () => {
      const seen = await card(s);
      // The icon comes in its own request, a moment after the card that asks for it.
      const iconDone = row.apk !== 'tv.apk' || seen.icon;
      return ['Installed', 'Needs your attention'].includes(seen.state) && seen.name === record.app.label && seen.tv && iconDone && seen;
    }, `${row.shot}: the card to show the outcome`);
    assert.equal(c.state, row.state, `${row.shot}: ${JSON.stringify(c)}`);
    assert.match(c.tv, /^TV: Fire TV Stick 4K · Fire OS 6\.2\.9\.5 \(Android [\d.]+\) · [\d.]+ (KB|MB|GB) free$/);
    if (row.change) assert.equal(c.change, row.change, row.shot);
    assert.equal(c.opened, null, `${row.shot}: an earlier app's Open on TV result is gone`);
    if (row.message) {
      // A blocked install's words are the bridge's own, already plain: shown as they are.
      assert.equal(c.message, record.message, row.shot);
      assert.match(c.message, row.message, row.shot);
      assert.equal(c.open, false, `${row.shot}: nothing to open after a blocked install`);
      assert.deepEqual(c.notes, [], `${row.shot}: only the reason it stopped`);
      assert.deepEqual(tv.events('install received'), [], `${row.shot}: nothing reached the TV`);
    } else {
      assert.equal(c.notes.length, row.notes, `${row.shot}: ${JSON.stringify(c.notes)}`);
      if (row.noteText) {
        assert.match(c.notes[0], row.noteText);
        assert.ok(c.notes[0].includes(FIND_IN_SETTINGS), 'says where the app is');
        assert.equal(c.next, null, 'no pointer to the Apps list, where this app is not');
      }
      assert.equal(c.open, row.open, row.shot);
    }
    if (row.apk === 'tv.apk') {
      assert.equal(c.name, 'Kestrova Cinema');
      assert.match(c.meta, /^Version 1\.2\.3 · \d+ KB · Made for TV$/);
      assert.equal(c.icon, true, `${row.shot}: the icon shows`);
    }
    await shoot(s, row.shot);

    if (row.shot === 'new') {
      await s.page.getByRole('button', { name: 'Open on TV' }).click();
      await waitFor(async () => (await s.page.getByTestId('open-result').textContent()) === 'Opened Kestrova Cinema on the TV.',
        'the app to open', 20000);
      const launched = tv.events('app launched');
      assert.equal(launched.length, 1);
      assert.equal(launched[0].category, 'android.intent.category.LEANBACK_LAUNCHER');
      assert.equal((await card(s)).state, 'Installed', 'the card keeps the outcome');
      assert.equal((await card(s)).name, 'Kestrova Cinema', 'the card keeps the app');
      await shoot(s, 'open-on-tv');
    }
  }
});

// A bundle as a person downloads it: the TV gets the parts it takes, and the card says how
// many of the bundle's parts those are, counted here from what the TV received and what the
// bundle holds. A bundle with no part for the TV's processor is stopped with the bridge's
// own words, and only another file helps.
bridgeTest('a bundle installs the parts this TV takes and says how many, or says why it cannot', {}, async (s) => {
  const bundles = JSON.parse(fs.readFileSync(path.join(buildDir, 'test-apks', 'bundle', 'bundles.json'), 'utf8')).cases;
  const partsOf = (file) => bundles.find((c) => c.file === file).apks.length;
  await s.rememberTv(TV, '');
  const rows = [
    { file: 'app.xapk', tv: ['--abilist', 'arm64-v8a,armeabi-v7a,armeabi', '--density', '480', '--locale', 'fr-CA'] },
    { file: 'app.apkm', tv: ['--abilist', 'x86', '--density', '240', '--locale', 'de-DE'], blocked: true },
  ];
  let tv = null;
  for (const row of rows) {
    if (tv) {
      tv.child.kill('SIGTERM');
      await once(tv.child, 'exit');
      await s.page.getByRole('button', { name: 'Install another app' }).click();
    }
    tv = await startTv(s, ['--prompt', 'allow-after:0', ...row.tv]);
    await s.page.setInputFiles('#apk', { name: row.file, mimeType: 'application/octet-stream', buffer: testApk(`bundle/${row.file}`) });
    const uploads = s.posts('/api/install/upload').length;
    await s.page.getByRole('button', { name: 'Install on TV' }).click();
    // The card shows this file's outcome, not the one before, once the file has gone.
    await waitFor(() => s.posts('/api/install/upload').length > uploads, `${row.file}: the upload`);
    await waitFor(async () => ['Installed', 'Needs your attention'].includes(await s.text('state')), `${row.file}: the outcome`, 60000);
    const c = await card(s);
    const parts = await s.page.locator('#appParts').textContent();
    if (row.blocked) {
      assert.equal(c.state, 'Needs your attention', row.file);
      assert.match(c.message, /processor|ABI|x86/i, row.file);
      assert.deepEqual(tv.events('session created'), [], 'nothing reached the TV');
      assert.equal(await s.page.locator('#appParts').isVisible(), false, 'no parts are said to go');
      assert.equal(await s.page.locator('#retryInstall').isVisible(), false, 'trying again changes nothing');
      assert.equal(await s.page.locator('#chooseAgain').isVisible(), true);
      await shoot(s, 'bundle-blocked');
    } else {
      assert.equal(c.state, 'Installed', `${row.file}: ${JSON.stringify(c)}`);
      const sent = new Set(tv.events('session write').map((w) => w.name)).size;
      assert.ok(sent > 1 && sent < partsOf(row.file), `${sent} of ${partsOf(row.file)}`);
      assert.equal(parts, `${sent} of ${partsOf(row.file)} parts for this TV`);
      await shoot(s, 'bundle-installed');
    }
  }
});
