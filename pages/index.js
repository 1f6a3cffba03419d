// The dashboard: the protection switches, the health of the engine, of ChatGPT and of
// the interceptor, the counters with the rank banner, the activity log and the ChatGPT
// install gate. The application is reached only through window.nimbus: invoke(name,
// args) for commands, listen(event, handler) for the back end's events, whose handlers
// receive { event, payload }.
(() => {
  'use strict';

  // Addresses the page opens through the application's URL opener.
  const LINKS = Object.freeze({
    website: 'https://www.brightfen.com/nimbusward',
    rampartArticle: 'https://www.brightfen.com/articles/rampart',
    rampartEdgeArticle: 'https://www.brightfen.com/articles/rampart-edge',
    chatgptDownload: 'https://chatgpt.com/download',
    chromeDownload: 'https://www.google.com/chrome/',
  });

  const ACTIVITY_POLL_MS = 3000;
  const GATE_WATCH_MS = 1500;
  const GATE_CLOSE_MS = 170; // the fade-out takes 160 ms
  const LOG_KEPT = 30;
  const LOG_ROWS = 20;
  const LOG_GROWS_AFTER = 5;
  const VALUE_SHOWN = 30;
  const LOG_OPEN_KEY = 'nw.logOpen';

  const $ = (id) => document.getElementById(id);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const text = (value) => (value === undefined || value === null ? '' : String(value));
  // One number format for the counters and the rank line.
  const grouped = (value) => (Number.isFinite(value) ? value : 0).toLocaleString();

  // Writes only a change: the events repeat what they said, and a rewrite of the same
  // text would be announced again by a live region.
  function setText(element, value) {
    if (element.textContent !== value) element.textContent = value;
  }

  // ---- Bridge ---------------------------------------------------------------------

  function invoke(name, args = {}) {
    try {
      return Promise.resolve(window.nimbus.invoke(name, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // Commands whose outcome the page does not show.
  function send(name, args) {
    invoke(name, args).catch(() => {});
  }

  function listen(event, handler) {
    window.nimbus.listen(event, (envelope) => handler(isObject(envelope) ? envelope.payload : undefined));
  }

  // Buttons and other elements the user activates with the pointer or the keyboard.
  function onActivate(element, action) {
    element.addEventListener('click', action);
    if (element.tagName === 'BUTTON') return;
    element.addEventListener('keydown', (event) => {
      if (event.key !== ' ' && event.key !== 'Enter') return;
      event.preventDefault();
      action(event);
    });
  }

  function setDot(dot, tone) {
    for (const other of ['ok', 'warn', 'bad']) {
      if (other !== tone && dot.classList.contains(other)) dot.classList.remove(other);
    }
    if (!dot.classList.contains(tone)) dot.classList.add(tone);
  }

  // ---- Dialogs ----------------------------------------------------------------------

  const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

  function focusables(container) {
    return [...container.querySelectorAll(FOCUSABLE)]
      .filter((element) => !element.disabled && element.getClientRects().length > 0);
  }

  // Tab and Shift+Tab go round the open dialog's controls and never leave it.
  function keepTabIn(container, event) {
    const inside = focusables(container);
    if (inside.length === 0) return;
    const first = inside[0];
    const last = inside[inside.length - 1];
    const active = document.activeElement;
    if (!container.contains(active)) {
      event.preventDefault();
      (event.shiftKey ? last : first).focus();
    } else if (event.shiftKey && active === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  }

  // Where focus goes back when a dialog closes: what opened it while it is still on the
  // page, or else the first of `fallbacks` that is shown.
  function restoreFocus(opener, fallbacks) {
    const usable = (element) => element && element.isConnected && element !== document.body &&
      element.getClientRects().length > 0 && !element.disabled;
    const target = usable(opener) ? opener : fallbacks.map($).find(usable);
    if (target) target.focus();
  }

  // ---- Switches -------------------------------------------------------------------

  const SWITCHES = {
    protect: {
      card: 'protectCard', switch: 'protectSwitch', managed: 'protectManaged', command: 'set_protect', stored: 'enabled',
      render(on) {
        const label = on ? 'Protect' : 'Not Protected';
        $('protectTitle').textContent = label;
        $('protectSwitch').setAttribute('aria-label', label);
        $('protectSub').textContent = on
          ? "Detect and cloak private data with substitute data before it's sent to AI."
          : 'Sensitive information will be sent to AI without cloaking.';
      },
    },
    review: {
      card: 'reviewCard', switch: 'reviewSwitch', managed: 'reviewManaged', command: 'set_review', stored: 'review',
      render(on) {
        $('reviewSub').textContent = on
          ? "Confirm private data that should be cloaked with substitutes before it's sent to AI."
          : 'Preview detected private data and choose which items to cloak before each prompt is sent.';
      },
    },
    remember: {
      card: 'rememberCard', switch: 'rememberSwitch', managed: 'rememberManaged', command: 'set_remember',
      stored: 'remember',
      render(on) {
        $('rememberSub').textContent = on
          ? 'Cloak private data with the same substitute data for every session with an AI.'
          : "You'll be asked about every piece of detected private data each time a prompt is sent.";
      },
    },
    login: {
      card: 'loginLine', switch: 'loginSwitch', command: 'set_launch_at_login', stored: 'launchAtLogin',
      render(on) {
        $('detailLogin').textContent = on ? 'On at sign-in' : 'Off';
        setDot($('dotLogin'), on ? 'ok' : 'warn');
      },
    },
  };
  const POLICY_SWITCHES = ['protect', 'review', 'remember'];

  // Shows a value with the display rule alone; nothing is sent.
  function showSwitch(key, on) {
    const parts = SWITCHES[key];
    const value = on ? 'true' : 'false';
    const element = $(parts.switch);
    element.dataset.on = value;
    element.setAttribute('aria-checked', value);
    $(parts.card).dataset.on = value;
    parts.render(on);
    if (key === 'protect') protection.update({ protect: on });
  }

  function showLogin(on, supported) {
    $('loginLine').hidden = !supported;
    if (supported) showSwitch('login', on);
  }

  function wireSwitch(key) {
    const parts = SWITCHES[key];
    const element = $(parts.switch);
    onActivate(element, () => {
      if (element.dataset.locked === 'true') return;
      const on = element.dataset.on !== 'true';
      if (key === 'login') showLogin(on, true);
      else showSwitch(key, on);
      send(parts.command, { enabled: on });
    });
  }

  // ---- Policy locks -----------------------------------------------------------------

  let lockedAtLastUpdate = { protect: false, review: false, remember: false };

  async function applyPolicy(features) {
    const policy = isObject(features) && isObject(features.policy) ? features.policy : {};
    const has = isObject(policy.has) ? policy.has : {};
    const locked = Object.fromEntries(POLICY_SWITCHES.map((key) => [key, has[key] === true]));
    const released = POLICY_SWITCHES.filter((key) => lockedAtLastUpdate[key] && !locked[key]);
    lockedAtLastUpdate = locked;

    for (const key of POLICY_SWITCHES) {
      const parts = SWITCHES[key];
      const note = $(parts.managed);
      note.hidden = !locked[key];
      note.textContent = key === 'protect' && policy.protectByEntities === true
        ? "Required by your organization's custom entities"
        : 'Managed by your organization';
      $(parts.switch).dataset.locked = locked[key] ? 'true' : 'false';
      $(parts.switch).setAttribute('aria-disabled', locked[key] ? 'true' : 'false');
      if (locked[key]) showSwitch(key, policy[key] === true);
    }
    if (released.length === 0) return;

    let snapshot = null;
    try {
      snapshot = await invoke('get_state');
    } catch {
      // No snapshot: the released switches keep what they show.
    }
    const settings = isObject(snapshot) && isObject(snapshot.settings) ? snapshot.settings : null;
    if (!settings) return;
    // A lock that came back while the state was on its way wins.
    for (const key of released) {
      if (!lockedAtLastUpdate[key]) showSwitch(key, settings[SWITCHES[key].stored] === true);
    }
  }

  // ---- System lines ---------------------------------------------------------------

  const ENGINE_LINES = new Map([
    ['ready', ['Ready', 'ok']],
    ['loadingModel', ['Loading model…', 'warn']],
    ['starting', ['Starting…', 'warn']],
    ['stopped', ['Stopped', 'warn']],
    ['error', ['Error', 'warn']],
  ]);

  const engineName = (status) => {
    const name = typeof status === 'string' ? status : isObject(status) ? status.status : undefined;
    return ENGINE_LINES.has(name) ? name : 'stopped';
  };

  function showEngine(status) {
    const name = engineName(status);
    const [detail, tone] = ENGINE_LINES.get(name);
    setText($('detailEngine'), detail);
    setDot($('dotEngine'), tone);
    protection.update({ engine: name });
  }

  // On Linux ChatGPT's window is a Chromium-based browser's: what is missing is a browser.
  let onLinux = false;

  function showChatgpt(status) {
    const installed = status.installed === true;
    const running = status.running === true;
    const cdpReady = status.cdpReady === true;

    const absent = onLinux ? 'No browser' : 'Not installed';
    setText($('detailChatgpt'), !installed ? absent : running ? 'Detected' : 'Not running');
    setDot($('dotChatgpt'), running ? 'ok' : installed ? 'warn' : 'bad');
    const needs = onLinux ? 'Needs a browser' : 'Needs ChatGPT app';
    setText($('detailInterceptor'), !installed ? needs : cdpReady ? 'Active' : 'Inactive');
    setDot($('dotInterceptor'), cdpReady ? 'ok' : installed ? 'warn' : 'bad');
    $('chatgptInstallBtn').hidden = installed;
    protection.update({ installed, running, cdpReady });
  }

  // ---- Protection at a glance ---------------------------------------------------------

  // One line at the top: whether ChatGPT is protected right now, from the same state the
  // System card shows, and when it is not, why and the one thing to do about it.
  const protection = (() => {
    const current = {
      protect: true, engine: 'starting', installed: true, running: true, cdpReady: true, known: false,
    };
    let action = null;

    function verdict() {
      if (!current.known) return ['warn', 'Checking protection…', null];
      if (!current.protect) return ['bad', 'Not protected: protection is switched off', null];
      // The health loop restarts the engine by itself: nothing for the user to do.
      if (current.engine === 'error') return ['bad', 'Not protected: the PII engine failed', null];
      if (current.engine === 'stopped') return ['bad', 'Not protected: the PII engine stopped', null];
      if (current.engine !== 'ready') return ['warn', 'Protection is starting…', null];
      if (!current.installed) {
        return onLinux
          ? ['bad', 'Not protected: no browser', ['Get a browser', 'install']]
          : ['bad', 'Not protected: no ChatGPT app', ['Get ChatGPT', 'install']];
      }
      if (!current.running) return ['warn', 'ChatGPT is not open', ['Open ChatGPT', 'open']];
      if (!current.cdpReady) {
        return ['bad', 'Not protected: not connected', ['Restart protection', 'restart']];
      }
      return ['ok', 'ChatGPT is protected', null];
    }

    function render() {
      const [tone, line, offered] = verdict();
      const bar = $('protectionBar');
      if (bar.dataset.tone !== tone) bar.dataset.tone = tone;
      setDot($('protectionDot'), tone);
      setText($('protectionText'), line);
      // Whole in a tooltip should a large system font cut it.
      if ($('protectionText').title !== line) $('protectionText').title = line;
      const button = $('protectionAction');
      action = offered ? offered[1] : null;
      if (button.hidden !== (offered === null)) button.hidden = offered === null;
      if (offered) setText(button, offered[0]);
    }

    // Both open ChatGPT with its debug port when it runs without it or not at all.
    function act() {
      if (action === 'install') {
        gate.reopen();
        return;
      }
      if (action === 'open' || action === 'restart') {
        invoke('refresh_chatgpt')
          .then(applyChatgpt)
          .catch((error) => console.error('chatgpt refresh failed', error));
      }
    }

    function update(changes) {
      Object.assign(current, changes);
      if ($('protectionBar')) render();
    }

    function start() {
      current.known = true;
      render();
    }

    function wire() {
      $('protectionAction').addEventListener('click', act);
    }

    return { update, start, wire };
  })();

  // Every ChatGPT status the page receives: the snapshot's, the event's, the gate's polling.
  function applyChatgpt(status) {
    if (!isObject(status)) return;
    showChatgpt(status);
    gate.update(status);
  }

  // ---- Counters and rank ------------------------------------------------------------

  const COUNTERS = [['cloaked', 'statCloaked'], ['uncloaked', 'statUncloaked'], ['prompts', 'statPrompts']];

  function showCounter(id, value) {
    setText($(id), grouped(value));
  }

  function applyStats(stats) {
    if (!isObject(stats)) return;
    for (const [key, id] of COUNTERS) {
      if (typeof stats[key] === 'number') showCounter(id, stats[key]);
    }
    if (isObject(stats.rank)) rank.show(stats.rank);
  }

  // ---- Activity log -----------------------------------------------------------------

  const activity = (() => {
    const container = $('logContainer');
    const clear = $('clearBtn');
    // Answers to polls sent before a Clear Session are stale.
    let generation = 0;
    // Each poll takes the next number; an answer older than the one shown is dropped.
    let asked = 0;
    let shown = 0;
    // The rows drawn, by what they show: a poll that brings the same entries moves nothing.
    let drawn = new Map();
    let emptyLine = null;
    let detailsOpener = null;

    function cut(value) {
      return value.length > VALUE_SHOWN ? `${value.slice(0, VALUE_SHOWN)}…` : value;
    }

    function element(tag, className, content) {
      const node = document.createElement(tag);
      if (className) node.className = className;
      if (content !== undefined) node.textContent = content;
      return node;
    }

    function typeOf(entry) {
      return text(entry.label) || text(entry.type);
    }

    function dateOf(entry) {
      if (entry.timestamp === undefined || entry.timestamp === null || entry.timestamp === '') return null;
      const date = new Date(entry.timestamp);
      return Number.isNaN(date.getTime()) ? null : date;
    }

    function row(entry) {
      const item = element('div', 'log-row');
      const main = element('div', 'log-main');
      main.append(element('span', 'log-badge', (typeOf(entry) || 'PII').toUpperCase()));
      const values = element('div', 'log-values');
      const original = text(entry.original);
      const twin = text(entry.twin);
      if (original) values.append(element('s', 'log-original', cut(original)));
      if (original && twin) values.append(element('span', 'log-arrow', '→'));
      if (twin) values.append(element('span', 'log-twin', cut(twin)));
      main.append(values);
      const date = dateOf(entry);
      const meta = [text(entry.platform), date ? date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) : '']
        .filter(Boolean)
        .join(' · ');
      if (meta) main.append(element('div', 'log-meta', meta));
      item.append(main);

      const info = element('button', 'log-info');
      info.type = 'button';
      info.title = 'View details';
      info.setAttribute('aria-label', 'View details');
      info.innerHTML = '<svg viewBox="0 0 16 16" width="15" height="15" aria-hidden="true"><circle cx="8" cy="8" r="6.6" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M8 7.2v4" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/><circle cx="8" cy="4.9" r="0.95" fill="currentColor"/></svg>';
      info.addEventListener('click', () => openDetails(entry));
      item.append(info);
      return item;
    }

    // The list arrives oldest first. Rows already drawn stay where they are (a focused
    // "View details" keeps its focus); new ones are put in, gone ones taken out.
    function render(list) {
      const newest = list.slice(-LOG_KEPT).reverse();
      const empty = newest.length === 0;
      if (clear.disabled !== empty) clear.disabled = empty;
      clear.classList.toggle('disabled', empty);
      container.classList.toggle('grow', newest.length > LOG_GROWS_AFTER);
      if (empty) {
        drawn = new Map();
        if (emptyLine === null || emptyLine.parentNode !== container || container.childNodes.length !== 1) {
          emptyLine = element('p', 'log-empty', 'No private data cloaked yet. Start chatting in ChatGPT.');
          container.replaceChildren(emptyLine);
        }
        return;
      }
      const wanted = [];
      const next = new Map();
      const seen = new Map();
      for (const given of newest.slice(0, LOG_ROWS)) {
        const entry = isObject(given) ? given : {};
        const base = JSON.stringify(entry);
        const copy = (seen.get(base) ?? 0) + 1;
        seen.set(base, copy);
        const key = `${copy}:${base}`;
        const node = drawn.get(key) ?? row(entry);
        next.set(key, node);
        wanted.push(node);
      }
      const keep = new Set(wanted);
      for (const child of [...container.childNodes]) {
        if (!keep.has(child)) child.remove();
      }
      wanted.forEach((node, index) => {
        const at = container.childNodes[index];
        if (at !== node) container.insertBefore(node, at ?? null);
      });
      drawn = next;
    }

    function fetch() {
      const turn = generation;
      const number = ++asked;
      invoke('get_activity')
        .then((answer) => {
          if (turn !== generation || number < shown) return;
          if (isObject(answer) && Array.isArray(answer.log)) {
            shown = number;
            render(answer.log);
          }
        })
        .catch(() => {});
    }

    function setOpen(open) {
      $('activityLog').hidden = !open;
      $('logToggleLabel').textContent = open ? 'Hide activity log' : 'Show activity log';
      $('logToggleBtn').setAttribute('aria-expanded', String(open));
      if (open) fetch();
    }

    function openDetails(entry) {
      const date = dateOf(entry);
      const original = text(entry.original);
      const twin = text(entry.twin);
      const rows = [
        ['Time', date ? date.toLocaleString() : 'N/A', ''],
        ['Type', typeOf(entry) || 'PII', ''],
        ['Platform', text(entry.platform) || 'ChatGPT', ''],
        ['Original Value', original || '—', original ? 'detail-original' : ''],
        ['Cloaked Value', twin || '—', 'detail-twin'],
      ];
      const content = $('logModalContent');
      content.replaceChildren();
      for (const [label, value, className] of rows) {
        const line = element('div', 'detail-row');
        line.append(element('dt', 'detail-label', label), element('dd', `detail-value ${className}`.trim(), value));
        content.append(line);
      }
      const overlay = $('logModalOverlay');
      if (overlay.hidden) detailsOpener = document.activeElement;
      overlay.hidden = false;
      $('logModalClose').focus();
    }

    const detailsOpen = () => !$('logModalOverlay').hidden;

    function closeDetails() {
      if (!detailsOpen()) return;
      $('logModalOverlay').hidden = true;
      const opener = detailsOpener;
      detailsOpener = null;
      restoreFocus(opener, ['logToggleBtn']);
    }

    function start() {
      $('logToggleBtn').addEventListener('click', () => {
        const open = $('activityLog').hidden;
        setOpen(open);
        try {
          localStorage.setItem(LOG_OPEN_KEY, open ? '1' : '0');
        } catch {
          // Not remembered; the toggle still works.
        }
      });
      clear.addEventListener('click', () => {
        invoke('clear_session')
          .then(() => {
            generation += 1;
            shown = asked;
            render([]);
            for (const [, id] of COUNTERS) showCounter(id, 0);
          })
          .catch(() => {});
      });
      $('logModalClose').addEventListener('click', closeDetails);
      $('logModalOverlay').addEventListener('click', (event) => {
        if (event.target === event.currentTarget) closeDetails();
      });
      document.addEventListener('keydown', (event) => {
        // The install gate opens above this dialog: while it is up, its keys are its own.
        const scrim = $('cgScrim');
        if (!detailsOpen() || (!scrim.hidden && !scrim.classList.contains('closing'))) return;
        if (event.key === 'Escape') {
          event.preventDefault();
          event.stopImmediatePropagation();
          closeDetails();
        } else if (event.key === 'Tab') {
          keepTabIn($('logModalOverlay').querySelector('.modal'), event);
        }
      });

      let stored = null;
      try {
        stored = localStorage.getItem(LOG_OPEN_KEY);
      } catch {
        // Storage unavailable: the log starts closed.
      }
      if (stored === '1') setOpen(true);
      setInterval(fetch, ACTIVITY_POLL_MS);
    }

    return { start };
  })();

  // ---- ChatGPT install gate ------------------------------------------------------------

  const gate = (() => {
    const scrim = $('cgScrim');
    const missing = $('cgPanelMissing');
    const ready = $('cgPanelReady');
    let sawMissing = false;
    let dismissed = false;
    let celebrated = false;
    let watch = null;
    let closing = null;
    let opener = null;

    const isClosing = () => scrim.classList.contains('closing');
    const missingShown = () => !scrim.hidden && !isClosing() && !missing.hidden;

    function stopWatching() {
      clearInterval(watch);
      watch = null;
    }

    function startWatching() {
      if (watch !== null) return;
      watch = setInterval(() => {
        invoke('refresh_chatgpt')
          .then(applyChatgpt)
          .catch((error) => console.error('chatgpt refresh failed', error));
      }, GATE_WATCH_MS);
    }

    // Focus goes to the panel's button when the gate opens, and when the panel that
    // held the focus makes way for the other one (the focus would be lost otherwise).
    function open(panel, focusTarget) {
      const wasClosed = scrim.hidden || isClosing();
      const focusLeaves = !panel.contains(document.activeElement) && scrim.contains(document.activeElement);
      if (scrim.hidden) opener = document.activeElement;
      clearTimeout(closing);
      closing = null;
      scrim.classList.remove('closing');
      missing.hidden = panel !== missing;
      ready.hidden = panel !== ready;
      scrim.hidden = false;
      if (wasClosed || focusLeaves) focusTarget.focus();
    }

    function close() {
      stopWatching();
      if (scrim.hidden || isClosing()) return;
      scrim.classList.add('closing');
      // Focus goes back now: the fading gate takes no keys.
      if (scrim.contains(document.activeElement) || document.activeElement === document.body) {
        restoreFocus(opener, ['protectionAction', 'chatgptInstallBtn', 'protectSwitch']);
      }
      opener = null;
      closing = setTimeout(() => {
        closing = null;
        scrim.hidden = true;
        scrim.classList.remove('closing');
      }, GATE_CLOSE_MS);
    }

    function showMissing() {
      open(missing, $('cgDownloadBtn'));
      startWatching();
    }

    function showReady() {
      stopWatching();
      celebrated = true;
      dismissed = false;
      open(ready, $('cgDoneBtn'));
    }

    function dismiss() {
      dismissed = true;
      close();
    }

    function update(status) {
      const installed = status.installed === true;
      if (!installed) sawMissing = true;
      if (installed && sawMissing && !celebrated) showReady();
      else if (installed && missingShown()) close();
      else if (installed || dismissed) stopWatching();
      else showMissing();
    }

    function wire() {
      $('cgDownloadBtn').addEventListener('click', () => {
        send('open_url', { url: onLinux ? LINKS.chromeDownload : LINKS.chatgptDownload });
        $('cgHintIdle').hidden = true;
        $('cgHintWatching').hidden = false;
      });
      $('cgLaterBtn').addEventListener('click', dismiss);
      $('cgDoneBtn').addEventListener('click', close);
      scrim.addEventListener('click', (event) => {
        if (event.target === scrim) dismiss();
      });
      document.addEventListener('keydown', (event) => {
        if (scrim.hidden || isClosing()) return;
        if (event.key === 'Escape') dismiss();
        else if (event.key === 'Tab') keepTabIn($('cgModal'), event);
      });
    }

    // There is no ChatGPT desktop app for Linux: ChatGPT's window is a Chromium-based
    // browser's, and that is what the gate asks for.
    function forLinux() {
      $('cgTitle').textContent = 'A browser for ChatGPT is needed';
      $('cgText').textContent = 'There is no ChatGPT app for Linux: NimbusWard Desktop opens ChatGPT in a window of ' +
        'a Chromium-based browser and protects your prompts there. Install the chromium package of your ' +
        'distribution (for example: sudo apt install chromium) or Google Chrome, and protection turns on by itself.';
      $('cgDownloadLabel').textContent = 'Download Google Chrome';
      $('cgDownloadSub').textContent = 'Or install chromium from your distribution';
      $('cgHintIdle').textContent = 'Already installing? Keep this window open, we detect it automatically.';
      $('cgWatchingText').textContent = 'Watching for a browser to appear…';
      $('cgReadyTitle').textContent = 'Browser found';
      $('chatgptInstallBtn').textContent = 'Get a browser for ChatGPT…';
    }

    function reopen() {
      dismissed = false;
      showMissing();
    }

    // The page address asks for one panel to look at; nothing is watched.
    function preview(which) {
      if (which === 'ready') open(ready, $('cgDoneBtn'));
      else open(missing, $('cgDownloadBtn'));
    }

    return { update, wire, reopen, preview, forLinux };
  })();

  // ---- Rank banner and medallion ------------------------------------------------------

  const rank = (() => {
    const RANKS = [
      { tier: 1, name: 'Initiate', threshold: 0, ring: ['#9ca3af', '#6b7280'], accent: '#94a3b8', metal: 'iron' },
      { tier: 2, name: 'Apprentice Cloaker', threshold: 10, ring: ['#f59e0b', '#b45309'], accent: '#d97706', metal: 'bronze' },
      { tier: 3, name: 'Shadow Adept', threshold: 50, ring: ['#e2e8f0', '#94a3b8'], accent: '#cbd5e1', metal: 'silver' },
      { tier: 4, name: 'Phantom Agent', threshold: 150, ring: ['#fde68a', '#b8860b'], accent: '#f59e0b', metal: 'gold' },
      { tier: 5, name: 'Cipher Sentinel', threshold: 400, ring: ['#5eead4', '#0d7377'], accent: '#14b8a6', metal: 'teal' },
      { tier: 6, name: 'Master of Disguise', threshold: 1000, ring: ['#c4b5fd', '#7c3aed'], accent: '#8b5cf6', metal: 'amethyst' },
      { tier: 7, name: '007 Level Cloaking', threshold: 2500, ring: ['#93c5fd', '#1d4ed8'], accent: '#3b82f6', metal: 'sapphire' },
      { tier: 8, name: 'Cloak Grandmaster', threshold: 6000, ring: ['#fca5a5', '#b91c1c'], accent: '#ef4444', metal: 'ruby' },
      { tier: 9, name: 'Privacy Legend', threshold: 15000, ring: ['#fcd34d', '#f472b6'], accent: '#f59e0b', metal: 'radiant' },
    ];
    const MEDALLION_SIZE = 60;
    // The counters' colour: the rank's, this much lighter (4.5:1 on the banner).
    const RANK_INK_LIGHTER = 0.35;

    // Two decimals at most, without trailing zeros: 0.09 * 60 is written 5.4.
    const num = (value) => String(Math.round(value * 100) / 100);

    // "#rrggbb" moved `share` of the way to white.
    function lighten(hex, share) {
      const channels = [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
      return `#${channels.map((value) => Math.round(value + (255 - value) * share).toString(16).padStart(2, '0')).join('')}`;
    }

    function randomTag() {
      const digits = '0123456789abcdefghijklmnopqrstuvwxyz';
      let tag = '';
      for (let i = 0; i < 5; i += 1) tag += digits[Math.floor(Math.random() * 36)];
      return tag;
    }

    function star(cx, cy, radius) {
      const points = [];
      for (let k = 0; k < 5; k += 1) {
        for (const [angle, r] of [[90 + 72 * k, radius], [126 + 72 * k, radius * 0.45]]) {
          const radians = (angle * Math.PI) / 180;
          points.push(`${(cx + r * Math.cos(radians)).toFixed(1)},${(cy - r * Math.sin(radians)).toFixed(1)}`);
        }
      }
      return `<polygon points="${points.join(' ')}" fill="#fde68a" stroke="#7c5a12" ` +
        `stroke-width="${(radius * 0.18).toFixed(2)}" stroke-linejoin="round" opacity="0.98"/>`;
    }

    function stars(count, size, inner) {
      const radius = 0.07 * size;
      const spacing = 2.2 * radius;
      const perRow = Math.max(1, Math.floor((2 * inner * 0.9) / spacing));
      const rows = [];
      for (let left = count; left > 0; left -= perRow) rows.push(Math.min(perRow, left));
      const bottom = 0.9 * size - radius;
      return rows.map((inRow, index) => {
        const y = bottom - (rows.length - 1 - index) * spacing;
        let drawn = '';
        for (let i = 0; i < inRow; i += 1) drawn += star(size / 2 + (i - (inRow - 1) / 2) * spacing, y, radius);
        return drawn;
      }).join('');
    }

    function medallion(n, size) {
      const row = RANKS[n];
      const centre = size / 2;
      const outer = size / 2 - 1;
      const ring = Math.max(3, 0.09 * size);
      const inner = outer - ring;
      const base = `nwr${n}_${randomTag()}`;
      const classes = row.metal === 'radiant' ? 'nwr-medallion nwr-radiant' : 'nwr-medallion';
      return `<svg class="${classes}" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}" aria-hidden="true">` +
        '<defs>' +
        `<linearGradient id="${base}_ring" x1="0" y1="0" x2="1" y2="1">` +
        `<stop offset="0" stop-color="${row.ring[0]}"/><stop offset="0.5" stop-color="${row.ring[1]}"/>` +
        `<stop offset="1" stop-color="${row.ring[0]}"/></linearGradient>` +
        `<radialGradient id="${base}_face" cx="0.5" cy="0.42" r="0.65">` +
        `<stop offset="0" stop-color="${row.accent}" stop-opacity="0.35"/>` +
        '<stop offset="0.6" stop-color="#0b1220" stop-opacity="0.9"/><stop offset="1" stop-color="#0b1220"/>' +
        '</radialGradient></defs>' +
        `<circle cx="${num(centre)}" cy="${num(centre)}" r="${num(outer)}" fill="${row.accent}" fill-opacity="0.18"/>` +
        `<circle cx="${num(centre)}" cy="${num(centre)}" r="${num(inner)}" fill="url(#${base}_face)"/>` +
        `<circle cx="${num(centre)}" cy="${num(centre)}" r="${num(inner + ring / 2)}" fill="none" ` +
        `stroke="url(#${base}_ring)" stroke-width="${num(ring)}"/>` +
        stars(row.tier, size, inner) +
        '</svg>';
    }

    function show(resolved) {
      if (!isObject(resolved)) return;
      const reached = isObject(resolved.rank) ? resolved.rank : {};
      const index = Number.isInteger(resolved.index)
        ? resolved.index
        : Math.max(0, (Number.isInteger(reached.tier) ? reached.tier : 1) - 1);
      const n = Math.min(8, Math.max(0, index));
      const row = RANKS[n];
      const tier = Number.isInteger(reached.tier) ? reached.tier : row.tier;
      const total = Number.isFinite(resolved.total) ? resolved.total : 0;

      $('rankName').textContent = text(reached.name) || row.name;
      $('rankLevel').textContent = `Lv. ${tier}`;
      const progress = Number.isFinite(resolved.progress) ? Math.min(1, Math.max(0, resolved.progress)) : 0;
      $('rankBarFill').style.width = `${Math.round(progress * 100)}%`;

      const sub = $('rankSub');
      const emphasis = document.createElement('strong');
      if (resolved.isMax === true) {
        emphasis.textContent = 'Max rank reached';
        sub.replaceChildren(`${grouped(total)} total cloaked · `, emphasis);
      } else {
        emphasis.textContent = grouped(resolved.remaining);
        const next = isObject(resolved.next) ? text(resolved.next.name) : '';
        sub.replaceChildren(`${grouped(total)} cloaked · `, emphasis, next ? ` to ${next}` : '');
      }
      showCounter('statCloaked', total);

      const banner = $('rankBanner');
      banner.style.setProperty('--rank-accent', row.accent);
      banner.style.setProperty('--rank-accent-dark', row.ring[1]);
      banner.style.setProperty('--rank-ink', lighten(row.accent, RANK_INK_LIGHTER));
      $('rankMedallion').innerHTML = medallion(n, MEDALLION_SIZE) +
        '<img class="rank-shield" src="nimbusWardNoBackground.svg" alt="">';
    }

    return { show };
  })();

  // ---- AI Model and custom-entities cards ---------------------------------------------

  // The detection panel loads the sidecar's features record and fills the AI Model card;
  // the custom-entities card renders from the same record. start() runs at boot, and a
  // later call (the sidecar is ready) refreshes the record. Without the panel's script
  // the dashboard runs without both cards.
  const featurePanels = window.NimbusWardDetectionPanel
    ? window.NimbusWardDetectionPanel.create({
      invoke,
      createEntityCard: (context) => (window.NimbusWardEntityCard ? window.NimbusWardEntityCard.create(context) : null),
    })
    : { start() {}, loaded: () => true };

  // ---- Boot -----------------------------------------------------------------------

  function wireLinks() {
    onActivate($('proCard'), () => send('request_pro'));
    $('feedbackLink').addEventListener('click', () => send('send_feedback'));
    $('websiteLink').addEventListener('click', () => send('open_url', { url: LINKS.website }));
    $('rampartLink').addEventListener('click', () => send('open_url', { url: LINKS.rampartArticle }));
    $('rampartEdgeLink').addEventListener('click', () => send('open_url', { url: LINKS.rampartEdgeArticle }));
  }

  function applySnapshot(snapshot) {
    const settings = isObject(snapshot.settings) ? snapshot.settings : {};
    if (snapshot.os === 'linux' && !onLinux) {
      onLinux = true;
      gate.forLinux();
    }
    showSwitch('protect', settings.enabled === true);
    showSwitch('review', settings.review === true);
    showSwitch('remember', settings.remember === true);
    showLogin(settings.launchAtLogin === true, snapshot.launchAtLoginSupported === true);
    showEngine(snapshot.sidecar);
    applyChatgpt(snapshot.chatgpt);
    rank.show(snapshot.rank);
    applyStats({ cloaked: settings.totalRedacted, uncloaked: settings.totalUncloaked, prompts: settings.totalPrompts });
    protection.start();
  }

  async function boot() {
    document.addEventListener('nw-features', (event) => {
      applyPolicy(event.detail).catch((error) => console.error('policy update failed', error));
    });
    for (const key of Object.keys(SWITCHES)) wireSwitch(key);
    wireLinks();
    activity.start();
    $('grantBtn').addEventListener('click', () => send('grant_accessibility'));
    $('chatgptInstallBtn').addEventListener('click', () => gate.reopen());
    $('quitBtn').addEventListener('click', () => send('quit'));
    protection.wire();
    gate.wire();

    const preview = new URLSearchParams(window.location.search).get('gate');
    if (preview === 'missing' || preview === 'ready') {
      gate.preview(preview);
      return;
    }

    const snapshot = await invoke('get_state');
    if (!isObject(snapshot)) throw new Error('the state is not an object');
    applySnapshot(snapshot);
    if (snapshot.needsAccessibility === true) {
      $('a11yLine').hidden = false;
      $('grantBtn').hidden = false;
    }

    // The sidecar says how it is every second: the features are loaded again only when
    // it becomes ready (after starting, or a restart), not on every ready it repeats,
    // unless none could be had yet.
    let engine = engineName(snapshot.sidecar);
    listen('sidecar-status', (status) => {
      showEngine(status);
      const was = engine;
      engine = engineName(status);
      if (engine === 'ready' && (was !== 'ready' || !featurePanels.loaded())) featurePanels.start();
    });
    featurePanels.start();
    listen('chatgpt-status', applyChatgpt);
    listen('stats', applyStats);
  }

  boot().catch((error) => console.error('dashboard boot failed', error));
})();
