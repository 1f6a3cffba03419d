#!/usr/bin/env node
// Measures the built-in detection on single tokens without spaces (a hex dump, base64,
// a JWT-like token, a run of digits, dotted identifiers, addresses glued together) at
// 20, 50 and 200 KB. Beside each figure: a floor measured in the same run (one pass of
// a plain word pattern over the same text) and the cost per KB, which stays flat when every
// pattern runs in time linear in the text. Goal: a 200 KB token in 100 ms or less.
// Usage: node tools/bench-long-token.mjs [runs per figure, default 5]
import { detectBuiltin, loadLibraries } from '../lib/recognizers.mjs';

const runs = Math.max(1, Number(process.argv[2] ?? 5));
const SIZES = [20_000, 50_000, 200_000];
const GOAL_MS = 100;

const repeat = (unit) => (size) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
const SHAPES = {
  'hex dump': (size) => Array.from({ length: size }, (_, i) => '0123456789abcdef'[(i * 7919 + (i >> 5)) % 16]).join(''),
  base64: repeat('Zm9vYmFyYmF6cXV4+/Ab3='),
  'JWT-like': (size) => `eyJ${repeat('abcDEF0123_-')(size - 3)}`,
  digits: repeat('4111111111111111'),
  'dotted identifiers': repeat('a.b-c_'),
  'glued addresses': repeat('ab@cd.'),
  'key=value chain': repeat('token=ab12CD34;'),
};

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function timed(action) {
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const start = performance.now();
    action();
    times.push(performance.now() - start);
  }
  return median(times);
}

loadLibraries();
// Warm up the patterns once so the figures measure the scans, not their compilation.
detectBuiltin(`${SHAPES['hex dump'](2000)} ${SHAPES.base64(2000)} mail a@b.co +44 20 7946 0958`);

const pad = (text, width) => String(text).padEnd(width);
console.log(`${pad('token', 20)}${pad('size', 10)}${pad('detect', 12)}${pad('floor', 12)}${pad('per KB', 12)}goal`);
let worst200 = 0;
for (const [name, make] of Object.entries(SHAPES)) {
  for (const size of SIZES) {
    const text = make(size);
    const detect = timed(() => detectBuiltin(text));
    const floor = timed(() => {
      let count = 0;
      for (const match of text.matchAll(/[\p{L}\p{N}]+/gu)) count += match[0].length;
      return count;
    });
    if (size === 200_000) worst200 = Math.max(worst200, detect);
    const goal = size === 200_000 ? (detect <= GOAL_MS ? 'met' : 'MISSED') : '';
    console.log(
      `${pad(name, 20)}${pad(`${size / 1000} KB`, 10)}${pad(`${detect.toFixed(1)} ms`, 12)}${pad(`${floor.toFixed(1)} ms`, 12)}` +
        `${pad(`${(detect / (size / 1000)).toFixed(3)} ms`, 12)}${goal}`,
    );
  }
}
console.log(`\nslowest 200 KB token: ${worst200.toFixed(1)} ms (goal ${GOAL_MS} ms)`);
