// Answers as ChatGPT's backend sends them, for tests and the benchmark: server-sent
// events in the delta form and in the older whole-message form, written the way its
// server writes JSON (non-ASCII as \u escapes, ", " and ": " between items), a token
// or a few words an event; and the chat page's way of rebuilding the text from them.

// JSON as the backend writes it.
export function backendJson(value) {
  if (typeof value === 'string') {
    let out = '"';
    for (const unit of JSON.stringify(value).slice(1, -1)) {
      const code = unit.codePointAt(0);
      if (code < 0x80) out += unit;
      else if (code > 0xffff) {
        const hi = Math.floor((code - 0x10000) / 0x400) + 0xd800;
        const lo = ((code - 0x10000) % 0x400) + 0xdc00;
        out += `\\u${hi.toString(16)}\\u${lo.toString(16)}`;
      } else out += `\\u${code.toString(16).padStart(4, '0')}`;
    }
    return `${out}"`;
  }
  if (Array.isArray(value)) return `[${value.map(backendJson).join(', ')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.entries(value).map(([key, item]) => `${backendJson(key)}: ${backendJson(item)}`).join(', ')}}`;
  }
  return JSON.stringify(value);
}

// The answer cut into tokens of one to four characters (a word piece and its space),
// and also at every position in `cuts`.
export function tokens(answer, cuts = []) {
  const points = new Set(cuts);
  const units = [...answer];
  let at = 0;
  let size = 0;
  for (const [index, ch] of units.entries()) {
    at += ch.length;
    size += 1;
    if (size >= 1 + (index % 4) || /\s/.test(ch)) {
      points.add(at);
      size = 0;
    }
  }
  points.add(answer.length);
  const out = [];
  let from = 0;
  for (const point of [...points].filter((p) => p > 0 && p <= answer.length).sort((a, b) => a - b)) {
    out.push(answer.slice(from, point));
    from = point;
  }
  return out;
}

function assistantMessage(id, parts, status) {
  return {
    id,
    author: { role: 'assistant', name: null, metadata: {} },
    create_time: 1735689600.123,
    update_time: null,
    content: { content_type: 'text', parts },
    status,
    end_turn: status === 'finished_successfully' ? true : null,
    weight: 1.0,
    metadata: { model_slug: 'gpt-4o', parent_id: 'user-1', message_type: 'next' },
    recipient: 'all',
    channel: null,
  };
}

const event = (data, name) => `${name ? `event: ${name}\n` : ''}data: ${data}\n\n`;

// The delta form. pairedAt: positions where the two pieces around go out as two
// appends of one patch.
export function deltaStream(answer, { cuts = [], pairedAt = [], title = null, conversationId = 'c-1', messageId = 'a-1' } = {}) {
  const pieces = tokens(answer, [...cuts, ...pairedAt]);
  const path = '/message/content/parts/0';
  let out = event('"v1"', 'delta_encoding');
  out += event(backendJson({ p: '', o: 'add', v: { message: assistantMessage(messageId, [''], 'in_progress'), conversation_id: conversationId, error: null }, c: 0 }), 'delta');
  let at = 0;
  let explicit = true;
  for (let index = 0; index < pieces.length; index += 1) {
    const piece = pieces[index];
    const end = at + piece.length;
    const last = index === pieces.length - 1;
    if (last) {
      out += event(backendJson({ p: '', o: 'patch', v: [
        { p: path, o: 'append', v: piece },
        { p: '/message/status', o: 'replace', v: 'finished_successfully' },
        { p: '/message/end_turn', o: 'replace', v: true },
        { p: '/message/metadata', o: 'append', v: { finish_details: { type: 'stop', stop_tokens: [200002] }, is_complete: true } },
      ] }), 'delta');
    } else if (pairedAt.includes(end)) {
      out += event(backendJson({ p: '', o: 'patch', v: [{ p: path, o: 'append', v: piece }, { p: path, o: 'append', v: pieces[index + 1] }] }), 'delta');
      index += 1;
      at = end + pieces[index].length;
      explicit = true;
      continue;
    } else if (explicit) {
      out += event(backendJson({ p: path, o: 'append', v: piece }), 'delta');
      explicit = false;
    } else {
      out += event(backendJson({ v: piece }), 'delta');
    }
    at = end;
  }
  if (title) out += event(backendJson({ type: 'title_generation', title, conversation_id: conversationId }));
  out += event(backendJson({ type: 'message_stream_complete', conversation_id: conversationId }));
  return `${out}data: [DONE]\n\n`;
}

// The older form: every event carries the whole message so far.
export function olderStream(answer, { cuts = [], conversationId = 'c-1', messageId = 'a-1' } = {}) {
  const pieces = tokens(answer, cuts);
  let out = '';
  let text = '';
  pieces.forEach((piece, index) => {
    text += piece;
    const status = index === pieces.length - 1 ? 'finished_successfully' : 'in_progress';
    out += event(backendJson({ message: assistantMessage(messageId, [text], status), conversation_id: conversationId, error: null }));
  });
  return `${out}data: [DONE]\n\n`;
}

// The chat page's reading of a stream: the texts it shows, one after each event.
export function createPageReader() {
  let buffer = '';
  let delta = false;
  let message = null;
  let lastPath = '';
  let lastOp = 'append';
  const shown = [];
  let title = null;
  const at = (path) => {
    const keys = path.split('/').slice(1);
    let node = message;
    for (const key of keys.slice(0, -1)) node = node[key];
    return [node, keys.at(-1)];
  };
  const apply = (op) => {
    const path = op.p ?? lastPath;
    const name = op.o ?? lastOp;
    lastPath = path;
    lastOp = name;
    if (name === 'patch') {
      for (const sub of op.v) apply(sub);
      lastPath = path;
      lastOp = name;
      return;
    }
    if (path === '') {
      message = structuredClone(op.v.message);
      return;
    }
    const [parent, key] = at(path.replace(/^\/message/, ''));
    if (name === 'append') {
      if (typeof parent[key] === 'string') parent[key] += op.v;
      else parent[key] = { ...(parent[key] ?? {}), ...op.v };
    } else if (name === 'replace') parent[key] = op.v;
  };
  return {
    shown,
    get text() {
      return message?.content?.parts?.[0] ?? null;
    },
    get title() {
      return title;
    },
    push(chunk) {
      buffer += chunk;
      let end = buffer.indexOf('\n\n');
      while (end >= 0) {
        const raw = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        end = buffer.indexOf('\n\n');
        const name = raw.split('\n').find((line) => line.startsWith('event: '))?.slice(7);
        const data = raw.split('\n').filter((line) => line.startsWith('data: ')).map((line) => line.slice(6)).join('\n');
        if (name === 'delta_encoding') {
          delta = true;
          continue;
        }
        if (!data || data === '[DONE]') continue;
        const value = JSON.parse(data);
        if (name === 'delta' || (delta && 'v' in value && !value.type)) apply(value);
        else if (value.message) message = value.message;
        else if (value.type === 'title_generation') title = value.title;
        if (message) shown.push(message.content.parts[0]);
      }
    },
  };
}

// The text a page shows once the whole stream is read.
export function readAll(text) {
  const reader = createPageReader();
  reader.push(text);
  return reader;
}
