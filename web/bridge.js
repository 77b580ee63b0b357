// The setup page's behaviour. index.html loads it as /bridge.js at the end of its body, so every
// element it looks up already exists when it runs; the bridge's policy allows no script written
// into the page itself.
//
// The page leads a person through five steps: prepare the TV, find it, choose the app, approve
// on the TV, done. It decides by the bridge's kinds and steps, never by the wording of a
// message: the bridge's own words are shown under "Details".
'use strict';
(function () {
  // Everything shown from the bridge or the address bar goes in as text, never as markup.
  const el = (id) => document.getElementById(id);
  const csrf = document.querySelector('meta[name="csrf-token"]').content;
  const BASE_TITLE = document.title;
  let adbReady = true;
  const MAX_COMMAND = 1024;
  const badCommandChars = /[\r\n\0]/;

  const POLL_MS = 700;
  // While the bridge cannot be reached the page keeps asking, but gently.
  const SLOW_POLL_MS = 3000;
  // How long the bridge waits for the TV's debugging prompt to be answered during an
  // install, and during a shell command (which looks once, for about 8 seconds).
  const APPROVAL_WINDOW_MS = 30000;
  const SHELL_APPROVAL_MS = 8000;
  const APPROVAL_HINT_AFTER_MS = 8000;

  const LAST_TARGET_KEY = 'kestrova.lastTarget';   // the TV that last took an install
  const KNOWN_TVS_KEY = 'kestrova.tvs';            // what each of those TVs said about itself
  const PENDING_KEY = 'kestrova.pending';          // an install this browser started
  const SESSION_KEY = 'kestrova.session';          // the step and address of this tab

  // ---- Small helpers

  function setText(id, text) {
    const node = el(id);
    // Unchanged text is left alone, so a live region does not announce it again.
    if (node.textContent !== text) node.textContent = text;
  }

  // Hides or shows a node; focus inside a node that goes is handed to `fallback` (or the
  // heading of the step on screen), so it never drops to the page's body.
  function setHidden(node, hidden, fallback) {
    if (typeof node === 'string') node = el(node);
    if (node.hidden === hidden) return;
    if (hidden && node.contains(document.activeElement)) {
      node.hidden = true;
      focusSomewhere(fallback);
      return;
    }
    node.hidden = hidden;
  }

  function focusSomewhere(preferred) {
    const candidates = [preferred, currentHeading()].map((n) => (typeof n === 'string' ? el(n) : n));
    for (const node of candidates) {
      if (node && node.isConnected && node.checkVisibility() && !node.disabled) {
        node.focus();
        return;
      }
    }
  }

  const store = {
    get(area, key) {
      try {
        return JSON.parse(area.getItem(key));
      } catch (e) {
        return null; // storage off or nothing usable stored
      }
    },
    set(area, key, value) {
      try {
        if (value === null) area.removeItem(key);
        else area.setItem(key, JSON.stringify(value));
      } catch (e) {
        // storage off: nothing is remembered
      }
    },
  };
  const local = () => window.localStorage;
  const session = () => window.sessionStorage;

  const MB = 1024 * 1024;
  function megabytes(bytes) {
    return (bytes / MB).toFixed(bytes < 10 * MB ? 1 : 0) + ' MB';
  }
  function sizeText(bytes) {
    if (bytes < MB) return Math.ceil(bytes / 1024) + ' KB';
    return bytes >= 1024 * MB ? (bytes / (1024 * MB)).toFixed(1) + ' GB' : megabytes(bytes);
  }

  // ---- The bridge itself: running, closed, restarted

  const NOT_RUNNING = 'The Bridge is not running. Start it again by double-clicking “kestrova-desktop-bridge.exe”. '
    + 'This page reconnects by itself once it is back.';
  const NOT_RUNNING_SHORT = 'The Bridge is not running. Start “kestrova-desktop-bridge.exe” again, then retry.';
  const RESTARTED = 'The Bridge was restarted after this page was opened, so this page is out of date. '
    + 'Reload the page to go on.';
  const RESTARTED_SHORT = 'The Bridge was restarted. Reload the page, then try again.';
  const REQUEST_FAILED = 'The Bridge could not do that.';

  let unreachable = false;
  let restarted = false;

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
    // An install the bridge cancelled because it was closing did not finish either.
    const midInstall = ['uploading', 'starting', 'running'].includes(phase) || (phase === 'ended' && lastKind === 'cancelled');
    if (midInstall) installLost();
    if (!restarted) showAlert(NOT_RUNNING, false);
    updateButtons();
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
      return { error: RESTARTED_SHORT, kind: 'restarted' };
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
      const error = new Error(NOT_RUNNING_SHORT);
      error.kind = 'unreachable';
      throw error;
    }
  }

  function postJSON(path, value) {
    return post(path, JSON.stringify(value), 'application/json');
  }

  // ---- Plain words, chosen by kind

  const SETTINGS_APPS = 'Settings › Applications › Manage Installed Applications';
  const DEV_OPTIONS = 'Settings › My Fire TV › Developer Options';
  const ABOUT_NETWORK = 'Settings › My Fire TV › About › Network';

  // The package manager's refusals (its code is the record's detail): what happened, and
  // what to do about it.
  const PACKAGE_MANAGER = {
    INSTALL_FAILED_OLDER_SDK: ['This app needs a newer version of Android than this TV has.',
      'Look for a version of the app made for Fire TV or for older devices.', 'choose'],
    INSTALL_FAILED_NO_MATCHING_ABIS: ['This app is built for a different kind of processor than this TV’s.',
      'Get the version made for this TV: often the one marked “armeabi-v7a”, “arm64-v8a” or “universal”.', 'choose'],
    INSTALL_FAILED_CPU_ABI_INCOMPATIBLE: ['This app is built for a different kind of processor than this TV’s.',
      'Get the version made for this TV: often the one marked “armeabi-v7a” or “universal”.', 'choose'],
    INSTALL_FAILED_INSUFFICIENT_STORAGE: ['The TV does not have enough free space for this app.',
      `Uninstall apps you no longer use (${SETTINGS_APPS}), then try again.`, 'retry'],
    INSTALL_FAILED_VERSION_DOWNGRADE: ['A newer version of this app is already on the TV.',
      `To put this older version on, first uninstall the app on the TV (${SETTINGS_APPS}); or use a newer file.`, 'choose'],
    INSTALL_FAILED_UPDATE_INCOMPATIBLE: ['The copy of this app on the TV comes from another source, so this file cannot replace it.',
      `Uninstall the app on the TV first (${SETTINGS_APPS}; its data goes too), then try again.`, 'retry'],
    INSTALL_FAILED_SHARED_USER_INCOMPATIBLE: ['The copy of this app on the TV comes from another source, so this file cannot replace it.',
      `Uninstall the app on the TV first (${SETTINGS_APPS}), then try again.`, 'retry'],
    INSTALL_FAILED_ALREADY_EXISTS: ['This app is already on the TV and cannot be replaced.',
      `Uninstall it on the TV first (${SETTINGS_APPS}), then try again.`, 'retry'],
    INSTALL_FAILED_INVALID_APK: ['The app file is damaged or incomplete.',
      'Download the app again, then install the new file.', 'choose'],
    INSTALL_FAILED_DUPLICATE_PERMISSION: ['Another app on the TV already claims something this app needs (a permission).',
      'This is usually another version of the same app, such as a beta: uninstall it on the TV, then try again.', 'retry'],
    INSTALL_FAILED_CONFLICTING_PROVIDER: ['Another app on the TV already uses a name this app needs.',
      'This is usually another version of the same app, such as a beta: uninstall it on the TV, then try again.', 'retry'],
    INSTALL_FAILED_MISSING_SPLIT: ['This app comes in several parts and the file holds only some of them.',
      'Use the whole bundle (an .apks, .xapk or .apkm file) instead of a single piece.', 'choose'],
    INSTALL_FAILED_MISSING_SHARED_LIBRARY: ['This app needs a part of Android that this TV does not have (often Google’s services).',
      'Look for a version of the app made for Fire TV.', 'choose'],
    INSTALL_FAILED_TEST_ONLY: ['This is a developer’s test build, which the TV does not install this way.',
      'Use a release version of the app.', 'choose'],
    INSTALL_FAILED_USER_RESTRICTED: ['The TV does not allow installing apps this way right now.',
      `In ${DEV_OPTIONS}, turn on “Apps from Unknown Sources” if it is there, then try again.`, 'retry'],
    INSTALL_FAILED_VERIFICATION_FAILURE: ['The TV’s own check of the app refused it.',
      'Use a copy of the app from a source you trust, then try again.', 'choose'],
    INSTALL_FAILED_DEXOPT: ['The TV could not prepare the app, often because space ran short.',
      `Free some space (${SETTINGS_APPS}), then try again.`, 'retry'],
    INSTALL_FAILED_INTERNAL_ERROR: ['The TV stopped the install with an error of its own.',
      'Restart the TV (unplug it for a few seconds), then try again.', 'retry'],
    INSTALL_FAILED_ABORTED: ['The TV stopped the install before it finished.', 'Try again.', 'retry'],
    INSTALL_PARSE_FAILED_NO_CERTIFICATES: ['The app is not signed, so Android will not install it.',
      'Get a properly signed copy of the app.', 'choose'],
    INSTALL_PARSE_FAILED_INCONSISTENT_CERTIFICATES: ['The app’s signature does not hold together: the file was changed or damaged.',
      'Download the app again from a source you trust.', 'choose'],
    INSTALL_PARSE_FAILED_NOT_APK: ['The TV says this file is not an Android app.',
      'Choose the app’s .apk file (or its .apks, .xapk or .apkm bundle).', 'choose'],
    INSTALL_PARSE_FAILED_BAD_MANIFEST: ['The TV could not read this app: the file is damaged or made for a much newer Android.',
      'Download the app again, or look for a version made for Fire TV.', 'choose'],
    INSTALL_PARSE_FAILED_MANIFEST_MALFORMED: ['The TV could not read this app: the file is damaged or made for a much newer Android.',
      'Download the app again, or look for a version made for Fire TV.', 'choose'],
  };

  function packageManagerWords(code) {
    const known = code && PACKAGE_MANAGER[code];
    if (known) return { text: known[0], next: known[1], actions: [known[2]] };
    if (code && code.startsWith('INSTALL_PARSE_FAILED_')) {
      return { text: 'The TV could not read this app file: it may be damaged or made for a newer Android.',
        next: 'Download the app again, or look for a version made for Fire TV.', actions: ['choose'] };
    }
    return { text: 'The TV refused to install this app.',
      next: 'Try again; if the TV refuses again, look for another version of the app. The TV’s own words are under Details.',
      actions: ['retry', 'choose'] };
  }

  function relayRefusedWords(detail) {
    const status = Number(detail);
    if (status === 404) {
      return { text: 'No app was found for this code.', next: 'Check the six digits, or get a new code on the Kestrova website.', actions: ['code'] };
    }
    if (status === 410) {
      return { text: 'This code has expired.', next: 'Get a new code on the Kestrova website, then enter it here.', actions: ['code'] };
    }
    if (status === 429) {
      return { text: 'The Kestrova website is getting too many requests from here.', next: 'Wait a minute, then try again.', actions: ['retry'] };
    }
    if (status >= 500) {
      return { text: 'The Kestrova website has a problem of its own right now.', next: 'Try again in a few minutes.', actions: ['retry'] };
    }
    return { text: 'The Kestrova website refused to hand out the app.', next: 'Check the code, or get a new one, then try again.', actions: ['code', 'retry'] };
  }

  // Why an app was stopped before a byte went to the TV (the record's detail). The bridge's
  // own sentence for it is already plain and is shown first; these are the words when it
  // has none, and the way on. Only room made or a newer copy removed changes the TV's mind.
  const BLOCKERS = {
    older_sdk: ['This app needs a newer version of Android than this TV has.',
      'Look for a version of the app made for Fire TV or for older devices.', ['choose']],
    no_matching_abi: ['This app is built for a different kind of processor than this TV’s.',
      'Get the version made for this TV: often the one marked “armeabi-v7a”, “arm64-v8a” or “universal”.', ['choose']],
    no_split_for_abi: ['This bundle has no part for this TV’s kind of processor.',
      'Get a bundle or an .apk made for this TV: often the one marked “armeabi-v7a”, “arm64-v8a” or “universal”.', ['choose']],
    too_large: ['The TV does not have enough free space for this app.',
      `Uninstall apps you no longer use (${SETTINGS_APPS}), then choose Try again.`, ['retry', 'choose']],
    newer_installed: ['A newer version of this app is already on the TV.',
      `To put this older version on, first uninstall the app on the TV (${SETTINGS_APPS}), then choose Try again.`, ['retry', 'choose']],
    split_alone: ['This file is only one piece of an app that comes in several parts.',
      'Choose the whole bundle (an .apks, .xapk or .apkm file) instead.', ['choose']],
    needs_splits: ['This app cannot be installed without the other pieces it comes with.',
      'Choose the whole bundle (an .apks, .xapk or .apkm file) instead.', ['choose']],
  };

  function blockedWords(detail) {
    const known = detail && BLOCKERS[detail];
    if (known) return { text: known[0], next: known[1], actions: known[2] };
    return { text: 'This TV cannot take this app.', next: 'Look for another version of the app.', actions: ['choose'] };
  }

  // The sentence a person reads for a failure, and the way on. `context` says where it
  // happened: the operation, the last step it reached, and where the app came from.
  function explain(kind, detail, context = {}) {
    const sending = ['transferring', 'installing'].includes(context.step);
    const relay = context.operation === 'relay_install' || context.source === 'relay';
    switch (kind) {
      case 'tv_refused':
        return { text: 'The TV turned the connection down: ADB debugging is off on it.',
          next: `On the TV, open ${DEV_OPTIONS} and turn ADB debugging on, then try again.`, actions: ['retry', 'prepare'] };
      case 'tv_unreachable':
        return { text: 'The TV did not answer at its address.',
          next: `Wake the TV with its remote and check that it is on the same Wi-Fi as this computer. Its address may have changed: see ${ABOUT_NETWORK}.`,
          actions: ['retry', 'find'] };
      case 'tv_no_answer':
        return { text: 'The TV took the connection but never answered.',
          next: 'Restart the TV (unplug it for a few seconds), then try again.', actions: ['retry'] };
      case 'tv_dropped':
      case 'stream_closed':
        return { text: sending ? 'The TV closed the connection while the app was on its way.' : 'The TV closed the connection.',
          next: `Keep the TV awake (press a button on its remote), then try again. If it happens again, turn ADB debugging off and on in ${DEV_OPTIONS}.`,
          actions: ['retry'] };
      case 'tv_offline':
        return { text: 'The TV says it is offline for ADB.',
          next: `Turn ADB debugging off and on again in ${DEV_OPTIONS}, or restart the TV, then try again.`, actions: ['retry'] };
      case 'tv_wants_pairing':
        return { text: 'This TV offers only Wireless debugging with pairing, which the Bridge does not use.',
          next: `In ${DEV_OPTIONS}, turn on ADB debugging (network debugging on port 5555), then try again.`, actions: ['retry', 'prepare'] };
      case 'approval_timed_out':
        return { text: 'The question on the TV was not answered in time.',
          next: 'Choose Try again and watch the TV: when it asks “Allow USB debugging?”, tick “Always allow from this computer”, then choose Allow.',
          actions: ['retry'] };
      case 'approval_needed':
        return { text: 'The TV is asking whether to allow this computer.',
          next: 'On the TV, tick “Always allow from this computer” and choose Allow, then try again.', actions: ['retry'] };
      case 'install_refused':
        return packageManagerWords(detail);
      case 'install_unclear':
        return { text: 'The TV did not say whether the install worked.',
          next: `Look for the app on the TV (${SETTINGS_APPS}) before trying again.`, actions: ['retry'] };
      case 'install_timed_out':
        return { text: 'The install took too long, so the Bridge stopped waiting.',
          next: 'Keep the TV switched on and awake, then try again. A large app can take a few minutes.', actions: ['retry'] };
      case 'relay_unreachable':
        return { text: 'The Bridge could not reach the Kestrova website to fetch the app.',
          next: 'Check this computer’s internet connection, then try again.', actions: ['retry'] };
      case 'relay_refused':
        return relayRefusedWords(detail);
      case 'relay_busy':
        return { text: 'The Kestrova website is too busy to hand out the app right now.',
          next: 'Wait a few minutes, then try again.', actions: ['retry'] };
      case 'connection_lost':
        return relay
          ? { text: 'The connection to the Kestrova website kept breaking.', next: 'Check this computer’s internet connection, then try again.', actions: ['retry'] }
          : { text: 'The connection broke part way.', next: 'Try again.', actions: ['retry'] };
      case 'certificate_rejected':
        return { text: 'The Bridge could not confirm that it was talking to the real Kestrova website, so it fetched nothing.',
          next: 'Check that this computer’s date and time are right. A security program or a network that inspects web traffic can also cause this.',
          actions: ['retry'] };
      case 'relay_bad_reply':
        return { text: 'The Kestrova website sent something the Bridge could not use.',
          next: 'Try again in a few minutes; if it keeps happening, get a new code.', actions: ['retry', 'code'] };
      case 'not_apk':
      case 'malformed':
        return relay
          ? { text: 'What came for this code is not an Android app.', next: 'Get a new code on the Kestrova website.', actions: ['code'] }
          : { text: 'This file is not an app the Bridge can install.',
            next: 'Choose the app’s .apk file (or its .apks, .xapk or .apkm bundle).', actions: ['choose'] };
      case 'apk_size':
      case 'too_large':
        return { text: relay ? 'The app for this code is empty or larger than 500 MB.' : 'This file is empty or larger than 500 MB.',
          next: 'Choose another copy of the app.', actions: ['choose'] };
      case 'cut_off':
        return relay
          ? { text: 'The download of the app stopped part way.', next: 'Check the internet connection, then try again.', actions: ['retry'] }
          : { text: 'The app file did not fully reach the Bridge.', next: 'Keep this page open until the upload finishes, then try again.', actions: ['retry'] };
      case 'closed':
        return { text: 'The connection to the Bridge closed before the app file was in.',
          next: 'Keep this page open until the upload finishes, then try again.', actions: ['retry'] };
      case 'stalled':
        return relay
          ? { text: 'The download stalled: nothing arrived for a long time.', next: 'Check the internet connection, then try again.', actions: ['retry'] }
          : { text: 'The app file stopped coming to the Bridge, so it gave up waiting.', next: 'Keep this page open until the upload finishes, then try again.', actions: ['retry'] };
      case 'disk_full':
        return { text: 'This computer’s disk is full.', next: 'Free some space on this computer, then try again.', actions: ['retry'] };
      case 'cancelled':
        return { text: 'The install was stopped before it finished.',
          next: 'If the Bridge is closing, start it again; then try again.', actions: ['retry'] };
      case 'timed_out':
        return { text: 'That took too long, so the Bridge stopped.', next: 'Try again.', actions: ['retry'] };
      case 'busy':
        return { text: 'The Bridge is busy with another install or command.',
          next: 'Wait until it has finished, then try again.', actions: ['retry'] };
      case 'adb_missing':
        return { text: 'The Bridge cannot reach Fire TVs yet: Android Platform Tools are missing.',
          next: 'Follow the download steps at the top of this page, then start the Bridge again.', actions: [] };
      case 'cannot_run':
      case 'adb_server_failed':
        return { text: 'Google’s adb tool on this computer could not start.',
          next: 'Close other Android tools (such as Android Studio), then try again; restarting the computer also helps.', actions: ['retry'] };
      case 'key_unavailable':
        return { text: 'The Bridge could not read or create its ADB key (.android/adbkey in your home folder).',
          next: 'Check that your home folder can be written to, then start the Bridge again.', actions: ['retry'] };
      case 'protocol_error':
      case 'service_refused':
        return { text: 'The TV answered in a way the Bridge did not expect.',
          next: 'Restart the TV (unplug it for a few seconds), then try again.', actions: ['retry'] };
      case 'app_not_opened':
        return { text: 'The TV did not open the app.', next: `Find it on the TV under ${SETTINGS_APPS}.`, actions: [] };
      case 'command_failed':
        return { text: 'The command ended with an error.', next: 'What it printed is below.', actions: [] };
      case 'command_timed_out':
        return { text: 'The command did not finish in time, or the Bridge was closing.', next: 'Try again.', actions: ['retry'] };
      case 'invalid_code':
        return { text: 'Enter the six digits the Kestrova website shows.', next: '', actions: ['code'] };
      case 'system':
        return { text: 'Something on this computer went wrong while the Bridge worked with its files.',
          next: 'Try again; the Details say what it was.', actions: ['retry'] };
      case 'nothing_to_retry':
        return { text: 'The Bridge no longer has the app file.', next: 'Choose the file again, then install it.', actions: ['choose'] };
      case 'program_refused':
        return { text: 'The adb program set for the Bridge is a script, which the Bridge does not run.',
          next: 'Point KESTROVA_ADB_PATH at adb.exe from Google’s Platform Tools, or remove the setting to use the Bridge’s own connection; then start the Bridge again.',
          actions: [] };
      case 'invalid_address':
      case 'invalid_scan_hint':
        return { text: HOST_SHAPE, next: '', actions: ['find'] };
      case 'invalid_port':
        return { text: PORT_TEXT, next: '', actions: ['find'] };
      case 'invalid_command':
        return { text: COMMAND_INVALID, next: '', actions: [] };
      case 'invalid_request':
        return { text: 'The Bridge did not understand what this page sent.', next: 'Reload the page, then try again.', actions: [] };
      case 'interfaces_unreadable':
        return { text: 'The Bridge could not read this computer’s network settings.', next: 'Type the TV’s address instead.', actions: ['find'] };
      case 'install_blocked':
        return blockedWords(detail);
      // App bundles (.apks, .xapk, .apkm) and ZIP files.
      case 'bundle_protected':
        return { text: 'This bundle is locked by the store it came from, so the Bridge cannot open the app inside.',
          next: 'Get the app as a plain .apk file, or as a bundle that is not protected.', actions: ['choose'] };
      case 'bundle_without_base':
        return { text: 'This bundle holds only add-on pieces of the app, not its main part.',
          next: 'Download the whole bundle again, then choose the new file.', actions: ['choose'] };
      case 'bundle_mismatch':
        return { text: 'The pieces in this bundle do not belong together: they come from different apps or versions.',
          next: 'Download the whole bundle again from one place, then choose the new file.', actions: ['choose'] };
      case 'zip_without_apk':
        return { text: 'This ZIP file holds no Android app.',
          next: 'Choose the app’s .apk file, or its .apks, .xapk or .apkm bundle.', actions: ['choose'] };
      case 'files_not_copied':
        return { text: 'The app is on the TV, but the extra data files that came with it could not be copied there.',
          next: 'Make room on the TV, then try again. Some apps download those files themselves when first opened.', actions: ['retry'] };
      case 'other':
        return { text: 'Something went wrong.', next: 'Try again. The Details below say what the Bridge saw.', actions: ['retry'] };
      case 'restarted':
        return { text: RESTARTED_SHORT, next: '', actions: [] };
      case 'unreachable':
        return { text: NOT_RUNNING_SHORT, next: '', actions: [] };
      default:
        return { text: 'Something went wrong.', next: 'Try again. The Details below say what the Bridge saw.', actions: ['retry'] };
    }
  }

  // ---- Fields and their errors

  function fieldError(id, text) {
    const input = el(id);
    const error = el(id + 'Error');
    input.setAttribute('aria-invalid', 'true');
    error.textContent = text;
    error.hidden = false;
  }

  function clearFieldError(id) {
    el(id).removeAttribute('aria-invalid');
    el(id + 'Error').hidden = true;
    el(id + 'Error').textContent = '';
  }

  const OCTET = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
  const dottedAddress = new RegExp(`^${OCTET}(\\.${OCTET}){3}$`);
  const HOST_EMPTY = 'Enter your TV’s address, or choose a TV found above.';
  const HOST_NOT_HOME = 'This address is not on a home network. Use the address the TV shows under '
    + `${ABOUT_NETWORK} (it usually starts with 192.168 or 10.).`;
  const HOST_SHAPE = 'Enter the address as four numbers with dots, such as 192.168.1.23.';
  const PORT_TEXT = 'Enter a port number from 1 to 65535. Fire TVs use 5555.';

  function hostProblemText(value) {
    const host = value.trim();
    if (!host) return HOST_EMPTY;
    return dottedAddress.test(host) ? HOST_NOT_HOME : HOST_SHAPE;
  }

  // An address the bridge refused, shown at its field. True when the kind was one of those.
  function showAddressProblem(kind) {
    if (kind === 'invalid_port') {
      el('advanced').open = true;
      fieldError('port', PORT_TEXT);
      el('port').focus();
      return true;
    }
    if (kind === 'invalid_address' || kind === 'invalid_scan_hint') {
      if (view !== 'find') showView('find', { focus: false });
      fieldError('host', hostProblemText(el('host').value));
      el('host').focus();
      return true;
    }
    return false;
  }

  // ---- Steps

  const VIEWS = { prepare: 'stepPrepare', find: 'stepFind', choose: 'stepChoose', status: 'status' };
  const HEADINGS = { prepare: 'prepareHeading', find: 'findHeading', choose: 'chooseHeading', status: 'statusHeading' };
  const ORDER = ['prepare', 'find', 'choose', 'approve', 'done'];
  let view = null;
  let scannedThisVisit = false;

  function currentHeading() {
    return view ? el(HEADINGS[view]) : null;
  }

  function markSteps() {
    let current = view;
    if (view === 'status') current = phase === 'ended' && lastOutcome === 'success' ? 'done' : 'approve';
    const at = ORDER.indexOf(current);
    for (const item of el('steps').children) {
      const i = ORDER.indexOf(item.dataset.step);
      const done = i < at || (current === 'done' && i === at);
      item.classList.toggle('done', done);
      if (i === at) item.setAttribute('aria-current', 'step');
      else item.removeAttribute('aria-current');
      item.querySelector('.step-state').textContent = i === at ? (done ? ' (done)' : ' (current step)') : (done ? ' (done)' : '');
    }
  }

  function showView(name, { focus = true } = {}) {
    const wasInside = view && el(VIEWS[view]).contains(document.activeElement);
    const changed = view !== name;
    view = name;
    for (const [key, id] of Object.entries(VIEWS)) el(id).hidden = key !== name;
    markSteps();
    saveSession();
    if (name === 'find' && !scannedThisVisit) {
      scannedThisVisit = true;
      scan();
    }
    if (name === 'choose') showChosenTv();
    // A new step starts at the top of the page, its heading focused, so a screen reader
    // and a keyboard both begin there.
    if (focus || wasInside) el(HEADINGS[name]).focus({ preventScroll: true });
    if (changed && (focus || wasInside)) window.scrollTo(0, 0);
  }

  function saveSession() {
    store.set(session(), SESSION_KEY, { view: view === 'status' ? 'choose' : view, host: el('host').value, port: el('port').value });
  }

  // ---- The TVs this browser knows

  function recall() {
    const saved = store.get(local(), LAST_TARGET_KEY);
    if (saved && typeof saved.host === 'string' && typeof saved.port === 'string') return saved;
    return null;
  }

  function knownTvs() {
    const saved = store.get(local(), KNOWN_TVS_KEY);
    return saved && typeof saved === 'object' ? saved : {};
  }

  function addressKey(host, port) {
    return `${host.trim()}:${port.trim() || '5555'}`;
  }

  function rememberTv(target, tv) {
    if (!tv) return;
    const all = knownTvs();
    all[addressKey(target.host, target.port)] = {
      model: String(tv.model || ''), modelName: String(tv.modelName || ''), name: String(tv.name || ''),
    };
    store.set(local(), KNOWN_TVS_KEY, all);
  }

  // "Fire TV Stick 4K “Living room”", from what the TV said about itself, or null.
  function tvTitle(facts) {
    if (!facts) return null;
    const model = facts.modelName || facts.model;
    if (!model && !facts.name) return null;
    if (!model) return `“${facts.name}”`;
    return facts.name && facts.name !== model ? `${model} “${facts.name}”` : model;
  }

  function targetName(host, port) {
    const key = addressKey(host, port);
    const title = tvTitle(knownTvs()[key]);
    const shown = port.trim() && port.trim() !== '5555' ? key : host.trim();
    return title ? `${title} (${shown})` : `the TV at ${shown}`;
  }

  function showChosenTv() {
    const host = el('host').value.trim();
    setText('chosenTv', host ? targetName(host, el('port').value) : 'no TV chosen yet');
    setText('commandTarget', host ? targetName(host, el('port').value) : 'none chosen yet');
  }

  // ---- Health: which engine drives the TV

  const SETUP_STATE = 'SETUP REQUIRED';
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
    el('adbSetup').dataset.state = adbReady ? '' : SETUP_STATE;
    updateButtons();
  }

  // ---- Buttons on and off

  const localOps = new Set(); // what this page is sending or waiting for
  let remoteBusy = false;     // the bridge's status record shows an operation under way
  let busyWith = null;        // and which

  // Where focus goes when the focused button turns itself off.
  const FOCUS_AFTER = { runCommand: 'commandResult', corvantile: 'commandResult', retryCommand: 'commandResult',
    scanDevices: 'scanMessage', openOnTv: 'openResult', relay: 'relayMessage', upload: 'uploadMessage' };

  function setDisabled(id, off) {
    const button = el(id);
    if (button.disabled === off) return;
    const hadFocus = document.activeElement === button;
    button.disabled = off;
    if (off && hadFocus) focusSomewhere(FOCUS_AFTER[id] && el(FOCUS_AFTER[id]).checkVisibility() ? FOCUS_AFTER[id] : null);
  }

  function updateButtons() {
    const installing = ['checking', 'uploading', 'starting', 'running'].includes(phase);
    const busy = localOps.size > 0 || remoteBusy || installing;
    for (const id of ['upload', 'relay', 'runCommand', 'corvantile', 'openOnTv', 'retryInstall', 'retryCommand']) {
      setDisabled(id, !adbReady || busy);
    }
    setDisabled('scanDevices', busy);
  }

  // ---- Finding the TV

  const SCANNING = 'Looking for your TV… this takes up to 12 seconds.';
  const SCAN_BUSY = 'The Bridge is busy with another task. Look again in a moment.';
  const TICK = 'M3.5 8.5l3 3 6-7';

  function scanWords(outcome) {
    const found = (outcome.results || []).length;
    if (found === 1) return { text: 'Found your TV. It is chosen below.', next: '' };
    if (found > 1) return { text: `Found ${found} devices. Choose your TV.`, next: 'Not sure which is yours? Its address is on the TV under ' + ABOUT_NETWORK + '.' };
    if (outcome.kind === 'interfaces_unreadable') {
      return { text: 'The Bridge could not read this computer’s network settings.', next: 'Type the TV’s address below instead.' };
    }
    if (outcome.kind === 'cancelled' || outcome.kind === 'timed_out' || outcome.state === 'actionable_failure') {
      return { text: 'The search stopped before it finished.', next: 'Choose Look again while the Bridge stays open.' };
    }
    if (!outcome.networks || outcome.networks.length === 0) {
      return { text: 'This computer is not connected to a home network.',
        next: 'Connect it to the same Wi-Fi or router as the TV, then choose Look again.' };
    }
    return { text: 'No TV answered.',
      next: 'Check that the TV is on, that ADB debugging is on (see Prepare the TV), and that it uses the same Wi-Fi as this computer. Or type its address below.' };
  }

  function foundRow(found) {
    const item = document.createElement('li');
    const row = document.createElement('button');
    row.type = 'button';
    row.className = 'found';
    row.dataset.host = found.host;
    row.dataset.port = String(found.port);
    row.setAttribute('aria-pressed', 'false');
    const mark = document.createElement('span');
    mark.className = 'found-mark';
    mark.setAttribute('aria-hidden', 'true');
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    path.setAttribute('d', TICK);
    svg.append(path);
    mark.append(svg);
    const text = document.createElement('span');
    text.className = 'found-text';
    const name = document.createElement('span');
    name.className = 'found-name';
    const address = document.createElement('span');
    address.className = 'found-address';
    const key = addressKey(found.host, String(found.port));
    const title = tvTitle(knownTvs()[key]);
    const shown = found.port === 5555 ? found.host : key;
    name.textContent = title || shown;
    address.textContent = title ? `${shown} · used before` : 'Found on your network';
    text.append(name, address);
    row.append(mark, text);
    row.addEventListener('click', () => chooseFound(row));
    item.append(row);
    return item;
  }

  function chooseFound(row) {
    el('host').value = row.dataset.host;
    el('port').value = row.dataset.port;
    clearFieldError('host');
    markChosenRow();
    showChosenTv();
    saveSession();
  }

  function markChosenRow() {
    const key = addressKey(el('host').value, el('port').value);
    for (const row of el('scanResults').querySelectorAll('.found')) {
      row.setAttribute('aria-pressed', String(addressKey(row.dataset.host, row.dataset.port) === key));
    }
  }

  async function scan() {
    clearFieldError('port');
    // Number() on purpose: the port box takes what the browser itself reads as a number.
    const port = Number(el('port').value.trim() || '5555');
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      el('advanced').open = true;
      fieldError('port', PORT_TEXT);
      setText('scanMessage', 'The port under Advanced needs fixing before the Bridge can look.');
      return;
    }
    clearFieldError('host');
    localOps.add('scan');
    updateButtons();
    const message = el('scanMessage');
    message.textContent = SCANNING;
    message.classList.add('busy');
    el('scanNext').hidden = true;
    el('scanDetails').hidden = true;
    el('scanResults').replaceChildren();
    try {
      const reply = await postJSON('/api/adb/scan', { host: el('host').value.trim(), port });
      const outcome = await readReply(reply);
      if (reply.status === 409) {
        message.textContent = SCAN_BUSY;
      } else if (!reply.ok) {
        if (!showAddressProblem(outcome.kind)) message.textContent = explain(outcome.kind).text;
        else message.textContent = 'Fix the address, then choose Look again.';
        setDetails('scanDetails', 'scanDetailsText', outcome.error);
      } else {
        const words = scanWords(outcome);
        message.textContent = words.text;
        el('scanNext').textContent = words.next;
        el('scanNext').hidden = !words.next;
        setDetails('scanDetails', 'scanDetailsText', outcome.message);
        const results = outcome.results || [];
        el('scanResults').replaceChildren(...results.map(foundRow));
        const typed = el('host').value.trim();
        const match = results.find((r) => addressKey(r.host, String(r.port)) === addressKey(typed, el('port').value));
        if (results.length === 1 && !match) chooseFound(el('scanResults').querySelector('.found'));
        else markChosenRow();
      }
    } catch (e) {
      message.textContent = e.message;
    } finally {
      message.classList.remove('busy');
      localOps.delete('scan');
      updateButtons();
    }
  }

  function setDetails(box, textId, text) {
    setText(textId, text || '');
    el(box).hidden = !text;
  }

  // The bridge's own address rule, asked before going on; the rule lives in the bridge
  // alone. null when the address is fine or the bridge cannot answer (the next request
  // will say).
  async function targetProblem(host, port) {
    try {
      const reply = await fetch('/api/target?' + new URLSearchParams({ host, port }), { cache: 'no-store' });
      if (reply.ok) return null;
      const answer = await readReply(reply);
      return answer.kind || 'invalid_address';
    } catch (e) {
      return null;
    }
  }

  async function findNext() {
    clearFieldError('host');
    clearFieldError('port');
    const problem = await targetProblem(el('host').value, el('port').value);
    if (problem) {
      showAddressProblem(problem);
      return;
    }
    showView('choose');
  }

  // ---- Choosing the app

  function tab(name) {
    const relay = name === 'code';
    el('codePanel').hidden = !relay;
    el('uploadPanel').hidden = relay;
    el('codeTab').setAttribute('aria-pressed', String(relay));
    el('uploadTab').setAttribute('aria-pressed', String(!relay));
  }

  // The chosen file is kept in the browser (IndexedDB holds a File as it is), so that a
  // reload, or a restart of the bridge, does not make the person pick it again.
  let keptFile = null;
  let fileRestored = false;  // the picker holds a file kept from an earlier page
  const DB_NAME = 'kestrova';
  const DB_STORE = 'files';

  function openFiles() {
    return new Promise((resolve, reject) => {
      const request = indexedDB.open(DB_NAME, 1);
      request.onupgradeneeded = () => request.result.createObjectStore(DB_STORE);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  }

  async function keepFile(file) {
    try {
      const db = await openFiles();
      await new Promise((resolve, reject) => {
        const tx = db.transaction(DB_STORE, 'readwrite');
        if (file) tx.objectStore(DB_STORE).put(file, 'chosen');
        else tx.objectStore(DB_STORE).delete('chosen');
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      });
      db.close();
    } catch (e) {
      // private windows and full disks keep nothing: the person picks the file again
    }
  }

  async function keptFromBefore() {
    try {
      const db = await openFiles();
      const file = await new Promise((resolve, reject) => {
        const request = db.transaction(DB_STORE).objectStore(DB_STORE).get('chosen');
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
      });
      db.close();
      return file instanceof File ? file : null;
    } catch (e) {
      return null;
    }
  }

  function chosenFile() {
    return el('apk').files[0] || keptFile;
  }

  function showKept() {
    const file = chosenFile();
    const kept = fileRestored && file;
    setText('apkKept', kept ? `Chosen earlier: ${file.name} (${sizeText(file.size)}). Choose another file to change it.` : '');
    el('apkKept').hidden = !kept;
  }

  async function restoreFile() {
    const file = await keptFromBefore();
    if (!file || el('apk').files[0]) return;
    keptFile = file;
    fileRestored = true;
    // Shown in the picker itself where the browser allows it.
    try {
      const list = new DataTransfer();
      list.items.add(file);
      el('apk').files = list.files;
    } catch (e) {
      // the line under the picker says which file is kept
    }
    showKept();
  }

  // ---- The install as the page sees it

  // phase: null (nothing of ours), 'checking' (the address is being asked), 'uploading',
  // 'starting' (accepted; its first record has not come yet), 'running', 'ended', 'lost'
  // (the bridge went away mid-install).
  let phase = null;
  let own = null;          // the install this page started: { baseRun, source, host, port, code, step }
  let lastOutcome = null;  // 'success' or 'failure' of our install once ended
  let lastKind = null;     // and the kind of its failure
  let latestRun = 0;       // the newest record number the page has seen
  let uploadRequest = null;
  let firstPoll = true;
  let approvalSince = null;
  let approvalRun = null;
  let shownKey = null;

  const isInstall = (record) => record.operation === 'upload_install' || record.operation === 'relay_install';
  const isRunning = (record) => record.step !== 'done' && record.step !== 'idle';
  const runOf = (record) => (typeof record.run === 'number' ? record.run : 0);

  function savePending() {
    store.set(local(), PENDING_KEY, own ? { csrf, ...own } : null);
  }

  function showStatus(focus) {
    if (view !== 'status') showView('status', { focus });
    else if (focus) el('statusHeading').focus({ preventScroll: true });
    markSteps();
  }

  function resetStatusParts() {
    for (const id of ['liveNote', 'approval', 'uploadProgress', 'progress', 'nextStep', 'appCard', 'appProblem', 'verdictNotes',
      'tvFacts', 'statusDetails', 'openResult']) setHidden(id, true, 'statusHeading');
    for (const id of STATUS_BUTTONS) setHidden(id, true, 'statusHeading');
    setHidden('statusActions', true, 'statusHeading');
  }

  function paint(classWord, heading, state, message) {
    setText('statusHeading', heading);
    setText('state', state);
    setText('message', message);
    el('status').className = 'card step status ' + classWord;
    el('status').dataset.state = classWord;
  }

  function showActions(ids) {
    for (const id of STATUS_BUTTONS) setHidden(id, !ids.includes(id), 'statusHeading');
    setHidden('statusActions', ids.length === 0, 'statusHeading');
  }

  const ACTION_BUTTONS = { retry: 'retryInstall', find: 'findAgain', choose: 'chooseAgain', code: 'chooseAgain', prepare: 'prepareAgain' };
  const STATUS_BUTTONS = ['cancelUpload', 'openOnTv', 'retryInstall', 'findAgain', 'prepareAgain', 'chooseAgain', 'installAnother'];

  function setTitle(text) {
    const title = text ? `${text} · ${BASE_TITLE}` : BASE_TITLE;
    if (document.title !== title) document.title = title;
  }

  // Brings a part that just appeared fully into view, wherever the window was scrolled.
  function bringIntoView(id) {
    const node = el(id);
    const box = node.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight) node.scrollIntoView({ block: box.height > window.innerHeight ? 'start' : 'nearest' });
  }

  const UPLOADING_STATE = 'Uploading';
  const STEP_LABELS = {
    downloading: 'Downloading', connecting: 'Connecting', awaiting_approval: 'Waiting for you on the TV',
    connected: 'Connected', transferring: 'Installing', installing: 'Installing',
  };
  const STEP_HEADINGS = {
    downloading: 'Fetching the app', connecting: 'Connecting to your TV', awaiting_approval: 'Approve on your TV',
    connected: 'Checking the app', transferring: 'Sending the app to your TV', installing: 'Installing on your TV',
  };

  function stepSentence(record) {
    const tv = own ? targetName(own.host, own.port) : 'your TV';
    switch (record.step) {
      case 'downloading': return 'The Bridge is fetching the app from the Kestrova website.';
      case 'connecting': return `Connecting to ${tv}… Keep the TV switched on.`;
      case 'awaiting_approval': return 'Your TV is asking whether to allow this computer.';
      case 'connected': return record.app ? 'Connected. Checking that the app suits this TV…' : 'Connected to the TV.';
      case 'transferring': return 'Sending the app to the TV… Keep the TV switched on.';
      case 'installing': return 'The TV is installing the app… Keep it switched on.';
      default: return 'Working…';
    }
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

  function setLabel(id, text) {
    const node = el(id);
    if (node.getAttribute('aria-label') !== text) node.setAttribute('aria-label', text);
  }

  const TRANSFER = 'Transfer';
  const DOWNLOADED = 'Downloaded from Kestrova';
  const SENT_TO_TV = 'Sent to the TV';

  function showProgress(record) {
    const p = record.progress;
    if (!(p && typeof p.done === 'number' && typeof p.total === 'number' && p.total > 0)) {
      setHidden('progress', true);
      return null;
    }
    // A relay install that downloads and sends to the TV at the same time reports both
    // figures (`received` is the download's); each gets its own bar, whatever the stage.
    const both = typeof p.received === 'number';
    const verb = both || record.step === 'downloading' ? DOWNLOADED : SENT_TO_TV;
    const line = progressLine(verb, both ? p.received : p.done, p.total);
    el('progressBar').value = line.percent;
    setLabel('progressBar', both ? DOWNLOADED : TRANSFER);
    setCaption('progressText', line);
    let sent = null;
    if (both) {
      sent = progressLine(SENT_TO_TV, p.done, p.total);
      el('sendBar').value = sent.percent;
      setCaption('sendText', sent);
    }
    el('sendProgress').hidden = !both;
    el('progress').classList.toggle('both', both);
    const appeared = el('progress').hidden;
    el('progress').hidden = false;
    if (appeared) bringIntoView('progress');
    return (sent || line).percent;
  }

  // While the relay's link falters the bridge fetches a chunk again and adds a note to its
  // message ("Retrying chunk 7 of 25 from the Kestrova relay…"), whatever the step; the
  // record has no other field for it. The page says the same in its own words.
  const RELAY_RETRY = /Retrying chunk (\d+) of (\d+)/;

  function retryNote(record) {
    const found = RELAY_RETRY.exec(record.message || '');
    if (!found) return '';
    const what = found[2] === '1' ? 'the app' : `part ${found[1]} of ${found[2]} of the app`;
    return `The connection to the Kestrova website is unsteady, so the Bridge is fetching ${what} again…`;
  }

  function showRunning(record) {
    phase = 'running';
    own.step = record.step;
    showStatus(false);
    paint(record.state, STEP_HEADINGS[record.step] || 'Installing', STEP_LABELS[record.step] || 'Working', stepSentence(record));
    const note = retryNote(record);
    setText('liveNote', note);
    el('liveNote').hidden = !note;
    for (const id of ['uploadProgress', 'nextStep', 'statusDetails', 'openResult']) setHidden(id, true, 'statusHeading');
    showActions([]);

    const asking = record.step === 'awaiting_approval';
    if (asking) {
      if (approvalRun !== runOf(record) || approvalSince === null) {
        approvalRun = runOf(record);
        approvalSince = Date.now();
      }
      tickApproval();
    }
    const appeared = asking && el('approval').hidden;
    el('approval').hidden = !asking;
    if (appeared) bringIntoView('approval');

    const percent = showProgress(record);
    showApp(record);
    if (asking) setTitle('Approve on your TV');
    else setTitle(percent === null ? STEP_LABELS[record.step] || 'Installing' : `${percent}% · ${STEP_LABELS[record.step] || 'Installing'}`);
  }

  function tickApproval() {
    if (approvalSince === null) return;
    const left = Math.max(0, Math.ceil((APPROVAL_WINDOW_MS - (Date.now() - approvalSince)) / 1000));
    // What to do when no question shows comes once the person has had time to look.
    el('approvalHint').hidden = Date.now() - approvalSince < APPROVAL_HINT_AFTER_MS;
    setText('countdown', left > 0
      ? `About ${left} seconds left to answer on the TV.`
      : 'Time is nearly up: answer on the TV now.');
    el('countdown').hidden = false;
  }

  const FIND_APP = 'Find the app on your Fire TV: hold the Home button, choose Apps, and look at the end of the list.';

  function showEnded(record) {
    const success = record.state === 'success';
    phase = 'ended';
    lastOutcome = success ? 'success' : 'failure';
    lastKind = record.kind || null;
    approvalSince = null;
    const target = { host: own.host, port: own.port };
    rememberTv(target, record.tv);
    if (success) {
      store.set(local(), LAST_TARGET_KEY, target);
      openTarget = target;
      keptFile = null;
      fileRestored = false;
      keepFile(null);
      el('apk').value = '';
      showKept();
    }
    const context = { operation: record.operation, step: own.step, source: own.source };
    // Cancelled means the bridge is closing: kept, so that the page opened after its restart
    // still says the install did not finish.
    if (record.kind !== 'cancelled') store.set(local(), PENDING_KEY, null);

    const focusHere = view !== 'status' || el('status').contains(document.activeElement)
      || document.activeElement === document.body;
    showStatus(false);
    for (const id of ['liveNote', 'approval', 'uploadProgress', 'progress', 'openResult']) setHidden(id, true, 'statusHeading');
    const app = record.app;
    const name = app ? app.label || app.package : null;
    if (success) {
      paint('success', name ? `Done: ${name} is on your TV` : 'Done: the app is on your TV', 'Installed',
        `${name || 'The app'} was installed on ${targetName(target.host, target.port)}.`);
      // An app not made for TV is not in the Apps list: its note says where it is instead.
      const inAppsList = !(app && !app.madeForTv);
      setText('nextStep', inAppsList ? FIND_APP : '');
      setHidden('nextStep', !inAppsList);
      showActions([...(app && app.launcher ? ['openOnTv'] : []), 'installAnother']);
      setHidden('statusDetails', true);
    } else {
      let words;
      if (record.kind === 'install_blocked') {
        // The bridge's words for a blocked install are already plain, and say what to do;
        // the blocker says which way on (Try again after making room, say).
        const blocked = blockedWords(record.detail);
        words = record.message ? { text: record.message, next: '', actions: blocked.actions } : blocked;
      } else {
        words = explain(record.kind, record.detail, context);
      }
      const unclear = record.state === 'indeterminate';
      // The app went on, its extra files did not: neither a success nor "not installed".
      const partly = record.kind === 'files_not_copied';
      const heading = partly ? 'The app is on your TV, but not all its files' : unclear ? 'Not sure the app was installed' : 'The app was not installed';
      paint(record.state, heading, unclear ? 'Result unknown' : 'Needs your attention', words.text);
      setText('nextStep', words.next);
      setHidden('nextStep', !words.next);
      const actions = [...new Set(words.actions.map((a) => ACTION_BUTTONS[a]).filter(Boolean))];
      if (!actions.includes('chooseAgain')) actions.push('chooseAgain');
      setText('chooseAgain', own.source === 'relay' ? 'Enter another code' : 'Choose another app');
      showActions(actions);
      // The drawn prompt again, without a countdown, when it was the prompt that went unanswered.
      el('approval').hidden = record.kind !== 'approval_timed_out';
      el('countdown').hidden = true;
      el('approvalHint').hidden = true;
      const details = record.kind === 'install_blocked' ? '' : [record.message, record.detail].filter(Boolean).join('\n');
      setDetails('statusDetails', 'statusDetailsText', details);
    }
    showApp(record);
    setTitle(success ? 'Installed' : 'Not installed');
    if (focusHere) el('statusHeading').focus({ preventScroll: true });
    bringIntoView('statusHeading');
    if (success) bringIntoView('statusActions');
    updateButtons();
  }

  // The bridge went away while our install ran: it did not finish.
  function installLost() {
    // Marked first: the upload's abort handler reads it and leaves the card to this.
    phase = 'lost';
    if (uploadRequest) {
      const request = uploadRequest;
      uploadRequest = null;
      request.abort();
    }
    localOps.delete('upload');
    lastOutcome = 'failure';
    showStatus(false);
    resetStatusParts();
    paint('unreachable', 'The install did not finish', 'Bridge not running',
      'The Bridge stopped before the install finished, so the app was not installed.');
    setText('nextStep', 'Start the Bridge again by double-clicking “kestrova-desktop-bridge.exe”. This page reconnects by itself; then choose Try again.');
    setHidden('nextStep', false);
    showActions(['retryInstall']);
    setTitle('');
    updateButtons();
  }

  // On a new page after the bridge was stopped mid-install (it has a new token now).
  function installLostEarlier(pending) {
    own = { baseRun: 0, source: pending.source, host: pending.host, port: pending.port, code: pending.code, step: pending.step };
    phase = 'lost';
    lastOutcome = 'failure';
    el('host').value = pending.host;
    el('port').value = pending.port;
    if (pending.code) el('code').value = pending.code;
    showView('status', { focus: false });
    resetStatusParts();
    paint('unreachable', 'The last install did not finish', 'Not installed',
      'The Bridge was closed while it was installing, so the app was not installed.');
    setText('nextStep', pending.source === 'upload'
      ? 'Choose Try again: the Bridge sends the same file again.'
      : 'Choose Try again: the Bridge fetches the app for the same code again.');
    setHidden('nextStep', false);
    showActions(['retryInstall', 'chooseAgain']);
    store.set(local(), PENDING_KEY, null);
  }

  // ---- The app and the TV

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
  // What the status record knows of the app and the TV: shown while the install runs and
  // once it has ended.
  function showApp(record) {
    const app = record.app;
    el('appCard').hidden = !app;
    if (app) {
      setText('appName', app.label || app.package);
      const version = app.versionName ? 'Version ' + app.versionName : 'Build ' + app.versionCode;
      // A bundle: how many of its parts this TV gets. Not said of a bundle the TV cannot
      // take at all, where none of them goes.
      const blocked = Boolean(record.verdict && record.verdict.blocked);
      const parts = !blocked && app.parts && typeof app.parts.chosen === 'number' && typeof app.parts.total === 'number'
        ? app.parts : null;
      setText('appMeta', [version, sizeText(app.size), app.madeForTv ? 'Made for TV' : 'Not made for TV'].join(' · '));
      setText('appParts', parts ? `${parts.chosen} of ${parts.total} parts for this TV` : '');
      el('appParts').hidden = !parts;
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
    // A blocked install's words say all there is to do; its notes would only distract.
    const notes = verdict && Array.isArray(verdict.notes) && !verdict.blocked ? verdict.notes : [];
    const texts = notes.map((n) => String(n.text));
    const shown = [...el('verdictNotes').children].map((li) => li.textContent);
    if (texts.join('\n') !== shown.join('\n')) {
      el('verdictNotes').replaceChildren(...texts.map((text) => {
        const item = document.createElement('li');
        item.textContent = text;
        return item;
      }));
    }
    el('verdictNotes').hidden = texts.length === 0;
  }

  // An earlier outcome, from before this page was opened: said as such, in the Choose step.
  function showLastTime(record) {
    const app = record.app;
    const name = app ? `${app.label || app.package}${app.versionName ? ' ' + app.versionName : ''}` : 'the app';
    let text;
    if (record.operation === 'launch') text = record.state === 'success' ? `Last time: ${name} was opened on the TV.` : `Last time: ${name} was installed.`;
    else if (record.state === 'success') text = `Last time: ${name} was installed.`;
    else if (record.kind === 'install_blocked' && record.message) text = `Last time: ${name} was not installed. ${record.message}`;
    else if (record.kind === 'files_not_copied') text = `Last time: ${explain(record.kind, record.detail).text}`;
    else text = `Last time: ${name} was not installed. ${explain(record.kind, record.detail, { operation: record.operation }).text}`;
    setText('lastTime', text);
    el('lastTime').hidden = false;
  }

  // ---- Following the bridge's record

  function recordKey(record) {
    return [runOf(record), record.state, record.message, record.operation, record.step].join('\n');
  }

  function onRecord(record) {
    latestRun = Math.max(latestRun, runOf(record));
    remoteBusy = isRunning(record);
    busyWith = remoteBusy ? record.operation : null;

    if (firstPoll) {
      firstPoll = false;
      const pending = store.get(local(), PENDING_KEY);
      if (pending && pending.csrf !== csrf && !own) {
        installLostEarlier(pending);
      } else if (pending && pending.csrf === csrf && !own) {
        // Reloaded while this browser's install ran: followed again to its end.
        own = { ...pending };
        delete own.csrf;
        phase = 'starting';
      } else if (isInstall(record) && isRunning(record) && !own) {
        // Opened (or reloaded) while an install runs: it is followed as this page's own.
        own = { baseRun: runOf(record) - 1, source: record.operation === 'relay_install' ? 'relay' : 'upload',
          host: el('host').value, port: el('port').value, code: el('code').value, step: record.step };
        phase = 'starting';
      } else if ((isInstall(record) || (record.operation === 'launch' && record.app)) && record.step === 'done') {
        showLastTime(record);
      }
    }

    const ours = own && isInstall(record) && runOf(record) > own.baseRun && ['starting', 'running'].includes(phase);
    if (ours) {
      const key = recordKey(record);
      if (isRunning(record)) showRunning(record);
      else if (key !== shownKey) showEnded(record);
      shownKey = key;
    }
    if (phase === 'running' && el('approval').checkVisibility()) tickApproval();
    updateButtons();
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
        if (reply.ok && typeof record.state === 'string' && typeof record.step === 'string' && !restarted) onRecord(record);
      } catch (e) {
        bridgeUnreachable();
        next = SLOW_POLL_MS;
      }
    }
    setTimeout(pollStatus, next);
  }

  // ---- Installs

  const CHOOSE_FILE = 'Choose the app file first.';
  const UPLOADING = 'Sending the app to the Bridge on this computer…';
  const UPLOAD_CANCELLED = 'Upload cancelled. Nothing was kept on this computer.';
  const UPLOAD_BROKEN = 'The upload did not finish. Check that the Bridge is still running, then try again.';
  const STARTING = 'Starting the install…';

  function clearRefusals() {
    for (const id of ['uploadMessage', 'relayMessage']) {
      el(id).hidden = true;
      el(id).textContent = '';
    }
  }

  function refuse(id, text) {
    if (view !== 'choose') showView('choose', { focus: false });
    const box = el(id);
    box.textContent = text;
    box.hidden = false;
    box.focus();
  }

  // What is wrong with the chosen file itself: said at the file's field.
  const FILE_KINDS = ['not_apk', 'apk_size', 'too_large', 'malformed', 'bundle_protected', 'bundle_without_base',
    'bundle_mismatch', 'zip_without_apk'];

  // A refusal of an install request, at the place it belongs.
  function refused(source, answer) {
    phase = null;
    if (showAddressProblem(answer.kind)) return;
    const words = explain(answer.kind, answer.detail, { source });
    if (source === 'upload' && FILE_KINDS.includes(answer.kind)) {
      showView('choose', { focus: false });
      fieldError('apk', words.text + ' ' + words.next);
      el('apk').focus();
      return;
    }
    if (source === 'relay' && answer.kind === 'invalid_code') {
      showView('choose', { focus: false });
      tab('code');
      fieldError('code', words.text);
      el('code').focus();
      return;
    }
    const text = answer.kind ? [words.text, words.next].filter(Boolean).join(' ') : answer.error || REQUEST_FAILED;
    refuse(source === 'upload' ? 'uploadMessage' : 'relayMessage', text);
  }

  function accepted(source, host, port, code) {
    own = { baseRun: latestRun, source, host: host.trim(), port: port.trim() || '5555', code: code || '', step: 'connecting' };
    phase = 'starting';
    shownKey = null;
    savePending();
    paint('disconnected', 'Connecting to your TV', 'Connecting', STARTING);
    setTitle('Connecting');
    setHidden('uploadProgress', true, 'statusHeading');
    showActions([]);
    updateButtons();
  }

  function showUploadProgress(done, total) {
    const line = progressLine('Sent to the Bridge', done, total);
    el('uploadBar').value = line.percent;
    setCaption('uploadProgressText', line);
    setTitle(`${line.percent}% · Sending the app`);
  }

  function startStatus(heading, state, message) {
    showView('status');
    resetStatusParts();
    paint('disconnected', heading, state, message);
    iconKey = null;
    el('appIcon').removeAttribute('src');
  }

  async function installUpload(fileGiven) {
    clearRefusals();
    clearFieldError('apk');
    const file = fileGiven || chosenFile();
    if (!file) {
      showView('choose', { focus: false });
      tab('upload');
      fieldError('apk', CHOOSE_FILE);
      el('apk').focus();
      return;
    }
    const host = el('host').value;
    const port = el('port').value;
    // The button stays as it is for the moment the check takes; a second press meanwhile
    // is ignored.
    if (phase === 'checking') return;
    phase = 'checking';
    const problem = await targetProblem(host, port);
    phase = null;
    if (problem) {
      showAddressProblem(problem);
      return;
    }
    const form = new FormData();
    form.append('host', host);
    form.append('port', port);
    form.append('apk', file);
    own = { baseRun: latestRun, source: 'upload', host: host.trim(), port: port.trim() || '5555', code: '', step: 'uploading' };

    // XMLHttpRequest rather than fetch: only it reports how far an upload has come.
    const request = new XMLHttpRequest();
    uploadRequest = request;
    localOps.add('upload');
    phase = 'uploading';
    startStatus('Sending the app to the Bridge', UPLOADING_STATE, UPLOADING);
    showUploadProgress(0, file.size);
    el('uploadProgress').hidden = false;
    showActions(['cancelUpload']);
    updateButtons();
    bringIntoView('uploadProgress');

    const finished = () => {
      if (uploadRequest === request) uploadRequest = null;
      localOps.delete('upload');
    };
    request.upload.addEventListener('progress', (e) => showUploadProgress(e.loaded, e.lengthComputable ? e.total : file.size));
    request.addEventListener('load', () => {
      finished();
      const reply = new Response(request.responseText, { status: request.status });
      if (reply.ok) {
        accepted('upload', host, port, '');
        return;
      }
      readReply(reply).then((answer) => {
        setTitle('');
        refused('upload', answer);
        updateButtons();
      });
    });
    request.addEventListener('abort', () => {
      if (phase === 'lost') return;
      finished();
      phase = null;
      setTitle('');
      showView('choose', { focus: false });
      refuse('uploadMessage', UPLOAD_CANCELLED);
      updateButtons();
      // The message is read out by its live role; focus goes back to where the person was.
      el('upload').focus();
    });
    request.addEventListener('error', () => {
      finished();
      if (phase === 'lost') return;
      phase = null;
      setTitle('');
      refuse('uploadMessage', UPLOAD_BROKEN);
      updateButtons();
    });
    request.open('POST', '/api/install/upload');
    request.setRequestHeader('X-CSRF-Token', csrf);
    request.send(form);
  }

  function cancelUpload() {
    if (uploadRequest) uploadRequest.abort();
  }

  async function installCode(codeGiven) {
    clearRefusals();
    clearFieldError('code');
    const host = el('host').value;
    const port = el('port').value;
    const code = codeGiven !== undefined ? codeGiven : el('code').value;
    localOps.add('relay');
    updateButtons();
    try {
      const reply = await post('/api/install/code', new Blob([JSON.stringify({ host, port, code })], { type: 'application/json' }));
      const answer = await readReply(reply);
      if (!reply.ok) {
        refused('relay', answer);
        return;
      }
      startStatus('Fetching the app', 'Downloading', 'The Bridge is fetching the app from the Kestrova website.');
      accepted('relay', host, port, code);
      paint('disconnected', 'Fetching the app', 'Downloading', 'The Bridge is fetching the app from the Kestrova website.');
    } catch (e) {
      refused('relay', { error: e.message, kind: e.kind });
    } finally {
      localOps.delete('relay');
      updateButtons();
    }
  }

  // Try again without picking the file again: the bridge may still hold the last upload;
  // otherwise the page sends the file it kept. A code is simply asked for again: what the
  // bridge keeps is an upload, which may be another app than this code's.
  async function retryInstall() {
    if (!own) return;
    const { source, host, port, code } = own;
    el('host').value = host;
    el('port').value = port;
    if (source === 'relay') {
      el('code').value = code;
      await installCode(code);
      return;
    }
    localOps.add('retry');
    updateButtons();
    let reply;
    try {
      reply = await postJSON('/api/install/retry', { host, port });
    } catch (e) {
      localOps.delete('retry');
      updateButtons();
      setText('message', e.message);
      return;
    }
    localOps.delete('retry');
    if (reply.status === 202) {
      startStatus('Connecting to your TV', 'Connecting', STARTING);
      accepted(source, host, port, code);
      return;
    }
    if (![404, 409, 410].includes(reply.status)) {
      const answer = await readReply(reply);
      refused(source, answer);
      updateButtons();
      return;
    }
    const file = chosenFile();
    if (!file) {
      showView('choose', { focus: false });
      tab('upload');
      fieldError('apk', 'Choose the app file again: this browser did not keep it.');
      el('apk').focus();
      updateButtons();
      return;
    }
    await installUpload(file);
  }

  // ---- Open on TV

  const OPENING = 'Opening the app on the TV…';
  let openTarget = null;  // the TV of the latest install this page saw succeed

  async function openOnTv() {
    const target = openTarget || { host: el('host').value.trim(), port: el('port').value.trim() };
    localOps.add('open');
    const result = el('openResult');
    result.textContent = OPENING;
    result.hidden = false;
    updateButtons();
    try {
      const reply = await postJSON('/api/adb/launch', target);
      const answer = await readReply(reply);
      if (reply.ok && answer.ok === true) {
        result.textContent = answer.message;
      } else {
        const words = explain(answer.kind, answer.detail, { operation: 'launch' });
        result.textContent = answer.kind ? [words.text, words.next].filter(Boolean).join(' ') : answer.error || REQUEST_FAILED;
      }
    } catch (e) {
      result.textContent = e.message;
    } finally {
      localOps.delete('open');
      updateButtons();
    }
  }

  // ---- Shell command

  const COMMAND_INVALID = 'Enter one shell command, up to 1024 characters, on one line.';
  const HOST_MISSING = 'Choose your TV first: step 2, “Find your Fire TV”.';
  const CONFIRM_PREFIX = 'Run this command on ';
  const CONFIRM_WARNING = 'ADB commands can change or erase data.';
  const RUNNING = 'Connecting and running command…';
  const COMPLETED = 'Command completed.';
  const NO_OUTPUT = '(no output)';
  let shellSince = null;

  function tickShell() {
    if (shellSince === null) return;
    const left = Math.ceil((SHELL_APPROVAL_MS - (Date.now() - shellSince)) / 1000);
    setText('shellCountdown', left > 0 ? `The Bridge waits about ${left} more seconds for an answer on the TV.` : 'Still working…');
    if (left > 0) setTimeout(tickShell, 500);
  }

  async function runCommand() {
    clearFieldError('command');
    el('commandActions').hidden = true;
    const command = el('command').value.trim();
    if (!command || command.length > MAX_COMMAND || badCommandChars.test(command)) {
      fieldError('command', COMMAND_INVALID);
      el('command').focus();
      return;
    }
    const host = el('host').value.trim();
    if (!host) {
      setText('commandResult', HOST_MISSING);
      el('commandResult').focus();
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
    el('commandDetails').hidden = true;
    shellSince = Date.now();
    el('shellApproval').hidden = false;
    tickShell();
    bringIntoView('shellApproval');
    try {
      const request = { host: el('host').value, port: el('port').value, command };
      const reply = await postJSON('/api/adb/shell', request);
      const answer = await readReply(reply);
      if (!reply.ok) {
        if (!showAddressProblem(answer.kind)) {
          const words = explain(answer.kind, answer.detail, { operation: 'shell' });
          result.textContent = answer.kind ? words.text : answer.error || REQUEST_FAILED;
          setDetails('commandDetails', 'commandDetailsText', answer.error);
        } else {
          result.textContent = 'Fix the address, then run the command again.';
        }
        return;
      }
      if (answer.ok === true) {
        result.textContent = COMPLETED;
        store.set(local(), LAST_TARGET_KEY, { host, port: el('port').value });
      } else {
        const words = explain(answer.kind, answer.detail, { operation: 'shell' });
        result.textContent = [words.text, words.next].filter(Boolean).join(' ');
        setDetails('commandDetails', 'commandDetailsText', answer.error);
        el('commandActions').hidden = !words.actions.includes('retry');
      }
      output.textContent = answer.output || NO_OUTPUT;
      output.hidden = false;
    } catch (e) {
      result.textContent = e.message;
    } finally {
      shellSince = null;
      setHidden('shellApproval', true, 'commandResult');
      // The reply comes once the bridge's command is over: the record that still says it
      // runs is older, so the buttons need not wait for the next poll.
      if (busyWith === 'shell') remoteBusy = false;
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

  function describedBy(field, id, on) {
    const ids = (field.getAttribute('aria-describedby') || '').split(/\s+/).filter((ref) => ref && ref !== id);
    if (on) ids.push(id);
    field.setAttribute('aria-describedby', ids.join(' '));
  }

  function fromLink(id) {
    const field = el(id);
    el(FROM_LINK_NOTES[id]).hidden = false;
    field.classList.add('from-link-field');
    describedBy(field, FROM_LINK_NOTES[id], true);
    field.addEventListener('input', () => notFromLink(id), { once: true });
  }

  function notFromLink(id) {
    const field = el(id);
    el(FROM_LINK_NOTES[id]).hidden = true;
    field.classList.remove('from-link-field');
    describedBy(field, FROM_LINK_NOTES[id], false);
  }

  // ---- Wiring

  el('tvReady').addEventListener('click', () => showView('find'));
  el('backToPrepare').addEventListener('click', () => showView('prepare'));
  el('findNext').addEventListener('click', findNext);
  el('changeTv').addEventListener('click', () => showView('find'));
  el('uploadTab').addEventListener('click', () => tab('upload'));
  el('codeTab').addEventListener('click', () => tab('code'));
  el('scanDevices').addEventListener('click', scan);
  el('upload').addEventListener('click', () => installUpload());
  el('cancelUpload').addEventListener('click', cancelUpload);
  el('relay').addEventListener('click', () => installCode());
  el('retryInstall').addEventListener('click', retryInstall);
  el('findAgain').addEventListener('click', () => showView('find'));
  el('prepareAgain').addEventListener('click', () => showView('prepare'));
  el('chooseAgain').addEventListener('click', () => {
    showView('choose');
    if (own && own.source === 'relay') tab('code');
  });
  el('installAnother').addEventListener('click', () => showView('choose'));
  el('runCommand').addEventListener('click', runCommand);
  el('retryCommand').addEventListener('click', runCommand);
  el('corvantile').addEventListener('click', corvantile);
  el('openOnTv').addEventListener('click', openOnTv);
  el('reloadPage').addEventListener('click', () => location.reload());
  el('apk').addEventListener('change', () => {
    clearFieldError('apk');
    const file = el('apk').files[0] || null;
    keptFile = file;
    fileRestored = false;
    showKept();
    keepFile(file);
  });
  for (const id of ['host', 'port']) {
    el(id).addEventListener('input', () => {
      clearFieldError(id);
      markChosenRow();
      showChosenTv();
      saveSession();
    });
  }
  el('code').addEventListener('input', () => clearFieldError('code'));
  el('command').addEventListener('input', () => clearFieldError('command'));
  setInterval(() => {
    if (phase === 'running' && !el('approval').hidden) tickApproval();
  }, 1000);

  // ---- Where this visit starts

  // The TV that worked last time; this tab's own choice wins after a reload.
  const last = recall();
  const here = store.get(session(), SESSION_KEY);
  const startAt = here && typeof here.host === 'string' ? here : last;
  if (startAt) {
    el('host').value = startAt.host;
    el('port').value = typeof startAt.port === 'string' ? startAt.port : '5555';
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
    el('advanced').open = true;
    fromLink('command');
    history.replaceState(history.state, '', location.pathname + location.search);
  }

  // A first visit starts with preparing the TV; a person who has installed before starts
  // with choosing the app for the TV that worked.
  const firstView = here && VIEWS[here.view] ? here.view : (last ? 'choose' : 'prepare');
  showView(firstView, { focus: false });
  showChosenTv();
  restoreFile();
  checkADB();
  setTimeout(pollStatus, 0);
})();
