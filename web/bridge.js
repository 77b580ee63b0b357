// The setup page's behaviour. index.html loads it as /bridge.js at the end of its body, so every
// element it looks up already exists when it runs; the bridge's policy allows no script written
// into the page itself.
'use strict';
(function () {
  // Everything shown from the bridge or the address bar goes in as text, never as markup.
  const el = (id) => document.getElementById(id);
  const csrf = document.querySelector('meta[name="csrf-token"]').content;
  let adbReady = true;
  const MAX_COMMAND = 1024;
  const badCommandChars = /[\r\n\0]/;

  const POLL_MS = 700;
  // While the bridge cannot be reached the page keeps asking, but gently.
  const SLOW_POLL_MS = 3000;
  // How long the bridge waits for the TV's debugging prompt to be answered.
  const APPROVAL_WINDOW_MS = 30000;
  // After an install is accepted, a status record that is still the one from before is
  // not shown for this long: the operation has not written its first stage yet.
  const FRESH_RECORD_WAIT_MS = 5000;

  const FIND_APP = 'Find the app on your Fire TV: hold the Home button, choose Apps, and look at the end of the list.';
  const NOT_RUNNING = 'The Bridge is not running. Start it again by double-clicking “kestrova-desktop-bridge.exe”. '
    + 'This page reconnects by itself once it is back.';
  const NOT_RUNNING_SHORT = 'The Bridge is not running. Start “kestrova-desktop-bridge.exe” again, then retry.';
  const WAITING_FOR_BRIDGE = 'Waiting for the Bridge to start again…';
  const RESTARTED = 'The Bridge was restarted after this page was opened, so this page is out of date. '
    + 'Reload the page to go on.';
  const RESTARTED_SHORT = 'The Bridge was restarted. Reload the page, then try again.';
  const REQUEST_FAILED = 'Request failed';
  const LAST_TARGET_KEY = 'kestrova.lastTarget';

  const localOps = new Set(); // the operations this page is sending or waiting for
  let remoteBusy = false;     // the bridge's status record shows an operation under way
  let unreachable = false;
  let restarted = false;
  let approvalSince = null;
  let pendingTarget = null;   // the address of the install this page started
  let heldRecord = null;      // { key, until }: the record that was there before that install
  let lastRecordKey = null;   // the bridge's record as last shown
  let uploadRequest = null;
  let checkingTarget = false;  // an upload's address is being checked with the bridge

  function setText(id, text) {
    const node = el(id);
    // Unchanged text is left alone, so the live region does not announce it again.
    if (node.textContent !== text) node.textContent = text;
  }

  function showAlert(text, offerReload) {
    setText('bridgeAlertText', text);
    el('reloadPage').hidden = !offerReload;
    el('bridgeAlert').hidden = false;
  }

  function bridgeRestarted() {
    restarted = true;
    showAlert(RESTARTED, true);
  }

  function bridgeUnreachable() {
    if (unreachable) return;
    unreachable = true;
    if (!restarted) showAlert(NOT_RUNNING, false);
    paintCard('unreachable', 'Bridge not running', WAITING_FOR_BRIDGE);
  }

  // A reply's body as an object: JSON when it is JSON, otherwise its text as the error, so
  // a plain-text refusal reads as itself and never as a parser's complaint.
  async function readReply(reply) {
    const text = await reply.text();
    try {
      const value = JSON.parse(text);
      if (value !== null && typeof value === 'object') return value;
    } catch (e) {
      // not JSON: shown as text below
    }
    const plain = text.trim();
    // This page always sends its own origin: a refusal can only mean its token is stale,
    // that is, the bridge was started again since the page was opened.
    if (reply.status === 403) {
      bridgeRestarted();
      return { error: RESTARTED_SHORT };
    }
    return { error: plain || `The Bridge answered with status ${reply.status}.` };
  }

  async function post(path, body, type) {
    const headers = { 'X-CSRF-Token': csrf };
    if (type) headers['Content-Type'] = type;
    try {
      return await fetch(path, { method: 'POST', headers, body });
    } catch (e) {
      bridgeUnreachable();
      throw new Error(NOT_RUNNING_SHORT);
    }
  }

  function refuse(id, text) {
    const box = el(id);
    box.textContent = text;
    box.hidden = false;
    if (document.activeElement === document.body || document.activeElement === el('status')) box.focus();
  }

  function clearRefusals() {
    for (const id of ['uploadMessage', 'relayMessage']) {
      el(id).hidden = true;
      el(id).textContent = '';
    }
  }

  // Where focus goes when the focused button turns itself off.
  const FOCUS_AFTER = { upload: 'cancelUpload', relay: 'status', runCommand: 'commandResult',
    corvantile: 'commandResult', scanDevices: 'scanMessage', openOnTv: 'openResult' };

  function setDisabled(id, off) {
    const button = el(id);
    if (button.disabled === off) return;
    const hadFocus = document.activeElement === button;
    button.disabled = off;
    if (off && hadFocus) {
      const target = el(FOCUS_AFTER[id]);
      (target && !target.hidden ? target : el('status')).focus();
    }
  }

  function updateButtons() {
    const busy = localOps.size > 0 || remoteBusy;
    for (const id of ['upload', 'relay', 'runCommand', 'corvantile', 'openOnTv']) setDisabled(id, !adbReady || busy);
    setDisabled('scanDevices', busy);
  }

  const SETUP_STATE = 'SETUP REQUIRED';
  const SETUP_MESSAGE = 'Download and extract Android Platform Tools in Downloads, then restart the Bridge.';
  const ENGINE_BUILT_IN = 'The Bridge connects to your Fire TV by itself: no extra software is needed.';
  const ENGINE_PLATFORM_TOOLS = 'The Bridge uses Android Platform Tools (adb) found on this computer.';

  async function checkADB() {
    let health;
    try {
      const reply = await fetch('/health', { cache: 'no-store' });
      health = JSON.parse(await reply.text());
      if (health === null || typeof health !== 'object') return;
    } catch (e) {
      return; // without an answer the page behaves as if adb were there
    }
    const builtIn = health.adbEngine === 'built-in';
    adbReady = builtIn || health.adbAvailable === true;
    el('adbSetup').hidden = adbReady;
    if (builtIn) setText('engineText', ENGINE_BUILT_IN);
    else if (health.adbEngine === 'platform-tools' && adbReady) setText('engineText', ENGINE_PLATFORM_TOOLS);
    el('engineNote').hidden = !(builtIn || (health.adbEngine === 'platform-tools' && adbReady));
    el('platformToolsLink').hidden = !builtIn;
    updateButtons();
    if (!adbReady) paintCard('setup', SETUP_STATE, SETUP_MESSAGE);
  }

  function tab(name) {
    const relay = name === 'code';
    el('codePanel').hidden = !relay;
    el('uploadPanel').hidden = relay;
    el('codeTab').className = relay ? 'primary' : 'secondary';
    el('uploadTab').className = relay ? 'secondary' : 'primary';
    el('codeTab').setAttribute('aria-pressed', String(relay));
    el('uploadTab').setAttribute('aria-pressed', String(!relay));
  }

  // ---- The status card

  // The status record says which operation wrote it and where that operation is; the
  // page reads those, never the wording of the message.
  const isScanOutcome = (record) => record.operation === 'scan';
  const isInstall = (record) => record.operation === 'upload_install' || record.operation === 'relay_install';
  const isRunning = (record) => record.step !== 'done' && record.step !== 'idle';

  const STEP_LABELS = {
    idle: 'Ready', downloading: 'Downloading', connecting: 'Connecting',
    awaiting_approval: 'Waiting for you on the TV', connected: 'Connected', transferring: 'Installing',
    installing: 'Installing', running: 'Running the command',
  };

  // Words a person understands for where the operation is, or how it ended.
  function label(record) {
    if (record.operation === 'launch') {
      if (record.step !== 'done') return 'Opening the app';
      return record.state === 'success' ? 'Opened on the TV' : 'Needs your attention';
    }
    if (record.step === 'connected' && record.app) return 'Checking the app';
    if (record.step !== 'done') return STEP_LABELS[record.step] || record.state.replace(/_/g, ' ');
    switch (record.state) {
      case 'success':
        if (isScanOutcome(record)) return 'Scan finished';
        if (isInstall(record)) return 'Installed';
        return record.operation === 'shell' ? 'Command finished' : 'Done';
      case 'indeterminate': return 'Result unknown';
      case 'actionable_failure': return isScanOutcome(record) ? 'Scan stopped' : 'Needs your attention';
      case 'empty': return 'Nothing found';
      default: return record.state.replace(/_/g, ' ');
    }
  }

  function paintCard(classWord, stateText, message) {
    setText('state', stateText);
    setText('message', message);
    el('status').className = 'card status ' + classWord;
    el('status').dataset.state = classWord;
    el('progress').hidden = true;
    el('countdown').hidden = true;
    el('nextStep').hidden = true;
  }

  const MB = 1024 * 1024;
  function megabytes(bytes) {
    return (bytes / MB).toFixed(bytes < 10 * MB ? 1 : 0) + ' MB';
  }

  const TRANSFER = 'Transfer';
  const DOWNLOADED = 'Downloaded from the relay';
  const SENT_TO_TV = 'Sent to the TV';

  function setLabel(id, text) {
    const node = el(id);
    if (node.getAttribute('aria-label') !== text) node.setAttribute('aria-label', text);
  }

  function progressLine(verb, done, total) {
    const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : 0;
    const figures = `${megabytes(done)} of ${megabytes(total)} (${percent}%)`;
    return { percent, verb, figures, text: `${verb}: ${figures}` };
  }

  // A bar's caption. The figures never break inside, so a narrow window wraps the line
  // after the colon instead of leaving the percentage alone on a line of its own.
  function setCaption(id, line) {
    const node = el(id);
    if (node.textContent === line.text) return;
    const figures = document.createElement('span');
    figures.className = 'figures';
    figures.textContent = line.figures;
    node.replaceChildren(`${line.verb}: `, figures);
  }

  function showRecord(record) {
    // A scan reports through the card too, but it is not an install: no green, no next step.
    const scan = isScanOutcome(record);
    lastRecordKey = recordKey(record);
    paintCard(record.state + (scan ? ' scan' : ''), label(record), record.message);
    el('status').dataset.state = record.state;

    const p = record.progress;
    if (p && typeof p.done === 'number' && typeof p.total === 'number' && p.total > 0) {
      // A relay install that downloads and sends to the TV at the same time reports both
      // figures (`received` is the download's); each gets its own bar, whatever the stage.
      const both = typeof p.received === 'number';
      const verb = both || record.step === 'downloading' ? DOWNLOADED : SENT_TO_TV;
      const line = progressLine(verb, both ? p.received : p.done, p.total);
      el('progressBar').value = line.percent;
      setLabel('progressBar', both ? DOWNLOADED : TRANSFER);
      setCaption('progressText', line);
      if (both) {
        const sent = progressLine(SENT_TO_TV, p.done, p.total);
        el('sendBar').value = sent.percent;
        setCaption('sendText', sent);
      }
      el('sendProgress').hidden = !both;
      el('progress').classList.toggle('both', both);
      el('progress').hidden = false;
    }

    if (record.step === 'awaiting_approval') {
      if (approvalSince === null) approvalSince = Date.now();
      const left = Math.max(0, Math.ceil((APPROVAL_WINDOW_MS - (Date.now() - approvalSince)) / 1000));
      setText('countdown', `The Bridge waits about ${left} more seconds for your answer on the TV.`);
      el('countdown').hidden = false;
    } else if (!isRunning(record)) {
      approvalSince = null;
    }

    // An app not made for TV is not in the Apps list: its note says where it is instead.
    if (record.state === 'success' && isInstall(record) && !(record.app && !record.app.madeForTv)) {
      setText('nextStep', FIND_APP);
      el('nextStep').hidden = false;
    }

    if (pendingTarget && !isRunning(record)) {
      if (record.state === 'success') {
        remember(pendingTarget);
        if (isInstall(record)) openTarget = pendingTarget;
      }
      pendingTarget = null;
    }
    showApp(record);
    remoteBusy = isRunning(record);
    updateButtons();
  }

  // ---- The app and the TV

  function sizeText(bytes) {
    if (bytes < MB) return Math.ceil(bytes / 1024) + ' KB';
    return bytes >= 1024 * MB ? (bytes / (1024 * MB)).toFixed(1) + ' GB' : megabytes(bytes);
  }

  function tvLine(tv) {
    const parts = [tv.modelName || tv.model || 'Fire TV'];
    if (tv.name && tv.name !== parts[0]) parts[0] += ` “${tv.name}”`;
    const system = [];
    if (tv.fireOs) system.push('Fire OS ' + tv.fireOs);
    if (tv.release) system.push('Android ' + tv.release);
    if (system.length) parts.push(system.length === 2 ? `${system[0]} (${system[1]})` : system[0]);
    if (typeof tv.freeBytes === 'number') parts.push(sizeText(tv.freeBytes) + ' free');
    return 'TV: ' + parts.join(' · ');
  }

  let iconKey = null;
  // What the status record knows of the app and the TV: shown during and after the
  // install, until another install starts.
  function showApp(record) {
    const app = record.app;
    el('appCard').hidden = !app;
    if (app) {
      setText('appName', app.label || app.package);
      const version = app.versionName ? 'Version ' + app.versionName : 'Build ' + app.versionCode;
      setText('appMeta', [version, sizeText(app.size), app.madeForTv ? 'Made for TV' : 'Not made for TV'].join(' · '));
      const key = app.icon ? [app.package, app.versionCode, app.size].join('-') : null;
      if (key !== iconKey) {
        iconKey = key;
        if (key) el('appIcon').src = '/api/app/icon?v=' + encodeURIComponent(key);
        el('appIcon').hidden = !key;
      }
    }
    const verdict = record.verdict;
    const change = verdict && verdict.change ? verdict.change : '';
    setText('appChange', change);
    el('appChange').hidden = !change;
    setText('appProblem', record.appProblem ? 'The Bridge ' + record.appProblem + '; it installs the file all the same.' : '');
    el('appProblem').hidden = !record.appProblem;
    setText('tvFacts', record.tv ? tvLine(record.tv) : '');
    el('tvFacts').hidden = !record.tv;
    // A blocked install's message says all there is to do; its notes would only distract.
    const notes = verdict && Array.isArray(verdict.notes) && !verdict.blocked ? verdict.notes : [];
    el('verdictNotes').replaceChildren(...notes.map((n) => {
      const item = document.createElement('li');
      item.textContent = n.text;
      return item;
    }));
    el('verdictNotes').hidden = notes.length === 0;

    const installed = record.state === 'success' && (isInstall(record) || record.operation === 'launch');
    el('openActions').hidden = !(installed && app && app.launcher);
    if (isInstall(record)) el('openResult').hidden = true;
  }

  const OPENING = 'Opening the app on the TV…';
  let openTarget = null;  // the TV of the latest install this page saw succeed

  async function openOnTv() {
    const target = openTarget || { host: el('host').value.trim(), port: el('port').value.trim() };
    localOps.add('open');
    updateButtons();
    const result = el('openResult');
    result.textContent = OPENING;
    result.hidden = false;
    try {
      const reply = await post('/api/adb/launch', JSON.stringify(target), 'application/json');
      const answer = await readReply(reply);
      if (!reply.ok) throw new Error(answer.error || REQUEST_FAILED);
      result.textContent = answer.ok === true ? answer.message : answer.error;
    } catch (e) {
      result.textContent = e.message;
    } finally {
      localOps.delete('open');
      updateButtons();
    }
  }

  function recordKey(record) {
    return [record.state, record.message, record.operation, record.step].join('\n');
  }


  async function tokenChanged() {
    const page = await (await fetch('/', { cache: 'no-store' })).text();
    const found = /<meta name="csrf-token" content="([0-9a-f]+)">/.exec(page);
    return found !== null && found[1] !== csrf;
  }

  async function cameBack() {
    unreachable = false;
    try {
      if (await tokenChanged()) bridgeRestarted();
    } catch (e) {
      // the next poll finds out again
    }
    if (!restarted) el('bridgeAlert').hidden = true;
    checkADB();
  }

  async function pollStatus() {
    let next = POLL_MS;
    if (adbReady) {
      try {
        const reply = await fetch('/api/status', { cache: 'no-store' });
        const record = await readReply(reply);
        if (unreachable) await cameBack();
        // The health answer may have arrived while this poll was under way; an upload in
        // flight owns the card until the bridge has it.
        const fresh = !heldRecord || recordKey(record) !== heldRecord.key || Date.now() > heldRecord.until;
        // Until the install's first stage shows, its buttons stay off.
        if (fresh) {
          heldRecord = null;
          localOps.delete('starting');
        }
        if (reply.ok && typeof record.state === 'string' && typeof record.message === 'string'
          && typeof record.step === 'string' && adbReady && !localOps.has('upload') && fresh) showRecord(record);
      } catch (e) {
        bridgeUnreachable();
        next = SLOW_POLL_MS;
      }
    }
    setTimeout(pollStatus, next);
  }

  // ---- Remembering the TV

  function remember(target) {
    try {
      localStorage.setItem(LAST_TARGET_KEY, JSON.stringify(target));
    } catch (e) {
      // storage off: nothing is remembered
    }
  }

  function recall() {
    try {
      const saved = JSON.parse(localStorage.getItem(LAST_TARGET_KEY));
      if (saved && typeof saved.host === 'string' && typeof saved.port === 'string') return saved;
    } catch (e) {
      // nothing usable stored
    }
    return null;
  }

  // ---- Scan

  const PORT_INVALID = 'Enter a valid ADB port (1–65535).';
  const SCANNING = 'Scanning nearby private network addresses… this can take up to 12 seconds.';
  const SCAN_FAILED = 'Scan failed';
  const SCAN_FAILED_PREFIX = 'Scan failed: ';
  const REACHABLE_SUFFIX = ' — ADB port reachable (not yet authorised)';
  const USE_ADDRESS = 'Use this address';
  const SELECTED_PREFIX = 'Selected ';
  const SELECTED_SUFFIX = '. Connect with an install or confirmed shell command, then approve any prompt on your Fire TV.';

  function foundRow(found) {
    const row = document.createElement('div');
    row.className = 'found';
    const text = document.createElement('span');
    const address = found.host + ':' + found.port;
    text.textContent = address + REACHABLE_SUFFIX;
    const use = document.createElement('button');
    use.type = 'button';
    use.className = 'secondary';
    use.textContent = USE_ADDRESS;
    use.setAttribute('aria-label', USE_ADDRESS + ' ' + address);
    use.addEventListener('click', () => {
      el('host').value = found.host;
      el('port').value = found.port;
      el('scanMessage').textContent = SELECTED_PREFIX + address + SELECTED_SUFFIX;
    });
    row.append(text, use);
    return row;
  }

  async function scan() {
    // Number() on purpose: the port box takes what the browser itself reads as a number.
    const port = Number(el('port').value.trim() || '5555');
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      el('scanMessage').textContent = PORT_INVALID;
      return;
    }
    localOps.add('scan');
    updateButtons();
    el('scanMessage').textContent = SCANNING;
    el('scanResults').replaceChildren();
    try {
      const reply = await post('/api/adb/scan', JSON.stringify({ host: el('host').value.trim(), port }), 'application/json');
      const outcome = await readReply(reply);
      if (!reply.ok) throw new Error(outcome.error || SCAN_FAILED);
      el('scanMessage').textContent = outcome.message;
      for (const found of outcome.results || []) el('scanResults').append(foundRow(found));
    } catch (e) {
      el('scanMessage').textContent = SCAN_FAILED_PREFIX + e.message;
    } finally {
      localOps.delete('scan');
      updateButtons();
    }
  }

  // ---- Installs

  const CHOOSE_APK = 'Choose an APK first.';
  const UPLOADING_STATE = 'Uploading';
  const UPLOADING = 'Sending the APK to the Bridge on this computer…';
  const UPLOAD_CANCELLED = 'Upload cancelled. Nothing was kept on this computer.';
  const UPLOAD_BROKEN = 'The upload did not finish. Check that the Bridge is still running, then try again.';

  // The bridge's own address rule, asked before a large file is sent for nothing; the
  // rule lives in the bridge alone. When the bridge cannot answer, the upload itself will say.
  async function targetProblem(host, port) {
    try {
      const reply = await fetch('/api/target?' + new URLSearchParams({ host, port }), { cache: 'no-store' });
      if (reply.ok) return null;
      const answer = await readReply(reply);
      return answer.error || null;
    } catch (e) {
      return null;
    }
  }

  function accepted(host, port) {
    pendingTarget = { host: host.trim(), port: port.trim() || '5555' };
    heldRecord = { key: lastRecordKey, until: Date.now() + FRESH_RECORD_WAIT_MS };
    localOps.add('starting');
  }

  function showUploadProgress(done, total) {
    const line = progressLine('Sent to the Bridge', done, total);
    el('uploadBar').value = line.percent;
    setCaption('uploadProgressText', line);
  }

  function endUpload() {
    uploadRequest = null;
    localOps.delete('upload');
    el('uploadProgress').hidden = true;
    const focusWasOnCancel = document.activeElement === el('cancelUpload');
    el('cancelUpload').hidden = true;
    updateButtons();
    if (focusWasOnCancel) el('upload').focus();
  }

  async function installUpload() {
    clearRefusals();
    const file = el('apk').files[0];
    if (!file) {
      alert(CHOOSE_APK);
      return;
    }
    const host = el('host').value;
    const port = el('port').value;
    // The button stays as it is for the moment the check takes (focus too); a second press
    // meanwhile is ignored.
    if (checkingTarget) return;
    checkingTarget = true;
    const problem = await targetProblem(host, port);
    checkingTarget = false;
    if (problem) {
      refuse('uploadMessage', problem);
      return;
    }
    const form = new FormData();
    form.append('host', host);
    form.append('port', port);
    form.append('apk', file);

    // XMLHttpRequest rather than fetch: only it reports how far an upload has come.
    const request = new XMLHttpRequest();
    uploadRequest = request;
    localOps.add('upload');
    paintCard('uploading', UPLOADING_STATE, UPLOADING);
    showUploadProgress(0, file.size);
    el('uploadProgress').hidden = false;
    el('cancelUpload').hidden = false;
    updateButtons();

    request.upload.addEventListener('progress', (e) => showUploadProgress(e.loaded, e.lengthComputable ? e.total : file.size));
    request.addEventListener('load', () => {
      const reply = new Response(request.responseText, { status: request.status });
      // Accepted before the upload's own hold ends, so the buttons never flicker on.
      if (reply.ok) accepted(host, port);
      endUpload();
      if (!reply.ok) {
        readReply(reply).then((answer) => refuse('uploadMessage', answer.error || answer.message || REQUEST_FAILED));
      }
    });
    request.addEventListener('abort', () => {
      endUpload();
      refuse('uploadMessage', UPLOAD_CANCELLED);
    });
    request.addEventListener('error', () => {
      endUpload();
      refuse('uploadMessage', UPLOAD_BROKEN);
    });
    request.open('POST', '/api/install/upload');
    request.setRequestHeader('X-CSRF-Token', csrf);
    request.send(form);
  }

  function cancelUpload() {
    if (uploadRequest) uploadRequest.abort();
  }

  async function installCode() {
    clearRefusals();
    const host = el('host').value;
    const port = el('port').value;
    const request = { host, port, code: el('code').value };
    localOps.add('relay');
    updateButtons();
    try {
      const reply = await post('/api/install/code', new Blob([JSON.stringify(request)], { type: 'application/json' }));
      const answer = await readReply(reply);
      if (!reply.ok) throw new Error(answer.error || answer.message || REQUEST_FAILED);
      accepted(host, port);
    } catch (e) {
      refuse('relayMessage', e.message);
    } finally {
      localOps.delete('relay');
      updateButtons();
    }
  }

  // ---- Shell command

  const COMMAND_INVALID = 'Enter one shell command, up to 1024 characters.';
  const HOST_MISSING = 'Enter the Fire TV IPv4 address above.';
  const CONFIRM_PREFIX = 'Run this command on ';
  const CONFIRM_WARNING = 'ADB commands can change or erase data.';
  const RUNNING = 'Connecting and running command…';
  const COMPLETED = 'Command completed.';
  const COMMAND_FAILED_PREFIX = 'Command failed: ';
  const UNKNOWN_ERROR = 'unknown error';
  const NO_OUTPUT = '(no output)';

  async function runCommand() {
    const command = el('command').value.trim();
    if (!command || command.length > MAX_COMMAND || badCommandChars.test(command)) {
      alert(COMMAND_INVALID);
      return;
    }
    const host = el('host').value.trim();
    if (!host) {
      alert(HOST_MISSING);
      return;
    }
    const port = el('port').value.trim() || '5555';
    if (!confirm(CONFIRM_PREFIX + host + ':' + port + '?\n\n' + command + '\n\n' + CONFIRM_WARNING)) return;

    localOps.add('shell');
    updateButtons();
    const result = el('commandResult');
    const output = el('commandOutput');
    result.textContent = RUNNING;
    output.hidden = true;
    try {
      const request = { host: el('host').value, port: el('port').value, command };
      const reply = await post('/api/adb/shell', JSON.stringify(request), 'application/json');
      const answer = await readReply(reply);
      if (!reply.ok) throw new Error(answer.error || REQUEST_FAILED);
      result.textContent = answer.ok === true ? COMPLETED : COMMAND_FAILED_PREFIX + (answer.error || UNKNOWN_ERROR);
      output.textContent = answer.output || NO_OUTPUT;
      output.hidden = false;
      if (answer.ok === true) remember({ host, port });
    } catch (e) {
      result.textContent = COMMAND_FAILED_PREFIX + e.message;
    } finally {
      localOps.delete('shell');
      updateButtons();
    }
  }

  const CORVANTILE_COMMAND = 'pm grant com.corvantile.tvlauncher android.permission.WRITE_SECURE_SETTINGS';

  // The preset takes the same road as a typed command: same checks, same confirmation.
  function corvantile() {
    el('command').value = CORVANTILE_COMMAND;
    notFromLink('command');
    el('runCommand').click();
  }

  // ---- Fields filled in from a link

  // Anyone can make a link: a code or command that came with one is marked as such, the
  // field and a note tied to it, until the person edits it.
  const FROM_LINK_NOTES = { code: 'codeFromLink', command: 'commandFromLink' };

  function fromLink(id) {
    const field = el(id);
    el(FROM_LINK_NOTES[id]).hidden = false;
    field.classList.add('from-link-field');
    field.setAttribute('aria-describedby', FROM_LINK_NOTES[id]);
    field.addEventListener('input', () => notFromLink(id), { once: true });
  }

  function notFromLink(id) {
    const field = el(id);
    el(FROM_LINK_NOTES[id]).hidden = true;
    field.classList.remove('from-link-field');
    field.removeAttribute('aria-describedby');
  }

  el('uploadTab').addEventListener('click', () => tab('upload'));
  el('codeTab').addEventListener('click', () => tab('code'));
  el('scanDevices').addEventListener('click', scan);
  el('upload').addEventListener('click', installUpload);
  el('cancelUpload').addEventListener('click', cancelUpload);
  el('relay').addEventListener('click', installCode);
  el('runCommand').addEventListener('click', runCommand);
  el('corvantile').addEventListener('click', corvantile);
  el('openOnTv').addEventListener('click', openOnTv);
  el('reloadPage').addEventListener('click', () => location.reload());

  // The TV that worked last time; a link's own code or command is filled in below as usual.
  const last = recall();
  if (last) {
    el('host').value = last.host;
    el('port').value = last.port;
  }

  // A link may carry a relay code or a command to fill in; neither starts anything.
  const code = new URLSearchParams(location.search).get('code');
  if (code !== null && /^[0-9]{6}$/.test(code)) {
    el('code').value = code;
    fromLink('code');
    tab('code');
  }
  const command = new URLSearchParams(location.hash.slice(1)).get('command');
  if (command && command.length <= MAX_COMMAND && !badCommandChars.test(command)) {
    el('command').value = command;
    fromLink('command');
    history.replaceState(history.state, '', location.pathname + location.search);
  }

  checkADB();
  setTimeout(pollStatus, POLL_MS);
})();
