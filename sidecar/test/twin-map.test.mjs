// The map of twins: drafts that a declined prompt leaves no trace of, the cap on new
// twins per prompt, least-recently-used eviction, finding twins in a text, and a large
// pasted prompt cloaked correctly and without holding the event loop.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { Protector } from '../lib/protector.mjs';
import { createRestorer } from '../lib/restore.mjs';
import { TextIndex, TwinMap } from '../lib/twin-map.mjs';
import { GENERAL_TERMS } from '../lib/twins.mjs';
import { fakeDevTools } from './fake-devtools.mjs';
import { APP_SETTINGS_TEXT, startSidecar, tempDir } from './helpers.mjs';

const secret = Buffer.alloc(32, 9);
const features = { allEntities: [], localEngine: null, detection: { strategy: {} } };
const originals = (map) => map.pairs().map(([, original]) => original).sort();

test('a discarded draft leaves nothing; a committed one adds only its new pairs', () => {
  const map = new TwinMap({ secret });
  const kept = map.twinFor('email', 'kept@firma.de').twin;
  const declined = map.draft();
  assert.deepEqual(declined.twinFor('email', 'kept@firma.de'), { twin: kept, added: false });
  const fresh = declined.twinFor('name', 'Ingrid Bergström');
  assert.equal(fresh.added, true);
  // Another prompt waiting at the same time gets the same twin for the same value and
  // no value gets a twin another draft holds.
  const other = map.draft();
  assert.deepEqual(other.twinFor('name', 'ingrid bergström'), fresh);
  declined.discard();
  assert.deepEqual(originals(map), ['kept@firma.de']);
  assert.deepEqual(other.commit(), [[fresh.twin, 'Ingrid Bergström']]);
  assert.deepEqual(originals(map), ['Ingrid Bergström', 'kept@firma.de']);

  // Discarded by every holder: the value's twin is free again and the stored form
  // never saw it.
  const lone = map.draft();
  const made = lone.twinFor('phone', '+49 30 1234567');
  lone.discard();
  assert.equal(JSON.stringify(map).includes(made.twin), false);
  assert.equal(map.size, 2);
  assert.throws(() => lone.twinFor('email', 'x@y.de'), /discarded/);
});

test('the cap on new pairs per prompt, and never evicting what the prompt uses', () => {
  const map = new TwinMap({ secret, limit: 5 });
  for (const value of ['a1@x.de', 'a2@x.de', 'a3@x.de']) map.twinFor('email', value);
  const capped = map.draft({ maxNew: 2 });
  assert.equal(capped.twinFor('email', 'b1@x.de').added, true);
  assert.equal(capped.twinFor('email', 'b2@x.de').added, true);
  assert.equal(capped.twinFor('email', 'b3@x.de'), null, 'past the cap');
  assert.equal(capped.twinFor('email', 'a1@x.de').added, false, 'known values are not capped');
  capped.commit();
  assert.equal(map.size, 5);

  // A prompt using all five may add none: the sixth would push one of its own out.
  const full = map.draft({ maxNew: 10 });
  for (const [, original] of map.pairs()) assert.equal(full.twinFor('email', original).added, false);
  assert.equal(full.twinFor('email', 'c1@x.de'), null);
  full.commit();
  assert.equal(map.size, 5);
});

test('the least recently used pair goes first, and the order survives a restart', () => {
  const map = new TwinMap({ secret, limit: 3 });
  for (const value of ['Oslo', 'Lyon', 'Porto']) map.twinFor('location', value);
  map.twinFor('location', 'Oslo'); // used again
  const lyon = map.pairs().find(([, original]) => original === 'Lyon')[0];
  const porto = map.pairs().find(([, original]) => original === 'Porto')[0];
  // Seen in an answer: used as well.
  assert.deepEqual(map.pairsOccurringIn(`Grüße aus ${lyon}!`), [[lyon, 'Lyon']]);
  map.twinFor('location', 'Gent');
  assert.deepEqual(originals(map), ['Gent', 'Lyon', 'Oslo'], 'Porto was the least recently used');
  assert.equal(map.pairsOccurringIn(`${porto} and more`).length, 0, 'an evicted twin is not found');

  map.twinFor('location', 'Oslo');
  const again = TwinMap.restore(JSON.parse(JSON.stringify(map)), { limit: 3 });
  again.twinFor('location', 'Bern');
  assert.deepEqual(originals(again), ['Bern', 'Gent', 'Oslo'], 'Lyon was, when stored');
});

