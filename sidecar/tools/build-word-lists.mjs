#!/usr/bin/env node
// Writes lib/data/word-lists.json, the word lists the built-in detection takes from
// compromise's English lexicon (see lib/word-lists.mjs).
// Run after upgrading compromise: node tools/build-word-lists.mjs
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { WORD_LISTS_FILE, packWordLists, wordListsFromLexicon } from '../lib/word-lists.mjs';

const require = createRequire(import.meta.url);
const nlp = require('compromise/two');
const { version } = nlp;
const packed = packWordLists(wordListsFromLexicon(nlp.model().one.lexicon));
fs.writeFileSync(WORD_LISTS_FILE, `${JSON.stringify({ source: `compromise ${version}`, ...packed })}\n`);
