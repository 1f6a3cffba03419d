// The rank banner: name, level, bar and line from a resolved rank, the colours per row,
// and the medallion drawing with its star layout.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';
import { openDashboard, resolveRank, snapshot, textOf } from './dashboard-support.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness?.close());

// tier → [ring0, ring1, accent, radiant]
const COLOURS = {
  1: ['#9ca3af', '#6b7280', '#94a3b8'],
  2: ['#f59e0b', '#b45309', '#d97706'],
  3: ['#e2e8f0', '#94a3b8', '#cbd5e1'],
  4: ['#fde68a', '#b8860b', '#f59e0b'],
  5: ['#5eead4', '#0d7377', '#14b8a6'],
  6: ['#c4b5fd', '#7c3aed', '#8b5cf6'],
  7: ['#93c5fd', '#1d4ed8', '#3b82f6'],
  8: ['#fca5a5', '#b91c1c', '#ef4444'],
  9: ['#fcd34d', '#f472b6', '#f59e0b'],
};
const THRESHOLDS = [0, 10, 50, 150, 400, 1000, 2500, 6000, 15000];

async function banner(view) {
  return {
    name: await textOf(view, '#rankName'),
    level: await textOf(view, '#rankLevel'),
    bar: await view.page.locator('#rankBarFill').evaluate((fill) => fill.style.width),
    line: await textOf(view, '#rankSub'),
    emphasised: await view.page.locator('#rankSub strong').evaluateAll((nodes) => nodes.map((node) => node.textContent)),
    cloaked: await textOf(view, '#statCloaked'),
  };
}

// The drawing as numbers: the image's frame, its circles, gradients and stars.
async function medallion(view) {
  return view.page.locator('#rankMedallion').evaluate((box) => {
    const svg = box.querySelector('svg');
    const number = (element, name) => Number(element.getAttribute(name));
    const stars = [...svg.querySelectorAll('polygon')].map((polygon) => {
      const points = polygon.getAttribute('points').trim().split(/\s+/).map((pair) => pair.split(',').map(Number));
      const mean = (axis) => Math.round((points.reduce((sum, point) => sum + point[axis], 0) / points.length) * 10) / 10;
      return {
        points, x: mean(0), y: mean(1),
        written: polygon.getAttribute('points'),
        fill: polygon.getAttribute('fill'), stroke: polygon.getAttribute('stroke'),
        strokeWidth: polygon.getAttribute('stroke-width'), join: polygon.getAttribute('stroke-linejoin'),
        opacity: polygon.getAttribute('opacity'),
      };
    });
    const stops = (selector) => [...svg.querySelectorAll(`${selector} stop`)].map((stop) => [
      stop.getAttribute('offset'), stop.getAttribute('stop-color'), stop.getAttribute('stop-opacity'),
    ]);
    const linear = svg.querySelector('linearGradient');
    const radial = svg.querySelector('radialGradient');
    const logo = box.querySelector('img.rank-shield');
    const frame = box.getBoundingClientRect();
    const logoBox = logo.getBoundingClientRect();
    return {
      classes: svg.getAttribute('class'),
      size: [svg.getAttribute('width'), svg.getAttribute('height'), svg.getAttribute('viewBox')],
      circles: [...svg.querySelectorAll('circle')].map((circle) => ({
        cx: number(circle, 'cx'), cy: number(circle, 'cy'), r: number(circle, 'r'),
        fill: circle.getAttribute('fill'), fillOpacity: circle.getAttribute('fill-opacity'),
        stroke: circle.getAttribute('stroke'), strokeWidth: circle.getAttribute('stroke-width'),
      })),
      ids: [...svg.querySelectorAll('[id]')].map((element) => element.id),
      linear: { id: linear.id, axis: ['x1', 'y1', 'x2', 'y2'].map((name) => linear.getAttribute(name)), stops: stops('linearGradient') },
      radial: { id: radial.id, centre: ['cx', 'cy', 'r'].map((name) => radial.getAttribute(name)), stops: stops('radialGradient') },
      stars,
      after: svg.nextElementSibling === logo,
      logo: {
        src: logo.getAttribute('src'),
        centre: [logoBox.left + logoBox.width / 2 - frame.left, logoBox.top + logoBox.height / 2 - frame.top],
        width: logoBox.width,
      },
    };
  });
}

// Star rows from the top: how many stars each holds, and their heights.
function starRows(stars) {
  const rows = new Map();
  for (const star of stars) rows.set(star.y, [...(rows.get(star.y) ?? []), star.x]);
  return [...rows.entries()].sort(([a], [b]) => a - b);
}

