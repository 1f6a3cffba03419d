// The custom-entities card of the dashboard: the names, codes and terms the sidecar always
// cloaks. It lists them (the organisation's locked), adds, edits and removes them one by
// one, and imports many at once from a table read in the page by window.NimbusWardSheet.
// The list lives in the sidecar: every change sends the whole list with set_entities, and
// the answer, a features record, becomes the page's record. Changes go one at a time,
// each built on the newest record, so that a change made while another is on its way
// neither drops nor brings back an entry.
//
// Only the rows in view are drawn: a list of thousands stays quick to search and scroll.
//
// window.NimbusWardEntityCard.create({ invoke, applyFeatures, currentFeatures }) returns
// { wire(), render(features) }: wire() attaches the card's handlers once, render() draws
// the list from features.entities on every application of a features record.
//
// Text from the user or from a file only ever reaches the page through textContent,
// attribute setters and option texts.
(() => {
  'use strict';

  const CUSTOM = 'Custom';
  const LIMITS = Object.freeze({ valueMin: 2, value: 200 });
  const SEARCH_FROM = 8;
  const CONFIRM_MS = 4000;
  const PREVIEW_ROWS = 5;
  const DEFAULT_MAX_ROWS = 10000;
  // Rows drawn beyond each edge of the view, so that Tab and scrolling find rows ready.
  const OVERSCAN = 8;
  // Every row's height in pixels, as entities.css sets it.
  const ROW_HEIGHT = 40;
  // The longest a save (or the read after a failed one) is waited for. The application
  // answers well before; should an answer never come, the changes queued behind it
  // still go, and a late answer is dropped.
  const ANSWER_BOUND_MS = 20000;

  const TEXTS = Object.freeze({
    removeAll: 'Remove all',
    readFailed: 'That file could not be read. Use a CSV, TSV, or Excel sheet.',
    tooLarge: 'That file is too large to read. Split it, or save only the columns you need as a CSV.',
    saveFailed: 'The list could not be saved.',
    noAnswer: 'The list could not be saved: NimbusWard did not answer in time.',
    noRows: 'That file has no rows.',
    noEntities: 'No entities in this column. Pick another column.',
    tooShort: 'Type at least 2 characters.',
    nameCategory: 'Name the new category.',
    sameSubstitute: 'The substitute must differ from the entity.',
    lockedValue: 'Your organization already set this entity.',
  });

  // Column headings that name what a column holds, looked for in this order of columns.
  const CATEGORY_HINTS = ['categor', 'type', 'kind', 'label', 'group', 'class'];
  const SUBSTITUTE_HINTS = ['subst', 'replace', 'fake', 'alias', 'instead', 'mask', 'pseudo'];
  const VALUE_HINTS = ['entit', 'pii', 'private', 'value', 'term', 'word', 'name', 'data', 'string', 'text'];

  const SVG = 'viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" ' +
    'stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"';
  const PENCIL = `<svg ${SVG}><path d="M10.8 2.6a1.5 1.5 0 0 1 2.1 0l.5.5a1.5 1.5 0 0 1 0 2.1L6 12.6l-3.2.8.8-3.2Z"/>` +
    '<path d="m9.6 3.8 2.6 2.6"/></svg>';
  const BIN = `<svg ${SVG}><path d="M2.8 4.3h10.4"/><path d="M6.2 4.3V2.8h3.6v1.5"/>` +
    '<path d="M4.2 4.3l.6 8.6a1 1 0 0 0 1 .9h4.4a1 1 0 0 0 1-.9l.6-8.6"/><path d="M6.7 6.8v4.4M9.3 6.8v4.4"/></svg>';

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const text = (value) => (value === undefined || value === null ? '' : String(value));

  // How every typed or imported text is kept: whitespace runs made one space, trimmed.
  const collapse = (value) => text(value).replace(/\s+/g, ' ').trim();
  const valueKey = (value) => collapse(value).toLowerCase();
  const sameValue = (a, b) => valueKey(a) === valueKey(b);
  // An entry's category and value as one key; NUL cannot occur in either once collapsed.
  const entryKey = (category, value) => `${category}\u0000${valueKey(value)}`;
  const usable = (value) => value.length >= LIMITS.valueMin && value.length <= LIMITS.value;
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

  // A, B, …, Z, AA, AB, …: spreadsheet column letters for a 0-based index.
  function columnLetters(index) {
    let letters = '';
    for (let n = index + 1; n > 0; n = Math.floor((n - 1) / 26)) {
      letters = String.fromCharCode(65 + ((n - 1) % 26)) + letters;
    }
    return letters;
  }

  function element(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  // The entities of a features record, each with every member present.
  function entitiesOf(features) {
    const entities = isObject(features) && isObject(features.entities) ? features.entities : {};
    const entries = (Array.isArray(entities.entries) ? entities.entries : [])
      .filter(isObject)
      .map((entry) => ({
        id: text(entry.id),
        value: text(entry.value),
        category: text(entry.category) || CUSTOM,
        substitute: text(entry.substitute),
        locked: entry.locked === true,
      }));
    const categories = (Array.isArray(entities.categories) ? entities.categories : [])
      .filter((name) => typeof name === 'string');
    return { entries, categories };
  }

  // "Custom", the user's categories, then those only entries name; each once.
  function offeredCategories({ entries, categories }) {
    const offered = [CUSTOM];
    for (const name of categories) if (name && !offered.includes(name)) offered.push(name);
    for (const entry of entries) if (!offered.includes(entry.category)) offered.push(entry.category);
    return offered;
  }

  // An entity as set_entities takes it; imported ones come without an id.
  function wireEntry(entry) {
    const sent = { value: entry.value, category: entry.category, substitute: entry.substitute };
    return 'id' in entry ? { id: entry.id, ...sent } : sent;
  }

  function create({ invoke: call, applyFeatures, currentFeatures }) {
    // Every command the card sends, given up after ANSWER_BOUND_MS.
    function invoke(name, args) {
      let timer;
      const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(TEXTS.noAnswer)), ANSWER_BOUND_MS);
      });
      return Promise.race([call(name, args), late]).finally(() => clearTimeout(timer));
    }

    const $ = (id) => document.getElementById(id);
    const sheet = () => window.NimbusWardSheet;

    let rendered = null; // the record last rendered
    let drawnKey = null; // the entities the list was last drawn from, as text
    let editing = null; // the entry the form edits; null for a new one
    let formSession = 0; // raised by each opening of the form
    let saving = false;
    let confirmTimer = null;
    let armedFor = 0; // the unlocked entries "Remove all" asks to confirm
    let upload = null; // { rows, name, names, mapped, cut } from choosing a file to Import or Cancel
    let changes = Promise.resolve(); // the last change sent, or waiting its turn

    // The list as drawn: every entry, the ones the search lets through, and the rows in
    // the page by their entry's key.
    const list = { entries: [], haystacks: [], shown: [], query: '', nodes: new Map() };

    function record() {
      const current = typeof currentFeatures === 'function' ? currentFeatures() : null;
      return entitiesOf(current ?? rendered);
    }

    // ---- Note ----------------------------------------------------------------------

    function showNote(message, isError) {
      const note = $('entityNote');
      note.textContent = message;
      note.classList.toggle('error', isError);
    }

    function clearNote() {
      showNote('', false);
    }

    // ---- The list --------------------------------------------------------------------

    function iconButton(className, svg, tip, label, action) {
      const button = element('button', `entity-icon ${className}`);
      button.type = 'button';
      button.innerHTML = svg;
      button.title = tip;
      button.setAttribute('aria-label', label);
      button.addEventListener('click', action);
      return button;
    }

    function row(entry) {
      const item = element('div', entry.locked ? 'entity-row locked' : 'entity-row');
      item.setAttribute('role', 'listitem');
      const main = element('div', 'entity-main');
      const value = element('span', 'entity-value', entry.value);
      value.title = entry.value;
      const meta = element('div', 'entity-meta');
      meta.append(element('span', 'entity-category', entry.category));
      meta.append(entry.substitute
        ? element('span', 'entity-substitute', `→ ${entry.substitute}`)
        : element('span', 'entity-substitute random', 'random substitute'));
      main.append(value, meta);
      item.append(main);
      if (entry.locked) {
        const badge = element('span', 'entity-badge', 'Managed');
        badge.title = 'Set by your organization';
        item.append(badge);
      } else {
        item.append(
          iconButton('edit', PENCIL, 'Edit', `Edit ${entry.value}`, () => openForm(entry)),
          iconButton('remove', BIN, 'Remove', `Remove ${entry.value}`, () => removeOne(entry)),
        );
      }
      return item;
    }

    // A row is kept in the page while its entry is unchanged; any change makes a new one.
    const rowKey = (entry) => JSON.stringify([entry.id, entry.value, entry.category, entry.substitute, entry.locked]);

    // Draws the rows in view (and OVERSCAN more on each side) of the entries the search
    // lets through, each at its place in the whole list. Rows already in the page stay
    // where they are, so that the focus on one of them is never lost; the row holding
    // the focus stays drawn even when scrolled away.
    function drawRows() {
      const box = $('entityList');
      const { shown } = list;
      const height = ROW_HEIGHT;
      // Hidden (the advanced settings closed), the list is drawn as tall as it can be.
      const viewHeight = box.clientHeight > 0 ? box.clientHeight : 320;
      const first = Math.max(0, Math.floor(box.scrollTop / height) - OVERSCAN);
      const last = Math.min(shown.length, Math.ceil((box.scrollTop + viewHeight) / height) + OVERSCAN);

      const wanted = [];
      for (let at = first; at < last; at += 1) wanted.push(at);
      const focused = document.activeElement;
      // The focus on a row whose entry is gone (removed, from the keyboard too) is handed
      // to the same button of the row now in its place, so that it never drops to the page.
      let handOn = null;
      const focusedRow = focused && box.contains(focused) && focused !== box ? focused.closest('[role="listitem"]') : null;
      if (focused && box.contains(focused) && focused !== box) {
        const item = focusedRow;
        let at = item ? Number(item.dataset.at) : -1;
        if (item && !(at >= 0 && at < shown.length && rowKey(shown[at]) === item.dataset.key)) {
          const was = at;
          at = shown.findIndex((entry) => rowKey(entry) === item.dataset.key);
          if (at < 0 && shown.length > 0) {
            at = Math.min(Math.max(was, 0), shown.length - 1);
            handOn = { at, kind: focused.classList.contains('edit') ? 'edit' : 'remove' };
          }
        }
        if (at >= 0 && (at < first || at >= last)) {
          wanted.push(at);
          wanted.sort((a, b) => a - b);
        }
      }

      const keys = new Set(wanted.map((at) => rowKey(shown[at])));
      for (const [key, node] of list.nodes) {
        if (!keys.has(key)) {
          node.remove();
          list.nodes.delete(key);
        }
      }
      let sizer = $('entityListSizer');
      if (sizer === null) {
        sizer = element('div', 'entity-sizer');
        sizer.id = 'entityListSizer';
        sizer.setAttribute('aria-hidden', 'true');
        box.prepend(sizer);
      }
      sizer.style.height = `${shown.length * height}px`;
      let cursor = sizer.nextSibling;
      for (const at of wanted) {
        const entry = shown[at];
        const key = rowKey(entry);
        let node = list.nodes.get(key);
        if (!node) {
          node = row(entry);
          node.dataset.key = key;
          list.nodes.set(key, node);
        }
        node.style.top = `${at * height}px`;
        node.dataset.at = String(at);
        node.setAttribute('aria-setsize', String(shown.length));
        node.setAttribute('aria-posinset', String(at + 1));
        if (node === cursor) cursor = cursor.nextSibling;
        else box.insertBefore(node, cursor);
      }
      if (handOn !== null || (focusedRow && !focused.isConnected)) {
        // A managed row has no buttons: the nearest row that has one, after it or before.
        const rows = wanted.map((at) => [at, list.nodes.get(rowKey(shown[at]))]);
        const from = handOn ? handOn.at : 0;
        const kind = handOn ? handOn.kind : 'remove';
        const near = rows.filter(([at]) => at >= from).concat(rows.filter(([at]) => at < from).reverse());
        const target = near.map(([, node]) => node.querySelector(`.entity-icon.${kind}`)).find(Boolean);
        (target ?? $('entityAdd')).focus();
      }
    }

    // The entries the search lets through: the query in the entry's value, category or
    // substitute, in any case.
    function filterRows() {
      const search = $('entitySearch');
      const query = search.hidden ? '' : search.value.trim().toLowerCase();
      if (query !== list.query) $('entityList').scrollTop = 0;
      list.query = query;
      if (query === '') {
        list.shown = list.entries;
      } else {
        const { entries, haystacks } = list;
        list.shown = [];
        for (let at = 0; at < entries.length; at += 1) {
          if (haystacks[at].includes(query)) list.shown.push(entries[at]);
        }
      }
      const total = list.entries.length;
      // A live region: the count of matches is read out, once per change.
      const line = query ? `${list.shown.length} of ${total} shown` : '';
      if ($('entityShown').textContent !== line) $('entityShown').textContent = line;
      drawRows();
    }

    // Draws the card from a features record. A record whose entities are the ones drawn
    // already changes nothing in the page: a steady stream of the same record neither
    // redraws the list nor moves the focus.
    function render(features) {
      const same = isObject(rendered) && isObject(features) && rendered.entities === features.entities;
      rendered = features;
      if (same && drawnKey !== null) return;
      const current = entitiesOf(features);
      const key = JSON.stringify(current);
      if (key === drawnKey) return;
      drawnKey = key;
      const { entries } = current;
      list.entries = entries;
      list.haystacks = entries.map((entry) => `${entry.value}\u0000${entry.category}\u0000${entry.substitute}`.toLowerCase());
      const total = entries.length;
      $('entityCount').textContent = total > 0 ? String(total) : '';
      $('entitySearch').hidden = total < SEARCH_FROM;
      $('entityEmpty').hidden = total > 0;
      $('entityFoot').hidden = total === 0;
      const unlocked = entries.filter((entry) => !entry.locked).length;
      if (unlocked === 0) hideKeepingFocus($('entityClear'));
      else $('entityClear').hidden = false;
      // A confirmation names a number; once the list has another, it asks afresh.
      if (confirmTimer !== null && unlocked !== armedFor) disarmClear();
      filterRows();
    }

    // ---- Saving ----------------------------------------------------------------------

    // Sends the whole list: 'saved'; 'refused' when the sidecar said why (its record is
    // still applied); 'failed' when the command did not go through, and then the record
    // is read afresh, so that the list shown is the sidecar's. Problems are shown.
    async function send(entries, categories) {
      let sentCategories = categories;
      if (sentCategories === undefined) {
        const current = record().categories;
        sentCategories = current.length > 0 ? current : [CUSTOM];
      }
      let answer;
      try {
        answer = await invoke('set_entities', { list: { entries: entries.map(wireEntry), categories: sentCategories } });
      } catch (error) {
        showNote(text(error instanceof Error ? error.message : error) || TEXTS.saveFailed, true);
        try {
          const fresh = await invoke('get_desktop_features');
          if (isObject(fresh)) applyFeatures(fresh);
        } catch {
          // The list stays as last drawn, which is the sidecar's last answer.
        }
        return 'failed';
      }
      const refusal = isObject(answer) ? text(answer.error) : '';
      if (refusal) showNote(refusal, true);
      if (isObject(answer)) applyFeatures(answer);
      return refusal ? 'refused' : 'saved';
    }

    // Queues a change: once every change before it has been answered, plan(current) is
    // given the newest record and returns { entries, categories } to send, or a string
    // (a reason not to send, answered as is). Resolves with the outcome.
    function change(plan) {
      const outcome = changes.then(() => {
        const planned = plan(record());
        return typeof planned === 'string' ? planned : send(planned.entries, planned.categories);
      });
      changes = outcome.catch((error) => console.error('saving the list failed', error));
      return outcome;
    }

    function removeOne(entry) {
      clearNote();
      change(({ entries }) => {
        if (!entries.some((other) => other.id === entry.id)) return 'gone';
        return { entries: entries.filter((other) => other.id !== entry.id) };
      });
    }

    // ---- Remove all: a second click within CONFIRM_MS ----------------------------------

    function disarmClear() {
      clearTimeout(confirmTimer);
      confirmTimer = null;
      const clear = $('entityClear');
      clear.textContent = TEXTS.removeAll;
      clear.classList.remove('armed');
    }

    function onClear() {
      const { entries } = record();
      const unlocked = entries.filter((entry) => !entry.locked).length;
      if (unlocked === 0) return;
      const clear = $('entityClear');
      if (confirmTimer === null) {
        clear.textContent = `Click again to remove ${unlocked}`;
        clear.classList.add('armed');
        armedFor = unlocked;
        confirmTimer = setTimeout(disarmClear, CONFIRM_MS);
        return;
      }
      disarmClear();
      closeForm();
      clearNote();
      // Every entry the user had when confirming; one added meanwhile stays.
      const removed = new Set(entries.filter((entry) => !entry.locked).map((entry) => entry.id));
      change((current) => ({ entries: current.entries.filter((entry) => !removed.has(entry.id)) }));
    }

    // ---- The form ----------------------------------------------------------------------

    const FIELDS = ['entityValue', 'entityNewCat', 'entitySub'];

    // The error line, and which field it is about: that one is marked invalid and
    // described by the line.
    function setFormError(message, field = 'entityValue') {
      $('entityFormError').textContent = message;
      for (const id of FIELDS) {
        const input = $(id);
        if (message !== '' && id === field) {
          input.setAttribute('aria-invalid', 'true');
          input.setAttribute('aria-describedby', 'entityFormError');
        } else {
          input.removeAttribute('aria-invalid');
          input.removeAttribute('aria-describedby');
        }
      }
    }

    // "New category…" is the option with the empty value: no offered category is empty.
    const newCategoryChosen = () => $('entityCategory').value === '';

    function openForm(entry) {
      closeImport();
      formSession += 1;
      editing = entry ?? null;
      $('entityValue').value = editing ? editing.value : '';
      $('entitySub').value = editing ? editing.substitute : '';
      $('entityNewCat').value = '';
      $('entityNewCatField').hidden = true;
      const select = $('entityCategory');
      select.replaceChildren(...offeredCategories(record()).map((name) => new Option(name, name)),
        new Option('New category…', ''));
      select.value = editing ? editing.category : CUSTOM;
      setFormError('');
      clearNote();
      $('entityForm').hidden = false;
      $('entityValue').focus();
    }

    // A control about to be hidden while it holds the focus: Add takes it over.
    function hideKeepingFocus(node) {
      const had = node.contains(document.activeElement);
      node.hidden = true;
      if (had) $('entityAdd').focus();
    }

    function closeForm() {
      hideKeepingFocus($('entityForm'));
      setFormError('');
      editing = null;
    }

    // The first check the form fails as [message, field], or null. `edited` is the entry
    // being edited, or null.
    function formProblem(current, edited, { value, category, substitute }) {
      if (value.length < LIMITS.valueMin) return [TEXTS.tooShort, 'entityValue'];
      if (category === '') return [TEXTS.nameCategory, 'entityNewCat'];
      if (substitute && sameValue(substitute, value)) return [TEXTS.sameSubstitute, 'entitySub'];
      if (current.entries.some((entry) => entry.locked && sameValue(entry.value, value))) return [TEXTS.lockedValue, 'entityValue'];
      const isEdited = (entry) => edited !== null && edited.id !== '' && entry.id === edited.id;
      if (current.entries.some((entry) => !isEdited(entry) && entry.category === category && sameValue(entry.value, value))) {
        return [`This entity is already in ${category}.`, 'entityValue'];
      }
      return null;
    }

    async function onSave(event) {
      event.preventDefault();
      if (saving) return;
      const typed = {
        value: collapse($('entityValue').value),
        category: newCategoryChosen() ? collapse($('entityNewCat').value) : $('entityCategory').value,
        substitute: collapse($('entitySub').value),
      };
      const edited = editing;
      const problem = formProblem(record(), edited, typed);
      if (problem !== null) {
        setFormError(...problem);
        $(problem[1]).focus();
        return;
      }
      setFormError('');
      clearNote();

      // The form may have been opened afresh meanwhile; that one stays. A save that did
      // not go through leaves the form as typed, beside the error note.
      const session = formSession;
      saving = true;
      let outcome;
      try {
        outcome = await change((current) => {
          // Checked again against the list as it is now: a change before it may clash.
          const clash = formProblem(current, edited, typed);
          if (clash !== null) {
            if (session === formSession) setFormError(...clash);
            return 'clash';
          }
          const saved = { id: edited ? edited.id : '', ...typed };
          const entries = current.entries.slice();
          const at = edited && edited.id !== '' ? entries.findIndex((entry) => entry.id === edited.id) : -1;
          if (at >= 0) entries[at] = saved;
          else entries.push(saved);
          const categories = offeredCategories(current).filter((name) => name !== CUSTOM);
          if (typed.category !== CUSTOM && !categories.includes(typed.category)) categories.push(typed.category);
          return { entries, categories };
        });
      } finally {
        saving = false;
      }
      if ((outcome === 'saved' || outcome === 'refused') && session === formSession) closeForm();
    }

    // ---- Import ------------------------------------------------------------------------

    function setImportError(message) {
      $('entityImportError').textContent = message;
      const select = $('entityMapValue');
      if (message === '') {
        select.removeAttribute('aria-invalid');
        select.removeAttribute('aria-describedby');
      } else {
        select.setAttribute('aria-invalid', 'true');
        select.setAttribute('aria-describedby', 'entityImportError');
      }
    }

    function closeImport() {
      upload = null;
      hideKeepingFocus($('entityImport'));
      $('entityPreview').replaceChildren();
      setImportError('');
    }

    async function onFileChosen() {
      const input = $('entityFile');
      const file = input.files && input.files[0];
      input.value = ''; // the same file can be chosen again
      if (!file) return;
      let table;
      try {
        table = await sheet().readTable(file);
      } catch (error) {
        showNote(error?.code === 'too-large' ? TEXTS.tooLarge : TEXTS.readFailed, true);
        return;
      }
      const rows = isObject(table) ? table.rows : null;
      if (!Array.isArray(rows) || rows.length === 0) {
        showNote(TEXTS.noRows, true);
        return;
      }
      closeForm();
      clearNote();
      upload = { rows, name: text(file.name), names: [], mapped: [], cut: table.cut ?? null };
      $('entityHeader').checked = true;
      $('entityImport').hidden = false;
      layOutColumns();
    }

    function fillSelect(select, names, noneLabel, chosen) {
      const options = names.map((name, index) => new Option(name, String(index)));
      if (noneLabel !== null) options.unshift(new Option(noneLabel, ''));
      select.replaceChildren(...options);
      select.value = chosen < 0 ? '' : String(chosen);
    }

    const columnOf = (select) => (select.value === '' ? -1 : Number(select.value));

    // Column names, the automatic mapping, the selections and the file line; then the rows.
    function layOutColumns() {
      const { rows, name, cut } = upload;
      const header = $('entityHeader').checked;
      const width = rows.reduce((widest, cells) => Math.max(widest, Array.isArray(cells) ? cells.length : 0), 0);
      const names = [];
      for (let index = 0; index < width; index += 1) {
        const heading = header ? text(rows[0][index]).trim() : '';
        names.push(heading || `Column ${columnLetters(index)}`);
      }
      upload.names = names;

      const taken = new Set();
      const find = (hints) => names.findIndex((heading, index) => !taken.has(index) &&
        hints.some((hint) => heading.toLowerCase().includes(hint)));
      let category = -1;
      let substitute = -1;
      let value = -1;
      if (header) {
        category = find(CATEGORY_HINTS);
        if (category >= 0) taken.add(category);
        substitute = find(SUBSTITUTE_HINTS);
        if (substitute >= 0) taken.add(substitute);
        value = find(VALUE_HINTS);
      }
      if (value < 0) value = names.findIndex((_, index) => !taken.has(index));
      if (value < 0) value = 0;

      fillSelect($('entityMapValue'), names, null, value);
      fillSelect($('entityMapCategory'), names, 'None: use Custom', category);
      fillSelect($('entityMapSubst'), names, 'None: random substitute', substitute);

      const maxRows = Number.isInteger(sheet()?.MAX_ROWS) ? sheet().MAX_ROWS : DEFAULT_MAX_ROWS;
      const count = rows.length - (header ? 1 : 0);
      let extent = '';
      if (cut === 'size') extent = ' (the first ones: the file is too large to read whole)';
      else if (rows.length >= maxRows) extent = ` (first ${maxRows})`;
      $('entityImportName').textContent = `${name}: ${plural(count, 'row', 'rows')}${extent}`;
      mapRows();
    }

    // The data rows as entities, the preview and the import button.
    function mapRows() {
      const data = $('entityHeader').checked ? upload.rows.slice(1) : upload.rows;
      const valueColumn = columnOf($('entityMapValue'));
      const categoryColumn = columnOf($('entityMapCategory'));
      const substituteColumn = columnOf($('entityMapSubst'));
      const cell = (cells, column) => (column < 0 || !Array.isArray(cells) ? '' : collapse(cells[column]));
      upload.mapped = data.map((cells) => ({
        value: cell(cells, valueColumn),
        category: cell(cells, categoryColumn) || CUSTOM,
        substitute: cell(cells, substituteColumn),
      }));
      const rows = upload.mapped.filter((mapped) => usable(mapped.value));

      const table = element('table', 'entity-preview-table');
      const head = element('tr');
      for (const heading of ['Entity', 'Category', 'Substitute']) head.append(element('th', '', heading));
      table.append(element('thead'));
      table.tHead.append(head);
      const body = element('tbody');
      for (const mapped of rows.slice(0, PREVIEW_ROWS)) {
        const line = element('tr');
        line.append(element('td', 'entity-preview-value', mapped.value), element('td', '', mapped.category),
          mapped.substitute ? element('td', '', mapped.substitute) : element('td', 'random', 'random'));
        body.append(line);
      }
      table.append(body);
      $('entityPreview').replaceChildren(table);

      const go = $('entityImportGo');
      go.textContent = rows.length === 0 ? 'Import' : `Import ${plural(rows.length, 'row', 'rows')}`;
      go.disabled = rows.length === 0;
      setImportError(rows.length === 0 ? TEXTS.noEntities : '');
    }

    // The list with the mapped rows added: each value once per category, none the
    // organisation set. One look-up per row, so a long table costs no more than its length.
    function withImported(current, mapped) {
      const entries = current.entries.slice();
      const categories = offeredCategories(current).filter((name) => name !== CUSTOM);
      const knownCategories = new Set(categories);
      const lockedValues = new Set();
      const listed = new Set();
      for (const entry of current.entries) {
        if (entry.locked) lockedValues.add(valueKey(entry.value));
        listed.add(entryKey(entry.category, entry.value));
      }
      let added = 0;
      let skipped = 0;
      for (const { value, category, substitute: given } of mapped) {
        // Mapped values are collapsed already: the key is their lower case.
        const lowered = value.toLowerCase();
        const key = `${category}\u0000${lowered}`;
        if (!usable(value) || lockedValues.has(lowered) || listed.has(key)) {
          skipped += 1;
          continue;
        }
        listed.add(key);
        const substitute = given && given.toLowerCase() === lowered ? '' : given;
        if (category !== CUSTOM && !knownCategories.has(category)) {
          knownCategories.add(category);
          categories.push(category);
        }
        entries.push({ value, category, substitute });
        added += 1;
      }
      return { entries, categories, added, skipped };
    }

    async function runImport() {
      if (upload === null) return;
      const { mapped } = upload;
      closeImport();
      clearNote();
      let counts = null;
      const outcome = await change((current) => {
        const planned = withImported(current, mapped);
        counts = planned;
        return planned;
      });
      if (outcome !== 'saved') return;
      showNote(`Added ${plural(counts.added, 'entity', 'entities')}` +
        (counts.skipped === 0 ? '.' : `. Skipped ${counts.skipped} empty, too short, too long or already listed.`), false);
    }

    // ---- Wiring ------------------------------------------------------------------------

    function wire() {
      $('entityAdd').addEventListener('click', () => openForm(null));
      $('entityCategory').addEventListener('change', () => {
        $('entityNewCatField').hidden = !newCategoryChosen();
      });
      $('entityCancel').addEventListener('click', closeForm);
      $('entityForm').addEventListener('submit', (event) => {
        onSave(event).catch((error) => console.error('saving the entity failed', error));
      });
      $('entityClear').addEventListener('click', onClear);
      $('entitySearch').addEventListener('input', filterRows);
      // Scroll events come at most once a frame. Focus moving to a row near the edge of
      // the drawn ones (Tab, or a screen reader's cursor) scrolls it into view, which
      // draws its neighbours before the next key.
      const box = $('entityList');
      box.addEventListener('scroll', drawRows, { passive: true });
      box.addEventListener('focusin', drawRows);

      $('entityUpload').addEventListener('click', () => $('entityFile').click());
      $('entityFile').addEventListener('change', () => {
        onFileChosen().catch((error) => console.error('reading the table failed', error));
      });
      $('entityHeader').addEventListener('change', () => {
        if (upload !== null) layOutColumns();
      });
      for (const id of ['entityMapValue', 'entityMapCategory', 'entityMapSubst']) {
        $(id).addEventListener('change', () => {
          if (upload !== null) mapRows();
        });
      }
      $('entityImportCancel').addEventListener('click', closeImport);
      $('entityImportGo').addEventListener('click', () => {
        runImport().catch((error) => console.error('the import failed', error));
      });
    }

    return { wire, render };
  }

  window.NimbusWardEntityCard = Object.freeze({ create });
})();
