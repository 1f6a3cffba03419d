// A misbehaving stand-in for the privacy sidecar, used by tests/stress/faults.sh as the
// `sidecar/server.mjs` of a staged copy of the application. It listens where the
// sidecar must (RAMPART_HOST:RAMPART_PORT) and answers each request as the mode named
// in the file FAULT_SIDECAR_MODE says (read per request; absent means "quiet"):
//   quiet    a well-formed {"ready":false,"loading":true}: a model still loading
//   garbage  every answer another kind of garbage, in turn: bytes that are not HTTP,
//            broken HTTP framing, bodies that are not JSON, JSON of the wrong shape or
//            types
//   nested   a body of FAULT_NESTING_MB megabytes (1 by default) of "[": nesting
//            that a reader must not turn into many times its size in memory
//   huge     /health and /cdp-status: in turn a 50 MB JSON object that is not ready
//            (a padding member), 50 MB that are not JSON, and 80 MB; other paths 404
// Each answer is appended to FAULT_SIDECAR_REQUESTS as "<mode> <path> <form>".
import fs from 'node:fs';
import net from 'node:net';

const MB = 1024 * 1024;
const modeFile = process.env.FAULT_SIDECAR_MODE;
const requestLog = process.env.FAULT_SIDECAR_REQUESTS;

function mode() {
  try {
    return fs.readFileSync(modeFile, 'utf8').trim() || 'quiet';
  } catch {
    return 'quiet';
  }
}

const head = (status, headers, length) =>
  Buffer.from(
    `HTTP/1.1 ${status} ${status === 200 ? 'OK' : 'Not Found'}\r\n${headers.map((line) => `${line}\r\n`).join('')}` +
      `${length === undefined ? '' : `Content-Length: ${length}\r\n`}Connection: close\r\n\r\n`,
  );
const answer = (status, body, headers = ['Content-Type: application/json']) => {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body);
  return [head(status, headers, bytes.length), bytes];
};

const GARBAGE = [
  ['not-http', () => [Buffer.from('\u0000\u00ff\u00fegarbage that is no HTTP at all\r\n\r\n', 'latin1')]],
  ['bad-status-line', () => [Buffer.from('HTTP/9.9 abc\r\n\r\n{"ready":true}')]],
  ['malformed-json', () => answer(200, '{ready: yes,')],
  ['wrong-types', () => answer(200, '{"ready":"yes","loading":1,"error":42,"connected":"true"}')],
  ['json-array', () => answer(200, '[{"ready":true}]')],
  ['invalid-utf8', () => answer(200, Buffer.from([0x7b, 0x22, 0xc3, 0x28, 0x22, 0x3a, 0xff, 0x7d]))],
  ['bad-chunking', () => [head(200, ['Transfer-Encoding: chunked']), Buffer.from('zz\r\n{"ready":true}\r\n0\r\n\r\n')]],
  ['truncated-body', () => [head(200, ['Content-Type: application/json'], 100), Buffer.from('{"ready":tr')]],
  ['absurd-length', () => [head(200, [], '18446744073709551615'), Buffer.from('{"ready":true}')]],
  ['endless-header', () => [Buffer.from(`HTTP/1.1 200 OK\r\nX-Filler: ${'a'.repeat(MB)}\r\n\r\n{}`)]],
];
const NESTED = [['deep-nesting', () => answer(200, Buffer.alloc(Number(process.env.FAULT_NESTING_MB || 1) * MB, '['))]];

let padded = null;
function hugeForms(path) {
  if (!padded) {
    const pad = Buffer.alloc(50 * MB, 'x');
    padded = {
      '/health': Buffer.concat([Buffer.from('{"ready":false,"loading":false,"error":null,"pad":"'), pad, Buffer.from('"}')]),
      '/cdp-status': Buffer.concat([Buffer.from('{"connected":false,"pad":"'), pad, Buffer.from('"}')]),
      text: pad,
      over: Buffer.alloc(80 * MB, ' '),
    };
  }
  return [
    ['50MB-json', () => answer(200, padded[path])],
    ['50MB-text', () => answer(200, padded.text, ['Content-Type: text/plain'])],
    ['80MB-blank', () => answer(200, padded.over)],
  ];
}

const turns = new Map();
function next(key, forms) {
  const turn = turns.get(key) ?? 0;
  turns.set(key, turn + 1);
  return forms[turn % forms.length];
}

function respond(socket, path) {
  const current = mode();
  let form;
  if (current === 'garbage' || current === 'nested') {
    form = next(`${current} ${path}`, current === 'garbage' ? GARBAGE : NESTED);
  } else if (current === 'huge' && (path === '/health' || path === '/cdp-status')) {
    form = next(`huge ${path}`, hugeForms(path));
  } else if (current === 'huge') {
    form = ['not-found', () => answer(404, '{"error":"not here"}')];
  } else {
    form = ['quiet', () => answer(200, path === '/cdp-status' ? '{"connected":false}' : '{"ready":false,"loading":true}')];
  }
  if (requestLog) fs.appendFileSync(requestLog, `${current} ${path} ${form[0]}\n`);
  const parts = form[1]();
  for (const part of parts.slice(0, -1)) socket.write(part);
  socket.end(parts[parts.length - 1]);
}

const server = net.createServer((socket) => {
  socket.on('error', () => {}); // the application hangs up on what it will not read
  let received = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    if (received === null) return;
    received = Buffer.concat([received, chunk]);
    const end = received.indexOf('\r\n\r\n');
    if (end < 0) return;
    const path = received.subarray(0, end).toString('latin1').split(' ')[1] || '?';
    received = null;
    respond(socket, path);
  });
});
server.listen(Number(process.env.RAMPART_PORT || 8787), process.env.RAMPART_HOST || '127.0.0.1', () => {
  console.log(`garbage sidecar listening on ${process.env.RAMPART_HOST}:${process.env.RAMPART_PORT}`);
});