describe('the banner line, level and bar', () => {
  const cases = [
    { total: 15000, expected: { name: 'Privacy Legend', level: 'Lv. 9', bar: '100%',
      line: '15,000 total cloaked · Max rank reached', emphasised: ['Max rank reached'], cloaked: '15,000' } },
    { total: 4294967295, expected: { name: 'Privacy Legend', level: 'Lv. 9', bar: '100%',
      line: '4,294,967,295 total cloaked · Max rank reached', emphasised: ['Max rank reached'], cloaked: '4,294,967,295' } },
    { total: 12, expected: { name: 'Apprentice Cloaker', level: 'Lv. 2', bar: '5%',
      line: '12 cloaked · 38 to Shadow Adept', emphasised: ['38'], cloaked: '12' } },
    { total: 0, expected: { name: 'Initiate', level: 'Lv. 1', bar: '0%',
      line: '0 cloaked · 10 to Apprentice Cloaker', emphasised: ['10'], cloaked: '0' } },
    { total: 9, expected: { name: 'Initiate', level: 'Lv. 1', bar: '90%',
      line: '9 cloaked · 1 to Apprentice Cloaker', emphasised: ['1'], cloaked: '9' } },
    { total: 1234, expected: { name: 'Master of Disguise', level: 'Lv. 6', bar: '16%',
      line: '1,234 cloaked · 1,266 to 007 Level Cloaking', emphasised: ['1,266'], cloaked: '1,234' } },
    { total: 14999, expected: { name: 'Cloak Grandmaster', level: 'Lv. 8', bar: '100%',
      line: '14,999 cloaked · 1 to Privacy Legend', emphasised: ['1'], cloaked: '14,999' } },
  ];
  for (const { total, expected } of cases) {
    test(`${total} cloaked, from the boot snapshot and from a statistics event`, async (t) => {
      const view = await openDashboard(harness, t, { state: snapshot({ settings: { totalRedacted: total } }) });
      assert.deepEqual(await banner(view), expected);

      await view.emit('stats', { cloaked: 3, uncloaked: 0, prompts: 0, rank: resolveRank(3) });
      assert.equal(await textOf(view, '#rankName'), 'Initiate');
      await view.emit('stats', { cloaked: total, uncloaked: 0, prompts: 0, rank: resolveRank(total) });
      assert.deepEqual(await banner(view), expected);
      await view.expectClean();
    });
  }

  test('without a next rank below the top, the line ends with the remaining count', async (t) => {
    const view = await openDashboard(harness, t);
    const { next, ...withoutNext } = resolveRank(12);
    await view.emit('stats', { rank: withoutNext });
    assert.equal(await textOf(view, '#rankSub'), '12 cloaked · 38');
    await view.expectClean();
  });
});

describe('each row: colours, stars and their layout', () => {
  // Stars per row from the top, for tiers 1 to 9.
  const layouts = [[1], [2], [3], [4], [4, 1], [4, 2], [4, 3], [4, 4], [4, 4, 1]];
  for (let tier = 1; tier <= 9; tier += 1) {
    test(`tier ${tier}`, async (t) => {
      const view = await openDashboard(harness, t, {
        state: snapshot({ settings: { totalRedacted: THRESHOLDS[tier - 1] } }),
      });
      const [ring0, ring1, accent] = COLOURS[tier];
      const drawing = await medallion(view);

      assert.equal(drawing.classes, tier === 9 ? 'nwr-medallion nwr-radiant' : 'nwr-medallion');
      assert.deepEqual(drawing.size, ['60', '60', '0 0 60 60']);
      assert.deepEqual(drawing.circles.map(({ cx, cy, r }) => [cx, cy, r]), [[30, 30, 29], [30, 30, 23.6], [30, 30, 26.3]]);
      assert.deepEqual([drawing.circles[0].fill, drawing.circles[0].fillOpacity], [accent, '0.18']);
      assert.equal(drawing.circles[1].fill, `url(#${drawing.radial.id})`);
      assert.deepEqual([drawing.circles[2].fill, drawing.circles[2].stroke, drawing.circles[2].strokeWidth],
        ['none', `url(#${drawing.linear.id})`, '5.4']);
      assert.deepEqual(drawing.linear.axis, ['0', '0', '1', '1']);
      assert.deepEqual(drawing.linear.stops, [['0', ring0, null], ['0.5', ring1, null], ['1', ring0, null]]);
      assert.deepEqual(drawing.radial.centre, ['0.5', '0.42', '0.65']);
      assert.deepEqual(drawing.radial.stops,
        [['0', accent, '0.35'], ['0.6', '#0b1220', '0.9'], ['1', '#0b1220', null]]);
      for (const id of drawing.ids) assert.match(id, new RegExp(`^nwr${tier - 1}_[0-9a-z]{5}`));

      const rows = starRows(drawing.stars);
      assert.deepEqual(rows.map(([, xs]) => xs.length), layouts[tier - 1]);
      rows.forEach(([y, xs], index) => {
        assert.ok(Math.abs(y - (49.8 - (rows.length - 1 - index) * 9.24)) <= 0.06, `row ${index} at ${y}`);
        const sorted = [...xs].sort((a, b) => a - b);
        const middle = sorted.reduce((sum, x) => sum + x, 0) / sorted.length;
        assert.ok(Math.abs(middle - 30) <= 0.06, `row ${index} is centred: ${sorted}`);
        sorted.slice(1).forEach((x, i) => assert.ok(Math.abs(x - sorted[i] - 9.24) <= 0.11, `spacing ${sorted}`));
      });

      const banner = await view.page.locator('#rankBanner').evaluate((element) => [
        element.style.getPropertyValue('--rank-accent'), element.style.getPropertyValue('--rank-accent-dark')]);
      assert.deepEqual(banner, [accent, ring1]);
      await view.expectClean();
    });
  }
});