test('which pairs have twins in a text', async (t) => {
  const map = new TwinMap({ secret });
  const fixed = (kind, original, twin) => map.twinFor(kind, original, { fixed: twin });
  fixed('name', 'Ingrid Bergström', 'Clara Jensen');
  fixed('email', 'ingrid@firma.de', 'clara.jensen@example.org');
  fixed('phone', '+49 30 1234567', '+49 30 7654321');
  fixed('phone', '(415) 555-2671', '(415) 555-9034');
  fixed('custom', 'Projekt Falke', 'Lantern-42');
  fixed('location', 'Zürich', 'Bergen');
  const cases = [
    ['a letter', 'Dear Clara Jensen,\n\nthanks, clara.jensen@example.org', ['Ingrid Bergström', 'ingrid@firma.de']],
    ['another case and a possessive', "CLARA JENSEN's CV; lantern-42", ['Ingrid Bergström', 'Projekt Falke']],
    ['symbols at both ends', 'Ruf an: +49 30 7654321 oder (415) 555-9034.', ['+49 30 1234567', '(415) 555-2671']],
    ['not inside a longer word or number', 'Bergenfield, Clara Jensenova, +49 30 76543210', []],
    ['the sign before is part of the twin', 'call 49 30 7654321', []],
    ['a config file', 'owner = "clara.jensen@example.org"\nsite: Bergen\n', ['Zürich', 'ingrid@firma.de']],
    ['in other scripts around it', '東京から Bergen、Москва и Clara Jensen', ['Ingrid Bergström', 'Zürich']],
    ['letters of another script right against it', '東京からBergen', []],
    ['nothing', 'Nothing here at all.', []],
  ];
  for (const [name, text, expected] of cases) {
    await t.test(name, () => {
      assert.deepEqual(map.pairsOccurringIn(text, { touch: false }).map(([, original]) => original).sort(), expected.sort());
    });
  }
});

test('whether a candidate occurs in a prompt, as whole words in any case', async (t) => {
  const index = new TextIndex('Sehr geehrte Frau Müller-Lüdenscheidt,\nbitte an jane.doe@example.com schreiben. Tel. +1 415 555 0100');
  const cases = [
    ['a word', 'MÜLLER', true],
    ['part of a word', 'Müll', false],
    ['two words in order', 'frau müller', true],
    ['two words not next to each other', 'sehr frau', false],
    ['an address', 'Jane.Doe@Example.com', true],
    ['an address with one word changed', 'jane.doe@example.org', false],
    ['a phone number', '+1 415 555 0100', true],
    ['absent', 'Lantern-42', false],
  ];
  for (const [name, candidate, expected] of cases) await t.test(name, () => assert.equal(index.has(candidate), expected));
});

// Text as people paste it: a letter, a CV, a config file, in several languages, with
// many addresses and numbers.
function pastedPrompt(count) {
  const pieces = [];
  for (let i = 0; i < count; i += 1) {
    switch (i % 4) {
      case 0:
        pieces.push(`Sehr geehrte Damen und Herren,\nbitte antworten Sie an kunde${i}@beispiel-firma.de bis Freitag.`);
        break;
      case 1:
        pieces.push(`- Lebenslauf: Erfahrung 2015–2020; Kontakt: contact.${i}@universidad.es — ¡gracias!`);
        break;
      case 2:
        pieces.push(`[smtp]\nuser = "relay${i}@mail.example.net"\nport = 587`);
        break;
      default:
        pieces.push(`東京オフィス: tokyo${i}@kaisha.co.jp へ連絡してください。`);
    }
  }
  return pieces.join('\n\n');
}

