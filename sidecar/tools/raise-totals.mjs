#!/usr/bin/env node
// Raises totalRedacted and totalPrompts of a settings.json by one, n times, one locked
// write each, through the same code the sidecar uses.
// Usage: node tools/raise-totals.mjs <settings.json> <n>
import { SettingsFile } from '../lib/settings-file.mjs';
import { createLogger } from '../lib/log.mjs';

const [settingsPath, countText] = process.argv.slice(2);
const count = Number(countText);
if (!settingsPath || !Number.isSafeInteger(count) || count < 0) {
  process.stderr.write('usage: raise-totals.mjs <settings.json> <n>\n');
  process.exit(2);
}

const file = new SettingsFile(settingsPath, { logger: createLogger({ level: 'warn', target: 'raise-totals' }) });
for (let i = 0; i < count; i += 1) {
  const outcome = await file.raiseTotals({ redacted: 1, prompts: 1 });
  if (!outcome.written) {
    process.stderr.write(`raise ${i + 1} of ${count} failed: ${outcome.error}\n`);
    process.exit(1);
  }
}
