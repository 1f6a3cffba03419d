// The custom-entities card of the dashboard in headless Chromium with the stand-in
// bridge: the list, the form and its checks, removing one and all, and importing a table.
// The bridge answers get_desktop_features and set_entities with the sidecar's own
// features record, so what the page sends is checked by the sidecar's rules.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Features } from '../../sidecar/lib/features.mjs';
import { interpretPolicy } from '../../sidecar/lib/policy.mjs';
import { startHarness } from './harness.mjs';
import { isShown, openDashboard, textOf } from './dashboard-support.mjs';
import { XLSX_CASES } from './sheet-support.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness?.close());

const READ_FAILED = 'That file could not be read. Use a CSV, TSV, or Excel sheet.';

// The sidecar's features, with the organisation's entities `locked` (value, category,
// substitute) and the user's stored list `own`.
function sidecarFeatures({ locked = [], own = [], categories = [] } = {}) {
  const record = (value) => ({ value, state: 'stored', async save(next) { this.value = next; } });
  return new Features({
    policy: interpretPolicy({ entities: locked }),
    detection: record(null),
    entities: record({ entries: own, categories }),
  });
}

const own = (id, value, category = 'Custom', substitute = '') => ({ id, value, category, substitute });

// The dashboard with its advanced settings open on the card (the organisation's policy,
// even an empty one, offers them). `features` is the sidecar's; the AI Model card loads
// its record and set_entities goes through it unless `replies` says otherwise.
async function openCard(t, { features = sidecarFeatures(), replies = {} } = {}) {
  const view = await openDashboard(harness, t, {
    replies: {
      get_desktop_features: () => ({ value: features.record() }),
      set_entities: async ({ list }) => ({ value: await features.setEntities(list) }),
      ...replies,
    },
  });
  await view.page.click('#advancedToggle');
  await view.settle();
  return view;
}

// The lists set_entities was sent.
const sentLists = (view) => view.bridge.invocations('set_entities').map((call) => call.args.list);

// The rows as shown: value, its tooltip, category, substitute line, and what the row offers.
function shownRows(view) {
  return view.page.$$eval('#entityList > [role="listitem"]', (rows) => rows.map((row) => {
    const value = row.querySelector('.entity-value');
    const badge = row.querySelector('.entity-badge');
    const substitute = row.querySelector('.entity-substitute');
    return {
      value: value.textContent,
      tip: value.title,
      category: row.querySelector('.entity-category').textContent,
      substitute: substitute.textContent,
      random: substitute.classList.contains('random'),
      offers: badge
        ? [`${badge.textContent} (${badge.title})`]
        : [...row.querySelectorAll('button')].map((button) =>
          `${button.title}: ${button.getAttribute('aria-label')}${button.querySelector('svg') ? ' [icon]' : ''}`),
    };
  }));
}

async function note(view) {
  const element = view.page.locator('#entityNote');
  return { text: await element.textContent(), error: await element.evaluate((node) => node.classList.contains('error')) };
}

async function upload(view, name, content) {
  await view.page.setInputFiles('#entityFile', { name, mimeType: 'application/octet-stream', buffer: Buffer.from(content) });
  await view.settle();
}

const optionTexts = (view, selector) => view.page.$$eval(`${selector} option`, (options) => options.map((o) => o.textContent));
const selectedText = (view, selector) => view.page.$eval(selector, (select) => select.selectedOptions[0]?.textContent ?? null);

// An answer held back: `reply` goes into the bridge's reply table; give(answer) lets
// every call that waits on it through.
function heldReply() {
  const waiting = [];
  return {
    reply: () => new Promise((resolve) => waiting.push(resolve)),
    give: (answer) => waiting.splice(0).forEach((resolve) => resolve(answer)),
  };
}