test('a large pasted prompt: every value cloaked, restored exactly, the event loop free', async () => {
  const prompt = pastedPrompt(3000);
  const map = new TwinMap({ secret });
  const protector = new Protector({ features, getTwins: () => map, maxNewPairs: 5000 });
  let turns = 0;
  const ticking = setInterval(() => (turns += 1), 0);
  const outcome = await protector.cloak([prompt]);
  clearInterval(ticking);
  assert.ok(turns > 3, `other work had ${turns} turns during the cloak`);
  assert.equal(outcome.items.length, 3000);
  assert.ok(outcome.items.every((item) => item.strategy === 'cloak' && item.added));
  assert.equal(new Set(outcome.items.map((item) => item.twin)).size, 3000);
  const cloaked = outcome.parts[0];
  for (const item of outcome.items) assert.equal(cloaked.includes(item.original), false, item.original);
  assert.equal(createRestorer(map.pairs()).restore(cloaked), prompt);
  assert.equal(map.pairsOccurringIn(cloaked).length, 3000);
});

test('past the cap the rest of a prompt is generalized, never sent as it is', async () => {
  const prompt = pastedPrompt(40);
  const map = new TwinMap({ secret });
  for (const value of ['kunde0@beispiel-firma.de', 'kunde4@beispiel-firma.de']) map.twinFor('email', value);
  const protector = new Protector({ features, getTwins: () => map, maxNewPairs: 10 });
  const outcome = await protector.cloak([prompt]);
  const twinned = outcome.items.filter((item) => item.strategy === 'cloak');
  assert.equal(twinned.filter((item) => item.added).length, 10);
  assert.equal(twinned.filter((item) => !item.added).length, 2, 'the known ones keep their twins');
  const general = outcome.items.filter((item) => item.strategy === 'generalize');
  assert.equal(general.length, 28);
  assert.ok(general.every((item) => item.twin === GENERAL_TERMS.email));
  for (const item of outcome.items) assert.equal(outcome.parts[0].includes(item.original), false);
  assert.equal(map.size, 12);
});

test('a held cloak joins the map only when committed', async () => {
  const map = new TwinMap({ secret });
  const protector = new Protector({ features, getTwins: () => map });
  const outcome = await protector.cloak(['Schreib an ingrid@firma.de'], { hold: true });
  assert.equal(map.size, 0);
  outcome.draft.commit();
  assert.deepEqual(originals(map), ['ingrid@firma.de']);
});