test('a star: ten points, outer at the star radius from 90°, inner at 0.45 of it, one decimal', async (t) => {
  const view = await openDashboard(harness, t);
  const [star] = (await medallion(view)).stars;
  assert.deepEqual(
    { fill: star.fill, stroke: star.stroke, strokeWidth: star.strokeWidth, join: star.join, opacity: star.opacity },
    { fill: '#fde68a', stroke: '#7c5a12', strokeWidth: '0.76', join: 'round', opacity: '0.98' });
  // The single star of tier 1 sits at (30, 49.8) with radius 4.2.
  const expected = [];
  for (let k = 0; k < 5; k += 1) {
    for (const [angle, radius] of [[90 + 72 * k, 4.2], [126 + 72 * k, 4.2 * 0.45]]) {
      const radians = (angle * Math.PI) / 180;
      expected.push(`${(30 + radius * Math.cos(radians)).toFixed(1)},${(49.8 - radius * Math.sin(radians)).toFixed(1)}`);
    }
  }
  assert.equal(star.written, expected.join(' '));
  assert.equal(expected[0], '30.0,45.6', 'the first point is straight up');
  await view.expectClean();
});

test('the logo sits on the medallion: centred, at 46% of the height, 46% wide', async (t) => {
  const view = await openDashboard(harness, t);
  const { after: follows, logo } = await medallion(view);
  assert.equal(follows, true);
  assert.equal(logo.src, 'nimbusWardNoBackground.svg');
  assert.ok(Math.abs(logo.centre[0] - 30) < 0.5 && Math.abs(logo.centre[1] - 27.6) < 0.5, `${logo.centre}`);
  assert.ok(Math.abs(logo.width - 27.6) < 0.5, `${logo.width}`);
  assert.equal(await view.page.locator('.rank-shield').evaluate((image) => image.complete && image.naturalWidth > 0), true);
});

test('every drawing has ids of its own', async (t) => {
  const view = await openDashboard(harness, t);
  const seen = new Set();
  for (let i = 0; i < 5; i += 1) {
    await view.emit('stats', { rank: resolveRank(10) });
    const { ids } = await medallion(view);
    assert.equal(ids.length, 2);
    for (const id of ids) {
      assert.ok(!seen.has(id), `${id} came back`);
      seen.add(id);
    }
  }
});

describe('which row is drawn', () => {
  const cases = [
    { name: 'the index given', rank: { ...resolveRank(400), index: 4 }, stars: 5, accent: '#14b8a6' },
    { name: 'no index: the tier less one', rank: (({ index, ...rest }) => rest)(resolveRank(400)), stars: 5, accent: '#14b8a6' },
    { name: 'an index beyond the ladder: the top row', rank: { ...resolveRank(15000), index: 12 }, stars: 9, accent: '#f59e0b' },
    { name: 'no index and no tier: the first row', rank: { total: 3, progress: 0.3, remaining: 7, isMax: false }, stars: 1, accent: '#94a3b8' },
  ];
  for (const { name, rank, stars, accent } of cases) {
    test(name, async (t) => {
      const view = await openDashboard(harness, t);
      await view.emit('stats', { rank });
      const drawing = await medallion(view);
      assert.equal(drawing.stars.length, stars);
      assert.equal(drawing.circles[0].fill, accent);
      await view.expectClean();
    });
  }
});

test('below 10 cloaked: Initiate, one star, iron-grey ring, Apprentice Cloaker next', async (t) => {
  const view = await openDashboard(harness, t, { state: snapshot({ settings: { totalRedacted: 7 } }) });
  const drawing = await medallion(view);
  assert.equal(await textOf(view, '#rankName'), 'Initiate');
  assert.equal(drawing.stars.length, 1);
  assert.deepEqual(drawing.linear.stops.map(([, colour]) => colour), ['#9ca3af', '#6b7280', '#9ca3af']);
  assert.match(await textOf(view, '#rankSub'), /^7 cloaked · 3 to Apprentice Cloaker$/);
});