async function previewRows(view) {
  return view.page.$$eval('#entityPreview tr', (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
}

test('an empty list: the card, its texts and the empty line', async (t) => {
  const view = await openCard(t);
  assert.equal(await isShown(view, '#entityCard'), true);
  assert.equal(await textOf(view, '#entityCount'), '');
  assert.equal((await textOf(view, '#entityCard .entity-title')).trim(), 'Custom entities');
  assert.equal(await textOf(view, '#entityAdd'), '+ Add');
  assert.equal(await view.page.getAttribute('#entityAdd', 'title'), 'Add an entity');
  assert.equal(await view.page.getAttribute('#entityAdd', 'aria-label'), 'Add an entity');
  assert.equal(await view.page.getAttribute('#entityUpload', 'title'), 'Upload an .xlsx or .csv table');
  assert.equal(await view.page.getAttribute('#entityFile', 'accept'), '.xlsx,.csv,.tsv,.txt');
  assert.equal(await textOf(view, '#entityCard .entity-sub'),
    'Names, codes, and terms NimbusWard always cloaks, in any letter case, as whole words. Kept encrypted on this computer.');
  assert.equal(await isShown(view, '#entityEmpty'), true);
  assert.equal(await textOf(view, '#entityEmpty'), 'Nothing here yet. Add an entity or upload a table.');
  for (const hidden of ['#entityForm', '#entityImport', '#entitySearch', '#entityFoot', '#entityFile']) {
    assert.equal(await isShown(view, hidden), false, hidden);
  }
  assert.equal(await view.page.getAttribute('#entityNote', 'role'), 'status');
  assert.equal(await view.page.getAttribute('#entityList', 'role'), 'list');

  const chooser = view.page.waitForEvent('filechooser');
  await view.page.click('#entityUpload');
  assert.equal((await chooser).isMultiple(), false);
  await view.expectClean();
});

test('rows: locked entries are managed, the others can be edited and removed', async (t) => {
  const features = sidecarFeatures({
    locked: [{ value: 'Project Falcon', category: 'Projects', substitute: 'Kite' }],
    own: [own('u1', 'Ada Lovelace', 'People', 'Grace Hopper'), own('u2', 'ACME-4411')],
  });
  const view = await openCard(t, { features });
  assert.deepEqual(await shownRows(view), [
    { value: 'Project Falcon', tip: 'Project Falcon', category: 'Projects', substitute: '→ Kite', random: false,
      offers: ['Managed (Set by your organization)'] },
    { value: 'Ada Lovelace', tip: 'Ada Lovelace', category: 'People', substitute: '→ Grace Hopper', random: false,
      offers: ['Edit: Edit Ada Lovelace [icon]', 'Remove: Remove Ada Lovelace [icon]'] },
    { value: 'ACME-4411', tip: 'ACME-4411', category: 'Custom', substitute: 'random substitute', random: true,
      offers: ['Edit: Edit ACME-4411 [icon]', 'Remove: Remove ACME-4411 [icon]'] },
  ]);
  assert.equal(await textOf(view, '#entityCount'), '3');
  assert.equal(await isShown(view, '#entityEmpty'), false);
  assert.equal(await isShown(view, '#entityFoot'), true);
  assert.equal(await isShown(view, '#entityClear'), true);
  assert.equal(await textOf(view, '#entityShown'), '');
  assert.equal(await isShown(view, '#entitySearch'), false, 'no search under 8 entries');

  await view.page.click('#entityList [aria-label="Remove Ada Lovelace"]');
  await view.settle();
  assert.deepEqual(sentLists(view), [{
    entries: [
      { id: 'org-1', value: 'Project Falcon', category: 'Projects', substitute: 'Kite' },
      { id: 'u2', value: 'ACME-4411', category: 'Custom', substitute: '' },
    ],
    categories: ['Custom'],
  }]);
  assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Project Falcon', 'ACME-4411']);

  // Only the organisation's entry left: nothing the user can remove.
  await view.page.click('#entityList [aria-label="Remove ACME-4411"]');
  await view.settle();
  assert.equal(await isShown(view, '#entityFoot'), true);
  assert.equal(await isShown(view, '#entityClear'), false);
  assert.equal(await textOf(view, '#entityCount'), '1');
  await view.expectClean();
});

test('search: shown from 8 entries, matches value, category or substitute in any case', async (t) => {
  const names = ['Ada', 'Grace', 'Alan', 'Edsger', 'Barbara', 'Donald', 'Ken'];
  const features = sidecarFeatures({
    own: [...names.map((name, at) => own(`u${at}`, name, at < 2 ? 'Pioneers' : 'Custom')), own('u7', 'Zed Corp', 'Custom', 'Adams Ltd')],
  });
  const view = await openCard(t, { features });
  assert.equal(await isShown(view, '#entitySearch'), true);
  assert.equal(await view.page.getAttribute('#entitySearch', 'placeholder'), 'Search your list');
  assert.equal(await view.page.getAttribute('#entitySearch', 'aria-label'), 'Search your list');

  const cases = [
    ['  ADA ', ['Ada', 'Zed Corp'], '2 of 8 shown'],
    ['pioneer', ['Ada', 'Grace'], '2 of 8 shown'],
    ['nobody', [], '0 of 8 shown'],
    ['', [...names, 'Zed Corp'], ''],
  ];
  for (const [typed, values, line] of cases) {
    await view.page.fill('#entitySearch', typed);
    assert.deepEqual((await shownRows(view)).map((row) => row.value), values, `search ${JSON.stringify(typed)}`);
    assert.equal(await textOf(view, '#entityShown'), line);
  }
  // The count of matches is what a screen reader hears of a search.
  assert.equal(await view.page.getAttribute('#entityShown', 'role'), 'status');
  await view.expectClean();
});

describe('the form', () => {
  const features = () => sidecarFeatures({
    locked: [{ value: 'Project Falcon', category: 'Projects' }],
    own: [own('u1', 'Ada Lovelace', 'People'), own('u2', 'ACME-4411')],
    categories: ['People', 'Places'],
  });

  // [what, value, category (option text or a new name after "New category…"), substitute, message]
  const checks = [
    ['a value of one character', ' a ', 'Custom', '', 'Type at least 2 characters.'],
    ['a blank value before a blank new category', '   ', { new: '' }, 'x', 'Type at least 2 characters.'],
    ['a new category left blank', 'Bletchley', { new: '   ' }, '', 'Name the new category.'],
    ['a blank new category before a same substitute', 'Bletchley', { new: '' }, 'bletchley', 'Name the new category.'],
    ['a substitute equal to the value', 'Bletchley  Park', 'Places', 'BLETCHLEY park', 'The substitute must differ from the entity.'],
    ['the same substitute before a locked value', 'project falcon', 'Custom', 'Project Falcon', 'The substitute must differ from the entity.'],
    ['a value the organisation set, in any category', 'project  FALCON', 'People', '', 'Your organization already set this entity.'],
    ['a value already in that category', 'ada lovelace', 'People', '', 'This entity is already in People.'],
    ['a value already in Custom', 'acme-4411', 'Custom', 'Other', 'This entity is already in Custom.'],
  ];
  for (const [what, value, category, substitute, message] of checks) {
    test(`${what}: "${message}"`, async (t) => {
      const view = await openCard(t, { features: features() });
      await view.page.click('#entityAdd');
      await view.page.fill('#entityValue', value);
      if (typeof category === 'string') {
        await view.page.selectOption('#entityCategory', { label: category });
      } else {
        await view.page.selectOption('#entityCategory', { label: 'New category…' });
        await view.page.fill('#entityNewCat', category.new);
      }
      await view.page.fill('#entitySub', substitute);
      await view.page.click('#entityForm button[type="submit"]');
      await view.settle();
      assert.equal(await textOf(view, '#entityFormError'), message);
      assert.equal(await isShown(view, '#entityFormError'), true);
      assert.equal(await isShown(view, '#entityForm'), true, 'the form stays open');
      assert.deepEqual(sentLists(view), []);
      await view.expectClean();
    });
  }

  test('adding: categories offered in order, a new category, whitespace collapsed', async (t) => {
    const view = await openCard(t, { features: features() });
    await view.page.click('#entityAdd');
    assert.equal(await isShown(view, '#entityForm'), true);
    assert.equal(await view.page.evaluate(() => document.activeElement.id), 'entityValue');
    assert.deepEqual(await optionTexts(view, '#entityCategory'), ['Custom', 'People', 'Places', 'Projects', 'New category…']);
    assert.equal(await selectedText(view, '#entityCategory'), 'Custom');
    assert.equal(await view.page.getAttribute('#entitySub', 'placeholder'), 'Empty: a random one each time');
    assert.equal(await view.page.getAttribute('#entityValue', 'maxlength'), '200');
    assert.equal(await view.page.getAttribute('#entitySub', 'maxlength'), '200');
    assert.equal(await view.page.getAttribute('#entityNewCat', 'maxlength'), '40');

    assert.equal(await isShown(view, '#entityNewCatField'), false);
    await view.page.selectOption('#entityCategory', { label: 'New category…' });
    assert.equal(await isShown(view, '#entityNewCatField'), true);
    await view.page.selectOption('#entityCategory', { label: 'Places' });
    assert.equal(await isShown(view, '#entityNewCatField'), false);
    await view.page.selectOption('#entityCategory', { label: 'New category…' });

    await view.page.fill('#entityValue', '  Bletchley   Park ');
    await view.page.fill('#entityNewCat', ' Secret \t sites ');
    await view.page.fill('#entitySub', ' Station  X ');
    await view.page.click('#entityForm button[type="submit"]');
    await view.settle();
    assert.deepEqual(sentLists(view), [{
      entries: [
        { id: 'org-1', value: 'Project Falcon', category: 'Projects', substitute: '' },
        { id: 'u1', value: 'Ada Lovelace', category: 'People', substitute: '' },
        { id: 'u2', value: 'ACME-4411', category: 'Custom', substitute: '' },
        { id: '', value: 'Bletchley Park', category: 'Secret sites', substitute: 'Station X' },
      ],
      categories: ['People', 'Places', 'Projects', 'Secret sites'],
    }]);
    assert.equal(await isShown(view, '#entityForm'), false);
    assert.deepEqual((await shownRows(view)).at(-1),
      { value: 'Bletchley Park', tip: 'Bletchley Park', category: 'Secret sites', substitute: '→ Station X', random: false,
        offers: ['Edit: Edit Bletchley Park [icon]', 'Remove: Remove Bletchley Park [icon]'] });
    assert.deepEqual(await note(view), { text: '', error: false });

    // The same value in another category is another entity.
    await view.page.click('#entityAdd');
    assert.deepEqual(await optionTexts(view, '#entityCategory'),
      ['Custom', 'People', 'Places', 'Projects', 'Secret sites', 'New category…']);
    await view.page.fill('#entityValue', 'Bletchley Park');
    await view.page.click('#entityForm button[type="submit"]');
    await view.settle();
    assert.equal(sentLists(view).length, 2);
    assert.equal(await textOf(view, '#entityCount'), '5');
    await view.expectClean();
  });

  test('editing replaces the entry in place; its own value does not count as taken', async (t) => {
    const view = await openCard(t, { features: features() });
    await view.page.click('#entityList [aria-label="Edit Ada Lovelace"]');
    assert.equal(await view.page.inputValue('#entityValue'), 'Ada Lovelace');
    assert.equal(await view.page.inputValue('#entitySub'), '');
    assert.equal(await selectedText(view, '#entityCategory'), 'People');
    await view.page.fill('#entityValue', 'ADA  lovelace');
    await view.page.fill('#entitySub', 'Grace');
    await view.page.click('#entityForm button[type="submit"]');
    await view.settle();
    assert.deepEqual(sentLists(view)[0].entries[1], { id: 'u1', value: 'ADA lovelace', category: 'People', substitute: 'Grace' });
    assert.deepEqual((await shownRows(view)).map((row) => `${row.value} ${row.substitute}`),
      ['Project Falcon random substitute', 'ADA lovelace → Grace', 'ACME-4411 random substitute']);
    await view.expectClean();
  });

  test('Cancel closes the form and clears its error; the form and the import panel exclude each other', async (t) => {
    const view = await openCard(t, { features: features() });
    await view.page.click('#entityAdd');
    await view.page.click('#entityForm button[type="submit"]');
    assert.equal(await textOf(view, '#entityFormError'), 'Type at least 2 characters.');
    await view.page.click('#entityCancel');
    assert.equal(await isShown(view, '#entityForm'), false);
    await view.page.click('#entityAdd');
    assert.equal(await isShown(view, '#entityFormError'), false);
    assert.equal(await view.page.inputValue('#entityValue'), '');

    await upload(view, 'list.csv', 'Entity\nBletchley Park\n');
    assert.equal(await isShown(view, '#entityImport'), true);
    assert.equal(await isShown(view, '#entityForm'), false);
    await view.page.click('#entityAdd');
    assert.equal(await isShown(view, '#entityImport'), false);
    assert.equal(await isShown(view, '#entityForm'), true);
    assert.deepEqual(sentLists(view), []);
    await view.expectClean();
  });

  test('a save that does not go through keeps the form as typed beside the error', async (t) => {
    const sidecar = features();
    const view = await openCard(t, {
      features: sidecar, replies: { set_entities: { error: 'NimbusWard is still starting (connection refused)' } },
    });
    await view.page.click('#entityList [aria-label="Edit Ada Lovelace"]');
    await view.page.fill('#entityValue', 'Ada King');
    await view.page.fill('#entitySub', 'Countess');
    await view.page.click('#entityForm button[type="submit"]');
    await view.settle();
    assert.deepEqual(await note(view), { text: 'NimbusWard is still starting (connection refused)', error: true });
    assert.equal(await isShown(view, '#entityForm'), true);
    assert.deepEqual([await view.page.inputValue('#entityValue'), await view.page.inputValue('#entitySub'),
      await selectedText(view, '#entityCategory')], ['Ada King', 'Countess', 'People']);
    assert.equal((await shownRows(view))[1].value, 'Ada Lovelace');

    // Saved again once the sidecar answers: the same entry is replaced.
    view.bridge.reply('set_entities', async ({ list }) => ({ value: await sidecar.setEntities(list) }));
    await view.page.click('#entityForm button[type="submit"]');
    await view.settle();
    assert.equal(await isShown(view, '#entityForm'), false);
    assert.deepEqual(await note(view), { text: '', error: false });
    assert.deepEqual(sentLists(view).at(-1).entries[1], { id: 'u1', value: 'Ada King', category: 'People', substitute: 'Countess' });
    assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Project Falcon', 'Ada King', 'ACME-4411']);
    await view.expectClean();
  });

  test('a save closes the form it came from, not one opened while it waited', async (t) => {
    const sidecar = features();
    const answer = heldReply();
    const view = await openCard(t, { features: sidecar, replies: { set_entities: answer.reply } });
    await view.page.click('#entityAdd');
    await view.page.fill('#entityValue', 'Grace Hopper');
    await view.page.click('#entityForm button[type="submit"]');
    await view.bridge.waitForCall((call) => call.name === 'set_entities');
    await view.page.click('#entityList [aria-label="Edit Ada Lovelace"]');
    await view.page.fill('#entitySub', 'Countess');

    answer.give({ value: await sidecar.setEntities(sentLists(view)[0]) });
    await view.settle();
    assert.equal(await isShown(view, '#entityForm'), true);
    assert.deepEqual([await view.page.inputValue('#entityValue'), await view.page.inputValue('#entitySub')],
      ['Ada Lovelace', 'Countess']);
    assert.deepEqual((await shownRows(view)).map((row) => row.value),
      ['Project Falcon', 'Ada Lovelace', 'ACME-4411', 'Grace Hopper']);
    await view.expectClean();
  });

  test("the sidecar's refusal is shown as an error note and its record applied", async (t) => {
    const features = sidecarFeatures({ own: [own('u1', 'Ada Lovelace')] });
    const view = await openCard(t, {
      features,
      replies: { set_entities: () => ({ value: { ...features.record(), error: 'The list holds at most 10000 entities.' } }) },
    });
    await view.page.click('#entityAdd');
    await view.page.fill('#entityValue', 'Grace Hopper');
    await view.page.click('#entityForm button[type="submit"]');
    await view.settle();
    assert.deepEqual(await note(view), { text: 'The list holds at most 10000 entities.', error: true });
    assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Ada Lovelace']);

    // The next save that goes through clears it.
    view.bridge.reply('set_entities', async ({ list }) => ({ value: await features.setEntities(list) }));
    await view.page.click('#entityList [aria-label="Remove Ada Lovelace"]');
    await view.settle();
    assert.deepEqual(await note(view), { text: '', error: false });
    await view.expectClean();
  });
});

test('a refresh that set out before a save does not bring the old list back', async (t) => {
  const features = sidecarFeatures({ own: [own('u1', 'Ada Lovelace')] });
  const view = await openCard(t, { features });
  const old = structuredClone(features.record());
  const refresh = heldReply();
  view.bridge.reply('get_desktop_features', refresh.reply);
  await view.page.clock.runFor(3000);
  await view.bridge.waitForCall(() => view.bridge.invocations('get_desktop_features').length === 2);

  await view.page.click('#entityList [aria-label="Remove Ada Lovelace"]');
  await view.page.waitForSelector('#entityEmpty:not([hidden])');
  view.bridge.reply('get_desktop_features', () => ({ value: features.record() }));
  refresh.give({ value: old });
  await view.settle();
  assert.deepEqual(await shownRows(view), []);
  assert.equal(await isShown(view, '#entityEmpty'), true);
  await view.expectClean();
});

describe('Remove all', () => {
  const features = () => sidecarFeatures({
    locked: [{ value: 'Project Falcon', category: 'Projects' }],
    own: [own('u1', 'Ada Lovelace'), own('u2', 'ACME-4411')],
  });

  test('clicked once and left alone, it returns after 4 seconds without removing anything', async (t) => {
    const view = await openCard(t, { features: features() });
    await view.page.click('#entityClear');
    assert.equal(await textOf(view, '#entityClear'), 'Click again to remove 2');
    await view.page.clock.runFor(3999);
    assert.equal(await textOf(view, '#entityClear'), 'Click again to remove 2');
    await view.page.clock.runFor(1);
    await view.settle();
    assert.equal(await textOf(view, '#entityClear'), 'Remove all');
    assert.deepEqual(sentLists(view), []);
    assert.equal((await shownRows(view)).length, 3);

    // After that, one click only asks again.
    await view.page.click('#entityClear');
    await view.settle();
    assert.equal(await textOf(view, '#entityClear'), 'Click again to remove 2');
    assert.deepEqual(sentLists(view), []);
    await view.expectClean();
  });

  test('a confirmation still waiting asks afresh once the number of entries changes', async (t) => {
    const view = await openCard(t, { features: features() });
    await view.page.click('#entityClear');
    assert.equal(await textOf(view, '#entityClear'), 'Click again to remove 2');

    // An edit keeps the number: the confirmation still waits.
    await view.page.click('#entityList [aria-label="Edit Ada Lovelace"]');
    await view.page.fill('#entitySub', 'Countess');
    await view.page.click('#entityForm button[type="submit"]');
    await view.settle();
    assert.equal(await textOf(view, '#entityClear'), 'Click again to remove 2');

    await view.page.click('#entityList [aria-label="Remove ACME-4411"]');
    await view.settle();
    assert.equal(await textOf(view, '#entityClear'), 'Remove all');
    assert.equal(sentLists(view).length, 2);
    await view.page.click('#entityClear');
    assert.equal(await textOf(view, '#entityClear'), 'Click again to remove 1');
    assert.equal(sentLists(view).length, 2, 'one click only asks');
    await view.page.clock.runFor(4000);
    assert.equal(await textOf(view, '#entityClear'), 'Remove all');
    await view.expectClean();
  });

  test('confirmed, it keeps the entries the organisation set, closes the form and clears the note', async (t) => {
    const sidecar = features();
    const view = await openCard(t, { features: sidecar });
    await view.page.click('#entityAdd');
    await upload(view, 'broken.xlsx', 'not a zip archive');
    assert.deepEqual(await note(view), { text: READ_FAILED, error: true });
    const answer = heldReply();
    view.bridge.reply('set_entities', answer.reply);
    await view.page.click('#entityClear');
    await view.page.clock.runFor(3000);
    await view.page.click('#entityClear');
    await view.bridge.waitForCall((call) => call.name === 'set_entities');
    assert.deepEqual(await note(view), { text: '', error: false }, 'before the answer');
    assert.equal(await isShown(view, '#entityForm'), false);
    assert.deepEqual(sentLists(view), [{
      entries: [{ id: 'org-1', value: 'Project Falcon', category: 'Projects', substitute: '' }],
      categories: ['Custom'],
    }]);
    answer.give({ value: await sidecar.setEntities(sentLists(view)[0]) });
    await view.settle();
    assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Project Falcon']);
    assert.equal(await isShown(view, '#entityClear'), false);
    assert.equal(await textOf(view, '#entityClear'), 'Remove all');
    await view.page.clock.runFor(5000);
    await view.settle();
    assert.equal(sentLists(view).length, 1);
    await view.expectClean();
  });
});

describe('import', () => {
  test('headings Name, Type and Replacement map themselves; duplicates, locked values and same substitutes', async (t) => {
    const features = sidecarFeatures({
      locked: [{ value: 'Project Falcon', category: 'Projects' }],
      own: [own('u1', 'Ada Lovelace', 'People')],
      categories: ['People'],
    });
    const view = await openCard(t, { features });
    const csv = [
      'Notes,Name,Type,Replacement',
      'first,Grace  Hopper,People,Amazing Grace',
      'dup,grace hopper,People,',
      'other category,Grace Hopper,Admirals,',
      'locked,PROJECT falcon,,Kite',
      'listed,ada lovelace,People,',
      'same,Bletchley Park,,bletchley  PARK',
      'short,x,People,',
      'empty,,People,',
    ].join('\r\n');
    await upload(view, 'people.csv', csv);
    assert.equal(await isShown(view, '#entityImport'), true);
    assert.equal(await textOf(view, '#entityImportName'), 'people.csv: 8 rows');
    assert.equal(await view.page.isChecked('#entityHeader'), true);
    assert.deepEqual(await optionTexts(view, '#entityMapValue'), ['Notes', 'Name', 'Type', 'Replacement']);
    assert.deepEqual(await optionTexts(view, '#entityMapCategory'), ['None: use Custom', 'Notes', 'Name', 'Type', 'Replacement']);
    assert.deepEqual(await optionTexts(view, '#entityMapSubst'), ['None: random substitute', 'Notes', 'Name', 'Type', 'Replacement']);
    assert.equal(await selectedText(view, '#entityMapValue'), 'Name');
    assert.equal(await selectedText(view, '#entityMapCategory'), 'Type');
    assert.equal(await selectedText(view, '#entityMapSubst'), 'Replacement');
    assert.deepEqual(await previewRows(view), [
      ['Entity', 'Category', 'Substitute'],
      ['Grace Hopper', 'People', 'Amazing Grace'],
      ['grace hopper', 'People', 'random'],
      ['Grace Hopper', 'Admirals', 'random'],
      ['PROJECT falcon', 'Custom', 'Kite'],
      ['ada lovelace', 'People', 'random'],
    ]);
    assert.equal(await textOf(view, '#entityImportGo'), 'Import 6 rows');
    assert.equal(await isShown(view, '#entityImportError'), false);

    await view.page.click('#entityImportGo');
    await view.settle();
    assert.deepEqual(sentLists(view), [{
      entries: [
        { id: 'org-1', value: 'Project Falcon', category: 'Projects', substitute: '' },
        { id: 'u1', value: 'Ada Lovelace', category: 'People', substitute: '' },
        { value: 'Grace Hopper', category: 'People', substitute: 'Amazing Grace' },
        { value: 'Grace Hopper', category: 'Admirals', substitute: '' },
        { value: 'Bletchley Park', category: 'Custom', substitute: '' },
      ],
      categories: ['People', 'Projects', 'Admirals'],
    }]);
    assert.equal(await isShown(view, '#entityImport'), false);
    assert.deepEqual(await note(view), { text: 'Added 3 entities. Skipped 5 empty, too short, too long or already listed.', error: false });
    assert.deepEqual((await shownRows(view)).slice(2).map((row) => `${row.value} ${row.category} ${row.substitute}`), [
      'Grace Hopper People → Amazing Grace',
      'Grace Hopper Admirals random substitute',
      'Bletchley Park Custom random substitute',
    ]);
    await view.expectClean();
  });

  test('an Excel sheet with the entity column picked by hand', async (t) => {
    const view = await openCard(t);
    await upload(view, 'Contacts.XLSX', XLSX_CASES[0][1]());
    assert.equal(await textOf(view, '#entityImportName'), 'Contacts.XLSX: 2 rows');
    assert.equal(await textOf(view, '#entityImportGo'), 'Import 2 rows');
    await view.page.selectOption('#entityMapValue', { label: 'Replacement' });
    assert.deepEqual((await previewRows(view)).slice(1), [['Grace', 'Person', 'Grace']]);
    assert.equal(await textOf(view, '#entityImportGo'), 'Import 1 row');
    await view.page.click('#entityImportGo');
    await view.settle();
    assert.deepEqual(sentLists(view), [{ entries: [{ value: 'Grace', category: 'Person', substitute: '' }], categories: ['Person'] }]);
    assert.deepEqual(await note(view), { text: 'Added 1 entity. Skipped 1 empty, too short, too long or already listed.', error: false });
    await view.expectClean();
  });

  test('without a header row: columns are lettered, nothing is mapped but the first column', async (t) => {
    const view = await openCard(t);
    const columns = 28;
    const line = (prefix) => Array.from({ length: columns }, (_, at) => `${prefix}${at}`).join(';');
    const headings = ['Name', '', ...Array.from({ length: columns - 2 }, (_, at) => `h${at + 2}`)].join(';');
    await upload(view, 'wide.txt', `${headings}\n${line('a')}\n`);
    assert.equal(await textOf(view, '#entityImportName'), 'wide.txt: 1 row');
    await view.page.uncheck('#entityHeader');
    assert.equal(await textOf(view, '#entityImportName'), 'wide.txt: 2 rows');
    const names = await optionTexts(view, '#entityMapValue');
    assert.deepEqual([names.length, ...names.slice(0, 3), ...names.slice(24)],
      [columns, 'Column A', 'Column B', 'Column C', 'Column Y', 'Column Z', 'Column AA', 'Column AB']);
    assert.equal(await selectedText(view, '#entityMapValue'), 'Column A');
    assert.equal(await selectedText(view, '#entityMapCategory'), 'None: use Custom');
    assert.equal(await selectedText(view, '#entityMapSubst'), 'None: random substitute');
    assert.deepEqual((await previewRows(view)).slice(1), [['Name', 'Custom', 'random'], ['a0', 'Custom', 'random']]);

    // A heading that is empty is lettered too.
    await view.page.check('#entityHeader');
    assert.deepEqual((await optionTexts(view, '#entityMapValue')).slice(0, 2), ['Name', 'Column B']);
    await view.page.click('#entityImportCancel');
    assert.equal(await isShown(view, '#entityImport'), false);
    assert.deepEqual(sentLists(view), []);
    await view.expectClean();
  });

  test('no usable value in the column: import disabled until another column is picked', async (t) => {
    const view = await openCard(t);
    await upload(view, 'codes.tsv', 'Code\tTerm\nA\tAlpha\n\tBeta\n');
    assert.equal(await selectedText(view, '#entityMapValue'), 'Term');
    await view.page.selectOption('#entityMapValue', { label: 'Code' });
    assert.equal(await textOf(view, '#entityImportGo'), 'Import');
    assert.equal(await view.page.isDisabled('#entityImportGo'), true);
    assert.equal(await textOf(view, '#entityImportError'), 'No entities in this column. Pick another column.');
    assert.deepEqual(await previewRows(view), [['Entity', 'Category', 'Substitute']]);
    await view.page.selectOption('#entityMapValue', { label: 'Term' });
    assert.equal(await textOf(view, '#entityImportGo'), 'Import 2 rows');
    assert.equal(await view.page.isDisabled('#entityImportGo'), false);
    assert.equal(await isShown(view, '#entityImportError'), false);
    await view.page.click('#entityImportGo');
    await view.settle();
    assert.deepEqual(sentLists(view)[0].entries.map((entry) => entry.value), ['Alpha', 'Beta']);
    assert.deepEqual(await note(view), { text: 'Added 2 entities.', error: false });
    await view.expectClean();
  });

  test("a row the sidecar refuses: its reason stays shown, nothing is said to be added", async (t) => {
    const view = await openCard(t);
    await upload(view, 'long.csv', `Term,Category\nBletchley Park,${'c'.repeat(41)}\n`);
    await view.page.click('#entityImportGo');
    await view.settle();
    assert.deepEqual(await note(view), { text: 'A category name has at most 40 characters.', error: true });
    assert.equal((await shownRows(view)).length, 0);
    await view.expectClean();
  });

  test('files that cannot be read, and files without rows', async (t) => {
    const view = await openCard(t);
    const cases = [
      ['broken.xlsx', 'not a zip archive', READ_FAILED],
      ['table.pdf', 'Entity\nAda\n', READ_FAILED],
      ['blank.csv', ' , \r\n\r\n , \n', 'That file has no rows.'],
      ['empty.txt', '', 'That file has no rows.'],
    ];
    for (const [name, content, message] of cases) {
      await upload(view, name, content);
      assert.deepEqual(await note(view), { text: message, error: true }, name);
      assert.equal(await isShown(view, '#entityImport'), false, name);
      assert.equal(await view.page.inputValue('#entityFile'), '', `${name}: the chooser is reset`);
    }
    // The same file chosen twice is read twice.
    await upload(view, 'list.csv', 'Entity\nAda\n');
    await view.page.click('#entityImportCancel');
    await upload(view, 'list.csv', 'Entity\nAda\n');
    assert.equal(await isShown(view, '#entityImport'), true);
    assert.deepEqual(await note(view), { text: '', error: false });
    await view.expectClean();
  });

  test('a table cut at the reader\'s limit says so', async (t) => {
    const view = await openCard(t);
    const lines = Array.from({ length: 10005 }, (_, at) => `term ${at}`);
    await upload(view, 'big.csv', ['Term', ...lines].join('\n'));
    assert.equal(await textOf(view, '#entityImportName'), 'big.csv: 9999 rows (first 10000)');
    assert.equal(await textOf(view, '#entityImportGo'), 'Import 9999 rows');
    assert.equal((await previewRows(view)).length, 6);
    await view.expectClean();
  });
});

test('text with markup characters is shown as text', async (t) => {
  const value = '<img src=x id=injected>&amp;';
  const features = sidecarFeatures({ own: [own('u1', value, '<b>cat</b>', '<i>sub</i>')] });
  const view = await openCard(t, { features });
  assert.deepEqual(await shownRows(view), [{
    value, tip: value, category: '<b>cat</b>', substitute: '→ <i>sub</i>', random: false,
    offers: [`Edit: Edit ${value} [icon]`, `Remove: Remove ${value} [icon]`],
  }]);
  await upload(view, 'markup.csv', `"<b>Heading</b>",Kind\n"${value}",<s>x</s>\n`);
  assert.deepEqual(await optionTexts(view, '#entityMapValue'), ['<b>Heading</b>', 'Kind']);
  assert.deepEqual(await previewRows(view), [['Entity', 'Category', 'Substitute'], [value, '<s>x</s>', 'random']]);
  assert.equal(await view.page.locator('#entityCard img, #entityCard b, #entityCard i, #entityCard s').count(), 0);
  assert.equal(await view.page.locator('#injected').count(), 0);
  await view.expectClean();
});

describe('changes made while a save is on its way', () => {
  const names = ['Alpha', 'Bravo', 'Charlie'];
  const start = () => sidecarFeatures({ own: names.map((name, at) => own(`u${at}`, name)) });
  // The sidecar takes 400 ms over every save, and the first waits until `steps` is
  // settled, so that every step is taken while it is on its way.
  const slowly = (features, steps) => async ({ list }) => {
    await steps;
    await new Promise((resolve) => setTimeout(resolve, 400));
    return { value: await features.setEntities(list) };
  };
  const removeButton = (name) => `#entityList [aria-label="Remove ${name}"]`;

  // [what, steps, the list that must be left]. Every step after the first is taken
  // while the save before it is still on its way.
  const cases = [
    ['an entity added, then another removed', [
      async (view) => {
        await view.page.click('#entityAdd');
        await view.page.fill('#entityValue', 'Project Falcon');
        await view.page.click('#entityForm button[type="submit"]');
      },
      (view) => view.page.click(removeButton('Bravo')),
    ], ['Alpha', 'Charlie', 'Project Falcon']],
    ['one removed, then another', [
      (view) => view.page.click(removeButton('Alpha')),
      (view) => view.page.click(removeButton('Bravo')),
    ], ['Charlie']],
    ['a table imported while a removal waits', [
      (view) => view.page.click(removeButton('Alpha')),
      async (view) => {
        await view.page.setInputFiles('#entityFile',
          { name: 'more.csv', mimeType: 'text/csv', buffer: Buffer.from('Entity\nDelta\nEcho\n') });
        await view.page.waitForSelector('#entityImport:not([hidden])');
        await view.page.click('#entityImportGo');
      },
    ], ['Bravo', 'Charlie', 'Delta', 'Echo']],
  ];
  for (const [what, steps, left] of cases) {
    test(what, async (t) => {
      const features = start();
      let taken;
      const allTaken = new Promise((resolve) => { taken = resolve; });
      const view = await openCard(t, { features, replies: { set_entities: slowly(features, allTaken) } });
      for (const step of steps) {
        await step(view);
        await view.bridge.waitForCall(() => sentLists(view).length >= 1);
      }
      assert.equal(sentLists(view).length, 1, 'one save at a time');
      taken();
      await view.settle();
      assert.equal(sentLists(view).length, steps.length);
      assert.deepEqual(features.record().entities.entries.map((entry) => entry.value), left, 'the sidecar keeps');
      assert.deepEqual((await shownRows(view)).map((row) => row.value), left, 'the card shows');
      assert.equal((await note(view)).error, false);
      await view.expectClean();
    });
  }

  test('a save that fails says so; the next is built on the list the sidecar has', async (t) => {
    const features = start();
    const first = heldReply();
    let calls = 0;
    const view = await openCard(t, {
      features,
      replies: {
        set_entities: async ({ list }) => {
          calls += 1;
          if (calls === 1) return first.reply();
          await new Promise((resolve) => setTimeout(resolve, 400));
          return { value: await features.setEntities(list) };
        },
      },
    });
    await view.page.click(removeButton('Alpha'));
    await view.bridge.waitForCall((call) => call.name === 'set_entities');
    await view.page.click(removeButton('Bravo'));
    first.give({ error: 'The sidecar stopped answering' });
    await view.settle();
    assert.deepEqual(await note(view), { text: 'The sidecar stopped answering', error: true });
    assert.deepEqual(sentLists(view).map((list) => list.entries.map((entry) => entry.value)),
      [['Bravo', 'Charlie'], ['Alpha', 'Charlie']]);
    assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Alpha', 'Charlie']);
    await view.expectClean();
  });

  test('a save whose answer is lost shows the list the sidecar has, read afresh', async (t) => {
    const features = start();
    const view = await openCard(t, {
      features,
      replies: {
        // Saved, but the answer never reaches the page.
        set_entities: async ({ list }) => {
          await features.setEntities(list);
          return { error: 'timed out' };
        },
      },
    });
    await view.page.click(removeButton('Alpha'));
    await view.settle();
    assert.deepEqual(await note(view), { text: 'timed out', error: true });
    assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Bravo', 'Charlie']);
    await view.expectClean();
  });
  // Without the bound the queue waits for ever: the test's own limit ends it.
  test('a save never answered is given up after 20 s: said so, the changes behind it go, its late answer is dropped',
    { timeout: 60000 }, async (t) => {
    const features = start();
    const first = heldReply();
    let calls = 0;
    const view = await openCard(t, {
      features,
      replies: {
        set_entities: async ({ list }) => {
          calls += 1;
          if (calls === 1) {
            // The sidecar saves it, but its answer comes only after the page gave up.
            await features.setEntities(list);
            const stale = features.record();
            return first.reply().then(() => ({ value: stale }));
          }
          return { value: await features.setEntities(list) };
        },
      },
    });
    await view.page.click(removeButton('Alpha'));
    await view.bridge.waitForCall(() => sentLists(view).length === 1);
    await view.page.click(removeButton('Bravo'));
    await view.page.clock.runFor(19999);
    assert.equal(await textOf(view, '#entityNote'), '', 'still waiting');
    assert.equal(sentLists(view).length, 1, 'still waiting');
    await view.page.clock.runFor(1);
    await view.bridge.waitForCall(() => sentLists(view).length === 2);
    assert.deepEqual(sentLists(view)[1].entries.map((entry) => entry.value), ['Charlie'], 'built on the list read afresh');
    await view.page.waitForFunction(() => document.querySelectorAll('#entityList [role="listitem"]').length === 1);
    assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Charlie']);
    assert.deepEqual(await note(view),
      { text: 'The list could not be saved: NimbusWard did not answer in time.', error: true });
    first.give();
    await view.settle();
    assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Charlie'], 'the late answer is dropped');
    await view.expectClean();
  });
});

describe('the list drawn', () => {
  // Puts a mark on every row element and counts changes to the card from now on.
  async function watchCard(view) {
    await view.page.evaluate(() => {
      for (const item of document.querySelectorAll('#entityList [role="listitem"]')) item.__mark = true;
      window.__cardChanges = 0;
      new MutationObserver((records) => { window.__cardChanges += records.length; })
        .observe(document.getElementById('entityCard'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
  }
  const focusedRow = (view) => view.page.evaluate(() => {
    const focused = document.activeElement;
    const item = focused.closest('[role="listitem"]');
    return item ? { label: focused.getAttribute('aria-label'), marked: item.__mark === true } : focused.tagName;
  });
  // The sidecar reports itself stopped and ready again: the record is read and applied anew.
  async function reapply(view) {
    const before = view.bridge.invocations('get_desktop_features').length;
    await view.emit('sidecar-status', { status: 'starting' });
    await view.emit('sidecar-status', { status: 'ready' });
    await view.settle();
    assert.ok(view.bridge.invocations('get_desktop_features').length > before, 'the record was read again');
  }

  test('the same record applied again changes nothing and keeps the focus', async (t) => {
    const features = sidecarFeatures({ own: [own('u1', 'Ada Lovelace'), own('u2', 'ACME-4411')] });
    const view = await openCard(t, { features });
    await view.page.focus('#entityList [aria-label="Edit ACME-4411"]');
    await watchCard(view);
    for (let round = 0; round < 3; round += 1) await reapply(view);
    assert.equal(await view.page.evaluate(() => window.__cardChanges), 0);
    assert.deepEqual(await focusedRow(view), { label: 'Edit ACME-4411', marked: true });

    // Another entry from elsewhere: drawn, and the focused row stays the same element.
    await features.setEntities({ entries: [...features.record().entities.entries, { value: 'Grace Hopper' }] });
    await reapply(view);
    assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Ada Lovelace', 'ACME-4411', 'Grace Hopper']);
    assert.deepEqual(await focusedRow(view), { label: 'Edit ACME-4411', marked: true });
    await view.expectClean();
  });

  test('a row removed from the keyboard hands its focus on: to the next row, the one before, then Add', async (t) => {
    const features = sidecarFeatures({ locked: [{ value: 'Org Secret' }],
      own: [own('u1', 'Alpha'), own('u2', 'Bravo'), own('u3', 'Charlie')] });
    const view = await openCard(t, { features });
    const focused = () => view.page.evaluate(() => document.activeElement.getAttribute('aria-label') ??
      document.activeElement.tagName);
    const removeWithKeys = async (name) => {
      await view.page.focus(`#entityList [aria-label="Remove ${name}"]`);
      await view.page.keyboard.press('Enter');
      await view.settle();
    };
    // A save from the keyboard closes the form that held the focus: Add takes it.
    await view.page.focus('#entityAdd');
    await view.page.keyboard.press('Enter');
    await view.page.keyboard.type('Zulu');
    await view.page.keyboard.press('Enter');
    await view.settle();
    assert.equal(await isShown(view, '#entityForm'), false);
    assert.equal(await focused(), 'Add an entity');
    await removeWithKeys('Zulu');

    await removeWithKeys('Bravo');
    assert.equal(await focused(), 'Remove Charlie');
    await removeWithKeys('Charlie');
    assert.equal(await focused(), 'Remove Alpha', 'the last row gone: the one before');
    await removeWithKeys('Alpha');
    assert.equal(await focused(), 'Add an entity', 'only a managed row left: Add');
    assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Org Secret']);

    // Remove all confirmed from the keyboard: its button goes, the focus goes to Add.
    await features.setEntities({ entries: [{ value: 'Delta' }, { value: 'Echo' }] });
    await reapply(view);
    await view.page.focus('#entityClear');
    await view.page.keyboard.press('Enter');
    await view.page.keyboard.press('Enter');
    await view.settle();
    assert.equal(await isShown(view, '#entityClear'), false);
    assert.equal(await focused(), 'Add an entity');
    await view.expectClean();
  });

  test('10 000 entries: only the rows in view are drawn, placed and numbered for assistive technology', async (t) => {
    const count = 10000;
    const features = sidecarFeatures({ own: Array.from({ length: count }, (_, at) => own(`u${at}`, `Term ${at}`)) });
    const view = await openCard(t, { features });
    const drawn = () => view.page.$$eval('#entityList > [role="listitem"]', (rows) => rows.map((row) => ({
      value: row.querySelector('.entity-value').textContent,
      size: row.getAttribute('aria-setsize'),
      position: Number(row.getAttribute('aria-posinset')),
      top: row.offsetTop,
    })));
    let rows = await drawn();
    assert.ok(rows.length > 0 && rows.length <= 40, `${rows.length} rows drawn`);
    assert.deepEqual(rows[0], { value: 'Term 0', size: String(count), position: 1, top: 0 });
    assert.equal(await view.page.$eval('#entityList', (list) => list.scrollHeight), count * 40);

    await view.page.$eval('#entityList', (list) => { list.scrollTop = list.scrollHeight; });
    await view.page.waitForSelector('#entityList [aria-posinset="10000"]');
    rows = await drawn();
    assert.ok(rows.length <= 40, `${rows.length} rows drawn`);
    assert.deepEqual(rows.at(-1), { value: 'Term 9999', size: String(count), position: count, top: (count - 1) * 40 });
    for (const row of rows) assert.equal(row.value, `Term ${row.position - 1}`);

    // A search goes through every entry, however far down.
    await view.page.fill('#entitySearch', 'term 9876');
    assert.deepEqual((await shownRows(view)).map((row) => row.value), ['Term 9876']);
    assert.equal(await textOf(view, '#entityShown'), `1 of ${count} shown`);
    await view.page.fill('#entitySearch', 'term 12');
    rows = await drawn();
    assert.deepEqual(rows.slice(0, 3).map((row) => [row.value, row.size, row.position]),
      [['Term 12', '111', 1], ['Term 120', '111', 2], ['Term 121', '111', 3]]);
    await view.expectClean();
  });

  test('Tab walks down a long list past the rows first drawn, and back', async (t) => {
    const features = sidecarFeatures({ own: Array.from({ length: 500 }, (_, at) => own(`u${at}`, `Term ${at}`)) });
    const view = await openCard(t, { features });
    await view.page.focus('#entityList [aria-label="Edit Term 0"]');
    // Two buttons a row: 80 presses reach the 41st row, far beyond the rows drawn at first.
    for (let press = 0; press < 80; press += 1) await view.page.keyboard.press('Tab');
    assert.equal(await view.page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Edit Term 40');
    const visible = await view.page.evaluate(() => {
      const box = document.getElementById('entityList').getBoundingClientRect();
      const button = document.activeElement.getBoundingClientRect();
      return button.top >= box.top && button.bottom <= box.bottom;
    });
    assert.equal(visible, true, 'the focused row is scrolled into view');
    for (let press = 0; press < 80; press += 1) await view.page.keyboard.press('Shift+Tab');
    assert.equal(await view.page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Edit Term 0');
    await view.expectClean();
  });

  test('a large import is checked against the list once per row', async (t) => {
    const features = sidecarFeatures({ own: Array.from({ length: 3000 }, (_, at) => own(`u${at}`, `Term ${at}`)) });
    const view = await openCard(t, { features });
    // Half the rows are listed already, in any case and spacing; the rest are new once.
    const lines = Array.from({ length: 6000 }, (_, at) => (at % 2 === 0 ? `TERM  ${at / 2}` : `New ${Math.floor(at / 4)}`));
    await upload(view, 'big.csv', ['Entity', ...lines].join('\n'));
    await view.page.click('#entityImportGo');
    await view.settle();
    assert.deepEqual(await note(view), { text: 'Added 1500 entities. Skipped 4500 empty, too short, too long or already listed.', error: false });
    const sent = sentLists(view)[0].entries;
    assert.equal(sent.length, 4500);
    assert.deepEqual(sent.slice(3000, 3002).map((entry) => entry.value), ['New 0', 'New 1']);
    await view.expectClean();
  });
});

describe('errors are announced', () => {
  test('the form error is a live region, and the field it is about says so', async (t) => {
    const view = await openCard(t, { features: sidecarFeatures({ own: [own('u1', 'Ada Lovelace')] }) });
    await view.page.click('#entityAdd');
    const region = await view.page.$eval('#entityFormError', (line) => ({
      role: line.getAttribute('role'), hidden: line.hidden, display: getComputedStyle(line).display, text: line.textContent,
    }));
    assert.deepEqual(region, { role: 'alert', hidden: false, display: 'block', text: '' }, 'in the page before it speaks');
    const marks = () => view.page.evaluate(() => ['entityValue', 'entityNewCat', 'entitySub'].map((id) => {
      const field = document.getElementById(id);
      return [id, field.getAttribute('aria-invalid'), field.getAttribute('aria-describedby')];
    }));
    const cases = [
      ['x', null, '', 'entityValue'],
      ['Grace', { new: '' }, '', 'entityNewCat'],
      ['Grace', 'Custom', 'grace', 'entitySub'],
      ['ada  lovelace', 'Custom', '', 'entityValue'],
    ];
    for (const [value, category, substitute, field] of cases) {
      await view.page.fill('#entityValue', value);
      if (category === null || typeof category === 'string') {
        await view.page.selectOption('#entityCategory', { label: category ?? 'Custom' });
      } else {
        await view.page.selectOption('#entityCategory', { label: 'New category…' });
        await view.page.fill('#entityNewCat', category.new);
      }
      await view.page.fill('#entitySub', substitute);
      await view.page.click('#entityForm button[type="submit"]');
      assert.notEqual(await textOf(view, '#entityFormError'), '');
      assert.deepEqual(await marks(), ['entityValue', 'entityNewCat', 'entitySub'].map((id) =>
        (id === field ? [id, 'true', 'entityFormError'] : [id, null, null])), field);
      assert.equal(await view.page.evaluate(() => document.activeElement.id), field);
    }
    await view.page.selectOption('#entityCategory', { label: 'Custom' });
    await view.page.fill('#entityValue', 'Grace');
    await view.page.fill('#entitySub', '');
    await view.page.click('#entityForm button[type="submit"]');
    await view.settle();
    assert.deepEqual(await marks(), [['entityValue', null, null], ['entityNewCat', null, null], ['entitySub', null, null]]);
    await view.expectClean();
  });

  test('the import error is a live region, and the entity column says so', async (t) => {
    const view = await openCard(t);
    await upload(view, 'codes.tsv', 'Code\tTerm\nA\tAlpha\n');
    assert.deepEqual(await view.page.$eval('#entityImportError', (line) => [line.getAttribute('aria-live'), line.hidden,
      getComputedStyle(line).display, line.textContent]), ['polite', false, 'block', '']);
    assert.equal(await view.page.getAttribute('#entityMapValue', 'aria-invalid'), null);
    await view.page.selectOption('#entityMapValue', { label: 'Code' });
    assert.equal(await textOf(view, '#entityImportError'), 'No entities in this column. Pick another column.');
    assert.deepEqual([await view.page.getAttribute('#entityMapValue', 'aria-invalid'),
      await view.page.getAttribute('#entityMapValue', 'aria-describedby')], ['true', 'entityImportError']);
    await view.page.selectOption('#entityMapValue', { label: 'Term' });
    assert.equal(await view.page.getAttribute('#entityMapValue', 'aria-invalid'), null);
    await view.expectClean();
  });
});

describe('files too large', () => {
  const TOO_LARGE = 'That file is too large to read. Split it, or save only the columns you need as a CSV.';

  test('a row wider than the reader takes: the file is said to be too large, not of the wrong kind', async (t) => {
    const view = await openCard(t);
    await upload(view, 'wide.csv', `${'x,'.repeat(16384)}x\n`);
    assert.deepEqual(await note(view), { text: TOO_LARGE, error: true });
    assert.equal(await isShown(view, '#entityImport'), false);
    await view.expectClean();
  });

  test('a sheet too large to read whole: its first rows are offered, and the line says why', async (t) => {
    const view = await openCard(t);
    const text = `Entity,${'x,'.repeat(16382)}x\n${Array.from({ length: 300 }, (_, at) => `Term ${at}`).join('\n')}`;
    await upload(view, 'wide.csv', text);
    assert.equal(await textOf(view, '#entityImportName'),
      'wide.csv: 255 rows (the first ones: the file is too large to read whole)');
    assert.equal(await textOf(view, '#entityImportGo'), 'Import 255 rows');
    assert.deepEqual(await note(view), { text: '', error: false });
    await view.expectClean();
  });
});

test('the three column selections stand one above the other, each as wide as the panel', async (t) => {
  const view = await openCard(t);
  await upload(view, 'people.csv', 'Name,Type,Replacement\nAda,Person,Grace\n');
  const boxes = await view.page.$$eval('#entityImport .entity-map select', (selects) => selects.map((select) => {
    const box = select.getBoundingClientRect();
    return { left: box.left, top: box.top, bottom: box.bottom, width: box.width };
  }));
  const panel = await view.page.$eval('#entityImport', (panel) => panel.getBoundingClientRect().width);
  assert.equal(boxes.length, 3);
  for (const [at, box] of boxes.entries()) {
    assert.equal(box.left, boxes[0].left);
    assert.ok(box.width > panel * 0.8, `selection ${at} is ${box.width} of ${panel} px`);
    if (at > 0) assert.ok(box.top >= boxes[at - 1].bottom, `selection ${at} is below the one before`);
  }
  await view.expectClean();
});