// Through the sidecar, as the page talks to it: a declined prompt's twins are neither
// kept, nor stored, nor counted, nor logged, also across a restart with "remember" on.
test('a declined prompt leaves no pair behind, also after a restart', async (t) => {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  const twinsPath = path.join(directory, 'twins.sealed');
  await fs.writeFile(settingsPath, APP_SETTINGS_TEXT.replace('"review": false', '"review": true'));
  const page = await fakeDevTools(t, { fetchImpl: () => new Response('{}') });
  const storageKey = Buffer.alloc(32, 4);
  let nextId = 1;
  let plainPrompts = 0;
  // Every message the sidecar sent to the page.
  const sentToPage = [];

  async function run(fn) {
    page.reload();
    const side = await startSidecar(t, { settingsPath, storageKey, cdp: { port: page.port } });
    await side.post('/cdp-start');
    assert.equal((await side.sidecar.link.settled()).connected, true);
    for (const socket of page.state.sockets) {
      socket.on('message', (data) => {
        const expression = JSON.parse(data.toString()).params?.expression ?? '';
        const at = expression.indexOf(', {');
        if (at >= 0) sentToPage.push(JSON.parse(expression.slice(at + 2, -1)));
      });
    }
    // Sends a message; resolves once the sidecar answered a cloak sent after it
    // (messages are handled in order).
    const say = async (message) => {
      const replies = () => page.state.methods.filter((method) => method === 'Runtime.evaluate').length;
      const before = replies();
      if (message) page.sendThroughBinding(message);
      page.sendThroughBinding({ type: 'cloak', id: nextId++, parts: ['nichts Privates hier'] });
      plainPrompts += 1;
      for (let attempt = 0; attempt < 500 && replies() < before + 1 + (message?.type === 'cloak' ? 1 : 0); attempt += 1) {
        await new Promise((resolve) => setTimeout(resolve, 2));
      }
    };
    try {
      await fn(side, say);
    } finally {
      await side.sidecar.settings.flushPending();
      await side.sidecar.close();
    }
  }
  const totals = async () => JSON.parse(await fs.readFile(settingsPath, 'utf8'));

  await run(async (side, say) => {
    await say({ type: 'cloak', id: 100, parts: ['Bitte an sent@firma.de schicken.'] });
    await say({ type: 'decision', id: 100, send: true });
    assert.deepEqual(originals(side.sidecar.twins), ['sent@firma.de']);

    await say({ type: 'cloak', id: 101, parts: ['Lebenslauf von Ingrid Bergström, ingrid@firma.de, und sent@firma.de'] });
    assert.equal(side.sidecar.twins.size, 1, 'nothing new joins before the decision');
    await say({ type: 'decision', id: 101, send: false });
    assert.deepEqual(originals(side.sidecar.twins), ['sent@firma.de'], 'the twin used before stays');
    const logged = side.sidecar.activity.list().map((entry) => entry.original);
    assert.deepEqual(logged, ['sent@firma.de']);
    // The page was given the sent prompt's pair to restore its answer, never the
    // declined ones (the review showed them, nothing more).
    const given = sentToPage.flatMap((message) => message.pairs ?? []).map(([, original]) => original);
    assert.deepEqual([...new Set(given)], ['sent@firma.de']);
    assert.ok(sentToPage.some((message) => message.review && JSON.stringify(message.items).includes('ingrid@firma.de')));
  });
  const written = await totals();
  // Counted: the one sent value and the prompts sent, not the declined one.
  assert.deepEqual([written.totalRedacted, written.totalPrompts], [5 + 1, 2 + 1 + plainPrompts]);
  const stored = await fs.readFile(twinsPath, 'utf8');

  await run(async (side) => {
    assert.deepEqual(originals(side.sidecar.twins), ['sent@firma.de']);
  });
  assert.equal(await fs.readFile(twinsPath, 'utf8'), stored, 'the restart stored nothing new');
});

test('how much of a text\'s end could begin a twin, without telling which', () => {
  const map = new TwinMap({ limit: 3 });
  map.twinFor('name', 'Ada Lovelace', { fixed: 'Marlon Vega' });
  map.twinFor('email', 'ada@example.com', { fixed: 'marlon.vega@mailbox.test' });
  map.twinFor('phone', '+44 20 7946 0958', { fixed: '+1 415 555 0199' });
  const cases = [
    ['Dear Mar', 3],
    ['Dear MARLON V', 8],
    ['write to marlon.vega@mail', 16],
    // A whole twin at the end is found as it occurs, not held as a beginning.
    ['Dear Marlon Vega', 0],
    // Inside a word no twin that begins with a letter starts...
    ['Dear Xmar', 0],
    // ...but one that begins with a sign does.
    ['call+1 41', 5],
    ['nothing here', 0],
    ['', 0],
  ];
  for (const [text, expected] of cases) assert.equal(map.tailHold(text), expected, text);
  // A twin pushed out of the map is no longer held for.
  map.twinFor('name', 'Grace Hopper', { fixed: 'Zoë Müller' });
  assert.equal(map.tailHold('Dear Marlon V'), 0);
  assert.equal(map.tailHold('Dear Zo'), 2);
});
