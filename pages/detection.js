// The AI Model card: which model finds private data (the Rampart model or a model on a
// local model server), the server's address, model, key and timeout, a continuous look
// at that server, the one-click model check and the cloaking choice per category. It
// also loads the sidecar's features record, refreshes it every 3 seconds and raises the
// document event "nw-features" with each record it applies (the dashboard's policy
// locks and the custom-entities card read it), and it owns the advanced-settings toggle.
//
//   const panel = window.NimbusWardDetectionPanel.create({ invoke, createEntityCard });
//   panel.start();   // at boot; a later call (the sidecar is ready) refreshes the record
//   panel.loaded();  // whether a record was applied yet
//
// `invoke(name, args)` returns a promise of the command's answer. `createEntityCard` is
// called once with { invoke, applyFeatures, currentFeatures } and returns the entity
// card's { wire(), render(features) }.
(() => {
  'use strict';

  const REFRESH_MS = 3000;
  const DEBOUNCE_MS = 800;
  const DEFAULT_BASE_URL = 'http://127.0.0.1:11434';
  const TIMEOUT_SECONDS = Object.freeze({ min: 5, max: 60 });
  const UNNAMED_SERVER = 'your model server';

  const SERVERS = Object.freeze([
    { name: 'Ollama', address: 'http://127.0.0.1:11434' },
    { name: 'LM Studio', address: 'http://127.0.0.1:1234' },
    { name: 'llama.cpp', address: 'http://127.0.0.1:9931' },
    { name: 'Jan', address: 'http://127.0.0.1:1337' },
    { name: 'vLLM', address: 'http://127.0.0.1:8000' },
  ]);

  // What model_status reports when the server is not ready: tone, line, detail.
  const STATUS_REASONS = new Map([
    ['not-loopback', () => ['bad', 'Use an address on this computer', '127.0.0.1, localhost, or ::1.']],
    ['unreachable', (server) => ['wait', `Waiting for ${server} to start…`, '']],
    ['origin-blocked', (server) => ['bad', `${server} is blocking NimbusWard`, '']],
    ['loading', (server) => ['wait', `${server} is loading its model…`, '']],
  ]);
  const OTHER_STATUS = (server, reason) => ['bad', `${server} is not answering`, reason];

  // Why a model check did not pass: line and detail.
  const CHECK_REASONS = new Map([
    ['missed-fixture', (model) => [`${model} missed the name in a sample sentence`, 'Try a larger model.']],
    ['timeout', (model) => [`${model} answers too slowly`, 'Raise the timeout or pick a smaller model.']],
    ['context-length', (model) => [`${model} has too small a context`,
      'Raise the context length, or start llama.cpp with -c 8192.']],
  ]);
  const OTHER_CHECK = (model) => [`${model} did not pass the check`,
    'The model answered in a format NimbusWard cannot read. Try another model.'];

  // Line icons of the categories, drawn on a 24 × 24 grid.
  const ICONS = Object.freeze({
    name: [['circle', { cx: 12, cy: 8, r: 3.6 }], ['path', { d: 'M5 20.5c0-3.9 3.1-6.6 7-6.6s7 2.7 7 6.6' }]],
    email: [['rect', { x: 3, y: 5.5, width: 18, height: 13, rx: 2 }], ['path', { d: 'm3.6 7.2 8.4 6 8.4-6' }]],
    phone: [['rect', { x: 7, y: 2.5, width: 10, height: 19, rx: 2.2 }], ['path', { d: 'M10.8 18.2h2.4' }]],
    age: [['rect', { x: 3.5, y: 5, width: 17, height: 15.5, rx: 2 }], ['path', { d: 'M3.5 10h17M8 3v4M16 3v4' }]],
    weight: [['circle', { cx: 12, cy: 6, r: 2.3 }], ['path', { d: 'M7.2 9.5h9.6l2.7 11h-15Z' }]],
    financial: [['rect', { x: 2.5, y: 5.5, width: 19, height: 13, rx: 2 }], ['path', { d: 'M2.5 10h19M6 15h4' }]],
    location: [['path', { d: 'M12 21s-6.5-5.7-6.5-11a6.5 6.5 0 0 1 13 0c0 5.3-6.5 11-6.5 11Z' }],
      ['circle', { cx: 12, cy: 10, r: 2.3 }]],
    medicalCondition: [['path', { d: 'M12 20s-7.8-4.7-7.8-10.3A4.4 4.4 0 0 1 12 7a4.4 4.4 0 0 1 7.8 2.7C19.8 15.3 12 20 12 20Z' }],
      ['path', { d: 'M12 10.4v5.2M9.4 13h5.2' }]],
    gender: [['circle', { cx: 8.8, cy: 8, r: 3 }], ['path', { d: 'M3.3 19.5c0-3.3 2.4-5.6 5.5-5.6s5.5 2.3 5.5 5.6' }],
      ['circle', { cx: 16.6, cy: 9, r: 2.5 }], ['path', { d: 'M15.6 14.1c2.9-.3 5.1 1.9 5.1 4.9' }]],
    idNumber: [['rect', { x: 2.5, y: 5, width: 19, height: 14, rx: 2 }], ['circle', { cx: 8.5, cy: 11, r: 2.2 }],
      ['path', { d: 'M5.3 16.2c.6-1.5 1.8-2.3 3.2-2.3s2.6.8 3.2 2.3M14.5 10h4M14.5 13.5h4' }]],
    secret: [['circle', { cx: 8, cy: 14, r: 4 }], ['path', { d: 'm10.9 11.1 8.6-8.6M16.5 5.5l2.5 2.5M14 8l2 2' }]],
  });
  const LOCAL_ONLY_BADGE = 'Local model only';
  const SVG = 'http://www.w3.org/2000/svg';

  const $ = (id) => document.getElementById(id);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const text = (value) => (typeof value === 'string' ? value : '');
  // The application rejects with the error text itself; anything else carries a message.
  const messageOf = (error) => (typeof error === 'string' ? error : text(error?.message) || String(error));

  // A server's display name from an address, by its port.
  function serverName(address) {
    let port;
    try {
      port = new URL(String(address).trim()).port;
    } catch {
      return UNNAMED_SERVER;
    }
    const server = port ? SERVERS.find((known) => known.address.endsWith(`:${port}`)) : undefined;
    return server ? server.name : UNNAMED_SERVER;
  }

  // The timeout field in seconds, held to 5..60 (60 when it is not a number).
  function timeoutSeconds(value) {
    const seconds = String(value).trim() === '' ? Number.NaN : Number(value);
    if (!Number.isFinite(seconds)) return TIMEOUT_SECONDS.max;
    return Math.min(TIMEOUT_SECONDS.max, Math.max(TIMEOUT_SECONDS.min, seconds));
  }

  // "mac", "windows" or "other" (Linux and the rest), from what the web view says.
  function platformFamily() {
    const hint = navigator.userAgentData?.platform;
    const names = `${typeof hint === 'string' ? hint : ''} ${navigator.platform || ''}`;
    if (/mac/i.test(names)) return 'mac';
    if (/win/i.test(names)) return 'windows';
    return 'other';
  }

  // How to let NimbusWard's page reach Ollama, in the user's own shell.
  const OLLAMA_ORIGINS_LINES = {
    mac: 'launchctl setenv OLLAMA_ORIGINS "*"\nOLLAMA_ORIGINS="*" ollama serve',
    windows: 'setx OLLAMA_ORIGINS "*"\nset "OLLAMA_ORIGINS=*" && ollama serve',
    other: 'export OLLAMA_ORIGINS="*"\nOLLAMA_ORIGINS="*" ollama serve',
  };

  function icon(categoryId) {
    const parts = Object.hasOwn(ICONS, categoryId) ? ICONS[categoryId] : null;
    if (!parts) return null;
    const svg = document.createElementNS(SVG, 'svg');
    for (const [name, value] of Object.entries({
      class: 'strategy-icon', viewBox: '0 0 24 24', width: 16, height: 16, fill: 'none', stroke: 'currentColor',
      'stroke-width': 1.7, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true',
    })) svg.setAttribute(name, String(value));
    for (const [tag, attributes] of parts) {
      const shape = document.createElementNS(SVG, tag);
      for (const [name, value] of Object.entries(attributes)) shape.setAttribute(name, String(value));
      svg.append(shape);
    }
    return svg;
  }

  // The features record's policy key: what, when it changes, makes a refresh re-apply.
  function policyKeyOf(features) {
    return JSON.stringify({
      m: features.managed,
      p: features.policy,
      e: features.entities,
      d: isObject(features.detection) ? features.detection.mode : undefined,
    });
  }

  const NO_ENTITY_CARD = Object.freeze({ wire() {}, render() {} });

  // Writes only a change: a rewrite of the same text moves nothing but is announced
  // again by a live region.
  function setText(element, value) {
    if (element.textContent !== value) element.textContent = value;
  }

  function create({ invoke, createEntityCard }) {
    let features = null;
    let filled = false;
    let policyKey = null;
    let debounce = null;
    let started = false;
    let refreshTimer = null;
    let locked = false;
    let checking = false;
    let shownModels = null;
    // Each status check and model check takes the next number; an answer shows only
    // while its number is the latest.
    let statusTurn = 0;
    // Raised by every application of a record: a fetch started before a newer record
    // was applied (a radio or cloaking change, an entity save) drops its stale answer.
    let applied = 0;
    let refreshing = false;
    let restarting = false;
    // What the cloaking rows were drawn from: the same again draws nothing (an open
    // selection stays open, a focused one keeps its focus).
    let strategyDrawn = null;
    // The record last applied, as text: the same record again applies nothing.
    let appliedText = null;
    const serverRows = [];

    const localShown = () => !$('localFields').hidden;
    const detection = () => (features && isObject(features.detection) ? features.detection : {});

    let entityCard = NO_ENTITY_CARD;
    try {
      const made = typeof createEntityCard === 'function'
        ? createEntityCard({ invoke, applyFeatures: apply, currentFeatures: () => features })
        : null;
      if (made && typeof made.wire === 'function' && typeof made.render === 'function') entityCard = made;
    } catch (error) {
      console.error('custom entities card failed', error);
    }

    // ---- The form -------------------------------------------------------------------

    function modelQuery() {
      const strategy = detection().strategy;
      return {
        baseUrl: $('lmBaseUrl').value.trim(),
        model: $('lmModel').value,
        apiKey: $('lmApiKey').value,
        timeoutMs: Math.round(timeoutSeconds($('lmTimeout').value) * 1000),
        strategy: isObject(strategy) ? strategy : {},
        wantLoaded: true,
      };
    }

    function showControls() {
      for (const id of ['detBuiltin', 'detLocal', 'lmBaseUrl', 'lmModel', 'lmApiKey', 'lmTimeout', 'lmUrlHelp']) {
        $(id).disabled = locked;
      }
      $('lmCheck').disabled = locked || checking;
      for (const select of $('lmStrategyBody').querySelectorAll('select')) select.disabled = locked;
      if (locked) setTipOpen(false);
      markServerRows();
    }

    function showLocal(local) {
      $('localFields').hidden = !local;
      if (!local) {
        $('lmStatus').hidden = true;
        setTipOpen(false);
        setGuideOpen(false);
      }
    }

    function markServerRows() {
      const address = $('lmBaseUrl').value.trim().replace(/\/+$/, '');
      for (const { server, row, use } of serverRows) {
        const on = server.address === address;
        row.classList.toggle('on', on);
        use.textContent = on ? '✓ In use' : 'Use';
        use.disabled = on || locked;
      }
    }

    function fillServerTip() {
      const list = $('lmServerList');
      for (const server of SERVERS) {
        const row = document.createElement('div');
        row.className = 'server-row';
        const name = document.createElement('strong');
        name.className = 'server-name';
        name.textContent = server.name;
        const address = document.createElement('code');
        address.className = 'server-address';
        address.textContent = server.address;
        const use = document.createElement('button');
        use.type = 'button';
        use.className = 'server-use';
        use.textContent = 'Use';
        use.addEventListener('click', () => {
          setTipOpen(false);
          const field = $('lmBaseUrl');
          field.value = server.address;
          field.focus();
          markServerRows();
          debounceStatus();
        });
        row.append(name, address, use);
        list.append(row);
        serverRows.push({ server, row, use });
      }
    }

    function setTipOpen(open) {
      $('lmUrlTip').hidden = !open;
      $('lmUrlHelp').setAttribute('aria-expanded', String(open));
    }

    function setGuideOpen(open) {
      $('lmGuide').hidden = !open;
      $('lmHelp').setAttribute('aria-expanded', String(open));
    }

    // The first time only: the saved address, key, timeout and model.
    function fillForm() {
      const saved = detection();
      $('lmBaseUrl').value = text(saved.baseUrl) || DEFAULT_BASE_URL;
      $('lmApiKey').value = text(saved.apiKey);
      $('lmTimeout').value = String(Number.isFinite(saved.timeoutMs) ? Math.round(saved.timeoutMs / 1000) : 60);
      showModels([]);
      filled = true;
    }

    // The model selection: the server's list, or the chosen model alone while there is none.
    function showModels(models) {
      const select = $('lmModel');
      const chosen = select.value || text(detection().model);
      const list = models.length === 0 && chosen ? [chosen] : models;
      const names = list.join('\n');
      if (names === shownModels) return;
      shownModels = names;
      select.replaceChildren(...list.map((name) => new Option(name, name)));
      if (list.includes(chosen)) select.value = chosen;
      else if (list.length > 0) select.selectedIndex = 0;
    }

    function showInUse(inUse) {
      const box = $('detActive');
      if (isObject(inUse) && inUse.kind === 'local') {
        setText($('modelInUse'), `${serverName(inUse.baseUrl)} · ${text(inUse.model)}`);
        setText($('modelInUseNote'), '');
        box.classList.add('local');
      } else {
        setText($('modelInUse'), 'Rampart model');
        setText($('modelInUseNote'), isObject(inUse) ? text(inUse.note) : '');
        box.classList.remove('local');
      }
    }

    function renderStrategy() {
      const saved = isObject(detection().strategy) ? detection().strategy : {};
      const categories = Array.isArray(features.categories) ? features.categories : [];
      const drawnFrom = JSON.stringify([saved, categories]);
      if (drawnFrom === strategyDrawn) return;
      strategyDrawn = drawnFrom;
      const body = $('lmStrategyBody');
      body.replaceChildren();
      let changed = 0;
      const localOnly = [];
      for (const category of categories) {
        if (!isObject(category) || !Array.isArray(category.options)) continue;
        const options = category.options.filter((option) => isObject(option) && typeof option.id === 'string');
        if (options.length === 0) continue;
        const id = text(category.id);
        const title = text(category.title) || id;
        const savedOption = Object.hasOwn(saved, id) ? saved[id] : undefined;
        const selected = options.some((option) => option.id === savedOption) ? savedOption : options[0].id;
        if (selected !== options[0].id) changed += 1;

        const row = document.createElement('div');
        row.className = 'strategy-row';
        const label = document.createElement('span');
        label.className = 'strategy-title';
        const drawn = icon(id);
        if (drawn) label.append(drawn);
        else label.classList.add('plain');
        const name = document.createElement('span');
        name.className = 'strategy-name';
        name.textContent = title;
        label.append(name);
        // The built-in model has no rule for this category: say so where the choice is made.
        if (category.localOnly === true) {
          const badge = document.createElement('span');
          badge.className = 'strategy-badge';
          badge.textContent = LOCAL_ONLY_BADGE;
          label.append(badge);
          localOnly.push(title);
        }
        const select = document.createElement('select');
        select.className = 'strategy-select';
        select.setAttribute('aria-label', title);
        select.dataset.category = id;
        select.append(...options.map((option) => new Option(text(option.label) || option.id, option.id)));
        select.value = selected;
        select.disabled = locked;
        select.addEventListener('change', () => {
          if (locked) {
            select.value = selected;
            return;
          }
          invoke('set_detection', { patch: { strategy: { [id]: select.value } } }).then(apply).catch(() => {});
        });
        row.append(label, select);
        body.append(row);
      }
      if (localOnly.length > 0) {
        const note = document.createElement('p');
        note.id = 'lmLocalOnlyNote';
        note.className = 'strategy-note';
        note.textContent = `Only a local model finds ${localOnly.join(', ')}; the Rampart model leaves ${
          localOnly.length === 1 ? 'it' : 'them'} as written.`;
        body.append(note);
      }
      $('lmStrategyCount').textContent = changed > 0 ? `${changed} changed` : '';
    }

    function renderGuide() {
      $('lmGuideOllama').textContent = OLLAMA_ORIGINS_LINES[platformFamily()];
    }

    // ---- The advanced settings ---------------------------------------------------------

    function setAdvancedOpen(open) {
      const toggle = $('advancedToggle');
      $('advancedSettings').hidden = !open;
      toggle.setAttribute('aria-expanded', String(open));
      toggle.classList.toggle('open', open);
      $('advancedToggleLabel').textContent = open ? 'Hide advanced settings' : 'Show advanced settings';
    }

    // ---- Applying a features record ------------------------------------------------

    function apply(record) {
      if (!isObject(record)) return;
      features = record;
      appliedText = JSON.stringify(record);
      applied += 1;
      const policy = isObject(record.policy) ? record.policy : {};
      locked = isObject(policy.has) && policy.has.detection === true;
      $('detectionManaged').hidden = !locked;

      const managed = record.managed === true;
      $('advancedToggle').hidden = !managed;
      if (!managed) setAdvancedOpen(false);

      const local = detection().mode === 'local';
      $('detLocal').checked = local;
      $('detBuiltin').checked = !local;
      showLocal(local);
      if (!filled) fillForm();
      showInUse(record.inUse);

      renderStrategy();
      showControls();
      try {
        entityCard.render(record);
      } catch (error) {
        console.error('custom entities card failed', error);
      }
      renderGuide();

      policyKey = policyKeyOf(record);
      document.dispatchEvent(new CustomEvent('nw-features', { detail: record }));
    }

    async function fetchFeatures() {
      const record = await invoke('get_desktop_features');
      if (!isObject(record)) throw new Error('the features record is not an object');
      return record;
    }

    // ---- The status line -------------------------------------------------------------

    // The line is a live region: a status check that finds what the line already says
    // (a model check's result among it) changes nothing, so nothing is read out again.
    function showStatus(tone, line, detail = '') {
      const same = !$('lmStatus').hidden && $('lmLine').textContent === line && detail === '';
      $('lmStatus').hidden = false;
      setText($('lmLine'), line);
      if (!same) setText($('lmDetail'), detail);
      const dot = $('lmDot');
      dot.classList.remove('ok', 'warn', 'bad');
      dot.classList.add(tone === 'ok' ? 'ok' : tone === 'bad' ? 'bad' : 'warn');
      $('lmCheck').hidden = tone === 'ok';
      // The guide goes with the button that opens it.
      $('lmHelp').hidden = tone !== 'bad';
      if (tone !== 'bad') setGuideOpen(false);
    }

    async function statusCheck() {
      // A model check under way owns the line until it ends.
      if (!localShown() || checking) return;
      const turn = ++statusTurn;
      const query = modelQuery();
      const server = serverName(query.baseUrl);
      let answer;
      try {
        answer = await invoke('model_status', { query });
      } catch (error) {
        if (turn === statusTurn && localShown()) showStatus('warn', 'Could not reach NimbusWard', messageOf(error));
        return;
      }
      if (turn !== statusTurn || !localShown()) return;

      const models = isObject(answer) && Array.isArray(answer.models)
        ? answer.models.filter((name) => typeof name === 'string' && name !== '')
        : [];
      showModels(models);
      if (!isObject(answer) || answer.ok === false) {
        const reason = isObject(answer) ? text(answer.reason) : '';
        const row = STATUS_REASONS.get(reason);
        showStatus(...(row ? row(server) : OTHER_STATUS(server, reason)));
        return;
      }
      if (models.length === 0) {
        showStatus('bad', `No chat models on ${server}`);
        return;
      }
      if (query.model && !models.includes(query.model)) {
        showStatus('bad', `${query.model} is not on this server anymore`);
        return;
      }
      const saved = detection();
      const connected = saved.testedAt > 0 && saved.baseUrl === query.baseUrl && saved.model === query.model &&
        saved.apiKey === query.apiKey && features.engine === 'local';
      if (connected) showStatus('ok', `Connected · ${server} · ${query.model}`);
      else showStatus('wait', 'Listed. Check the model to start using it.');
    }

    function debounceStatus() {
      clearTimeout(debounce);
      debounce = setTimeout(() => {
        debounce = null;
        statusCheck();
      }, DEBOUNCE_MS);
    }

    async function modelCheck() {
      if (checking || locked) return;
      checking = true;
      statusTurn += 1;
      showControls();
      showStatus('wait', 'Checking that the model finds personal data…',
        'The first check also loads the model. It can take a few minutes.');
      const query = modelQuery();
      const server = serverName(query.baseUrl);
      try {
        const answer = await invoke('model_test', { query });
        if (isObject(answer) && answer.ok === true) {
          try {
            apply(await fetchFeatures());
          } catch {
            // The next refresh brings it.
          }
          const missed = Array.isArray(answer.missed) ? answer.missed.map(text).filter(Boolean) : [];
          showStatus('ok', `Connected · ${server} · ${query.model}`,
            missed.length > 0 ? `Ada was found. Missed: ${missed.join(', ')}.` : 'Ada was found.');
        } else {
          const reason = isObject(answer) ? text(answer.reason) : '';
          const model = query.model || 'The model';
          const row = CHECK_REASONS.get(reason);
          showStatus('bad', ...(row ? row(model) : OTHER_CHECK(model)));
        }
      } catch (error) {
        showStatus('bad', 'The check did not finish', messageOf(error));
      } finally {
        checking = false;
        showControls();
      }
    }

    // ---- Commands from the form -----------------------------------------------------

    function changeMode() {
      if (locked) {
        const saved = detection().mode === 'local';
        $('detLocal').checked = saved;
        $('detBuiltin').checked = !saved;
        return;
      }
      const mode = $('detLocal').checked ? 'local' : 'builtin';
      showLocal(mode === 'local');
      invoke('set_detection', { patch: { mode } })
        .then((record) => {
          apply(record);
          statusCheck();
        })
        .catch(() => {});
    }

    function changeTimeout() {
      if (locked) return;
      const timeoutMs = Math.round(timeoutSeconds($('lmTimeout').value) * 1000);
      invoke('set_detection', { patch: { timeoutMs } })
        .then((record) => {
          if (isObject(record)) features = record;
        })
        .catch(() => {});
    }

    // ---- Start and refresh ------------------------------------------------------------

    // A tick is skipped while the last one still waits for its record, so that a
    // sidecar that does not answer does not collect a pile of fetches.
    async function refresh() {
      if (document.visibilityState === 'hidden' || refreshing) return;
      refreshing = true;
      const seen = applied;
      try {
        const record = await fetchFeatures();
        if (applied === seen && policyKeyOf(record) !== policyKey) apply(record);
      } catch {
        // The next refresh tries again.
      } finally {
        refreshing = false;
      }
      statusCheck();
    }

    function startRefresh() {
      if (refreshTimer === null) refreshTimer = setInterval(refresh, REFRESH_MS);
    }

    function wire() {
      try {
        entityCard.wire();
      } catch (error) {
        console.error('custom entities card failed', error);
      }
      $('advancedToggle').addEventListener('click', () => setAdvancedOpen($('advancedSettings').hidden));
      $('detBuiltin').addEventListener('change', changeMode);
      $('detLocal').addEventListener('change', changeMode);
      $('lmTimeout').addEventListener('change', changeTimeout);
      $('lmCheck').addEventListener('click', modelCheck);
      $('lmHelp').setAttribute('aria-controls', 'lmGuide');
      setGuideOpen(false);
      $('lmHelp').addEventListener('click', () => setGuideOpen($('lmGuide').hidden));
      $('lmBaseUrl').addEventListener('input', () => {
        markServerRows();
        debounceStatus();
      });
      $('lmModel').addEventListener('change', debounceStatus);
      $('lmApiKey').addEventListener('input', debounceStatus);
      $('lmUrlHelp').addEventListener('click', () => setTipOpen($('lmUrlTip').hidden && !locked));
      document.addEventListener('click', (event) => {
        if ($('lmUrlTip').hidden) return;
        if ($('lmUrlTip').contains(event.target) || $('lmUrlHelp').contains(event.target)) return;
        setTipOpen(false);
      });
      document.addEventListener('keydown', (event) => {
        if (event.key !== 'Escape' || $('lmUrlTip').hidden) return;
        setTipOpen(false);
        $('lmUrlHelp').focus();
      });
    }

    async function start() {
      if (started) {
        if (restarting) return;
        restarting = true;
        const seen = applied;
        try {
          const record = await fetchFeatures();
          if (applied === seen && JSON.stringify(record) !== appliedText) apply(record);
          startRefresh();
        } catch {
          // The sidecar is not there yet; a later start tries again.
        } finally {
          restarting = false;
        }
        return;
      }
      started = true;
      $('modelCard').hidden = false;
      wire();
      fillServerTip();

      // A slow first fetch may end after a later start (the sidecar is ready) already
      // applied a record: its answer is then stale, and its failure says nothing new.
      const seen = applied;
      let record;
      try {
        record = await fetchFeatures();
      } catch {
        if (applied === 0) {
          $('modelInUse').textContent = 'NimbusWard is still starting';
          $('modelInUseNote').textContent = '';
        }
        return;
      }
      if (applied === seen) apply(record);
      startRefresh();
      statusCheck();
    }

    // Whether a record was had: until then every "ready" of the sidecar is worth a try.
    const loaded = () => applied > 0;

    return { start, loaded };
  }

  window.NimbusWardDetectionPanel = Object.freeze({ create });
})();
