// The page of pvrsim's web view: the box's screen, refreshed when the event
// stream announces a new picture; the remote control, whose keys send press,
// hold and release events in the order they happen; the launcher events;
// the box's identity and its console tail.
'use strict';

// The remote's layout: key names as the server lists them (/api/keys), the
// label shown, a colour class and whether the key repeats while held.
const LAYOUT = [
  [['Power', 'Power'], ['Mute', 'Mute'], ['Sleep', 'Sleep'], ['TvSat', 'TV/Sat']],
  'gap',
  [['1', '1'], ['2', '2'], ['3', '3'], ['Recall', 'Recall']],
  [['4', '4'], ['5', '5'], ['6', '6'], ['Info', 'Info']],
  [['7', '7'], ['8', '8'], ['9', '9'], ['Guide', 'Guide']],
  [['TvRadio', 'TV/Radio'], ['0', '0'], ['Fav', 'Fav'], ['Audio', 'Audio']],
  'gap',
  [['Menu', 'Menu'], ['Up', '\u25b2', '', true], ['Exit', 'Exit'], ['ChUp', 'Ch +', '', true]],
  [['Left', '\u25c0', '', true], ['Ok', 'OK', 'ok'], ['Right', '\u25b6', '', true],
   ['ChDown', 'Ch \u2212', '', true]],
  [['VolDown', 'Vol \u2212', '', true], ['Down', '\u25bc', '', true], ['VolUp', 'Vol +', '', true],
   ['Teletext', 'Text']],
  'gap',
  [['F1', 'Red', 'red'], ['F2', 'Green', 'green'], ['F3', 'Yellow', 'yellow'],
   ['F4', 'Blue', 'blue']],
  [['NewF1', 'Red (new)', 'red'], ['Option', 'White', 'white'], ['Ab', 'A/B'], ['Subt', 'Subt']],
  'gap',
  [['Rewind', '\u25c0\u25c0 Rew', '', true], ['Play', '\u25b6 Play'], ['Pause', 'II Pause'],
   ['Forward', 'Fwd \u25b6\u25b6', '', true]],
  [['Record', '\u25cf Rec', 'red'], ['Stop', '\u25a0 Stop'], ['Slow', 'Slow'],
   ['VFormat', 'Format']],
  [['Prev', '|\u25c0 Prev'], ['PlayList', 'PlayList'], ['Sat', 'Sat'], ['Next', 'Next \u25b6|']],
];

// Keys of the computer's keyboard that press a remote key (KeyboardEvent.key).
const SHORTCUTS = {
  ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
  Enter: 'Ok', Escape: 'Exit', F1: 'F1', F2: 'F2', F3: 'F3', F4: 'F4',
  F6: 'Rewind', F7: 'Play', F8: 'Pause', F9: 'Stop', F10: 'Forward',
  MediaPlayPause: 'Pause', MediaStop: 'Stop', MediaTrackNext: 'Next',
  MediaTrackPrevious: 'Prev', PageUp: 'ChUp', PageDown: 'ChDown', Home: 'Menu',
  Insert: 'Record',
  0: '0', 1: '1', 2: '2', 3: '3', 4: '4', 5: '5', 6: '6', 7: '7', 8: '8', 9: '9',
};

const LAUNCHER = [
  [1, 'Exit plug-in (1)'], [2, 'Show menu (2)'], [3, '3'], [4, '4'], [5, '5'],
  [6, 'Remote screen (6)'], [0, '0'],
];

const HOLD_DELAY_MS = 500;
const HOLD_EVERY_MS = 200;
const CONSOLE_LINES = 1000;

const $ = (id) => document.getElementById(id);
let codes = {};          // key name -> code
let repeats = {};        // key name -> true
let order = Promise.resolve();

// Requests go out one after another, so a release never overtakes its press.
function post(path, params) {
  const query = new URLSearchParams(params).toString();
  order = order.then(() => fetch(path + '?' + query, {method: 'POST', headers: {'X-Pvrsim': '1'}})
    .then((r) => { if (!r.ok) { showLink('request refused: ' + r.status, false); } })
    .catch(() => showLink('box not reachable', false)));
  return order;
}

function key(name, state) {
  if (codes[name] !== undefined) {
    post('/api/key', {code: codes[name], state: state});
  }
}

function showLink(text, up) {
  const link = $('link');
  link.textContent = text;
  link.classList.toggle('up', up);
}

// ---- The remote, drawn once the key codes are known.
function drawRemote() {
  const remote = $('remote');
  for (const row of LAYOUT) {
    if (row === 'gap') {
      const gap = document.createElement('div');
      gap.className = 'gap';
      remote.appendChild(gap);
      continue;
    }
    for (const [name, label, colour, repeat] of row) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.dataset.key = name;
      b.title = 'RKEY_' + name;
      if (colour) { b.classList.add(colour); }
      if (codes[name] === undefined) { b.disabled = true; }
      if (repeat) { repeats[name] = true; }
      holdable(b, name);
      remote.appendChild(b);
    }
  }
}

// Press on pointer down, hold events while a repeating key stays down,
// release when the pointer lets go or leaves the key.
function holdable(button, name) {
  let timer = null;
  let down = false;
  const release = () => {
    if (!down) { return; }
    down = false;
    clearTimeout(timer);
    clearInterval(timer);
    button.classList.remove('down');
    key(name, 'release');
  };
  button.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || down) { return; }
    down = true;
    button.classList.add('down');
    key(name, 'press');
    if (repeats[name]) {
      timer = setTimeout(() => {
        timer = setInterval(() => key(name, 'hold'), HOLD_EVERY_MS);
      }, HOLD_DELAY_MS);
    }
  });
  for (const ev of ['pointerup', 'pointerleave', 'pointercancel']) {
    button.addEventListener(ev, release);
  }
  // A key pressed with the computer's Enter or Space on a focused button.
  button.addEventListener('keydown', (e) => { if (e.key === ' ') { e.preventDefault(); } });
}

// ---- The computer's keyboard.
const keysDown = {};
function typingInto(target) {
  return target && (target.tagName === 'SELECT' || target.tagName === 'INPUT' ||
                    target.tagName === 'TEXTAREA');
}
document.addEventListener('keydown', (e) => {
  if (typingInto(e.target) || e.ctrlKey || e.altKey || e.metaKey) { return; }
  const name = SHORTCUTS[e.key];
  if (name) {
    e.preventDefault();
    if (!e.repeat) {
      keysDown[e.key] = name;
      key(name, 'press');
    } else if (repeats[name]) {
      key(name, 'hold');
    }
    return;
  }
  if (e.key === 'Backspace') {
    e.preventDefault();
    post('/api/char', {code: 8});
  } else if (e.key.length > 0 && [...e.key].length === 1) {
    e.preventDefault();
    post('/api/char', {code: e.key.codePointAt(0)});
  }
});
document.addEventListener('keyup', (e) => {
  const name = keysDown[e.key];
  if (name) {
    delete keysDown[e.key];
    e.preventDefault();
    key(name, 'release');
  }
});

// ---- Launcher events.
function drawLauncher() {
  for (const [sub, label] of LAUNCHER) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.dataset.sub = sub;
    b.title = 'launcher event 0xB00, sub-code ' + sub;
    b.addEventListener('click', () => post('/api/launcher', {sub: sub}));
    $('launcher').appendChild(b);
  }
}

// ---- The screen: one picture in flight at a time, the newest one next.
let loading = false;
let wanted = 0;
let shown = 0;
function wantScreen(generation) {
  wanted = Math.max(wanted, generation);
  if (loading || wanted === shown) { return; }
  loading = true;
  const g = wanted;
  fetch('/screen.png?g=' + g, {cache: 'no-store'})
    .then((r) => (r.ok ? r.blob() : Promise.reject(new Error(r.status))))
    .then((blob) => new Promise((resolve) => {
      const img = $('screen');
      const old = img.src;
      img.onload = () => { if (old.startsWith('blob:')) { URL.revokeObjectURL(old); } resolve(); };
      img.onerror = () => resolve();
      img.src = URL.createObjectURL(blob);
    }))
    .then(() => { shown = g; $('screen').dataset.generation = g; })
    .catch(() => showLink('no picture', false))
    .finally(() => { loading = false; if (wanted > shown) { wantScreen(wanted); } });
}

// ---- Identity and console. The filter offers the writers seen in the
// tail: a plug-in's lines begin with the name it logs under, which need not
// be the name in its header.
const sources = new Set();
function showBox(box) {
  $('name').textContent = box.name;
  document.title = box.name + ' - pvrsim';
  $('address').textContent = box.address || 'none';
  $('mac').textContent = box.mac;
  $('system').textContent = box.systemId;
  $('plugins').textContent = box.plugins.length
    ? box.plugins.map((p) => p.name + ' (' + p.id + (p.builtIn ? ', built in' : '') + ')').join(', ')
    : 'none';
}

function addSource(name) {
  if (sources.has(name)) { return; }
  sources.add(name);
  const o = document.createElement('option');
  o.value = name;
  o.textContent = name === 'pvrsim' ? 'pvrsim only' : name + ' only';
  $('filter').appendChild(o);
}

// Who wrote a line: "pvrsim", the plug-in of "[console] [DATE TIME ]NAME: ...",
// or "".
function sourceOf(text) {
  if (text.startsWith('[pvrsim] ')) { return 'pvrsim'; }
  const m = /^\[console\] (?:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )?([^\s:]+): /.exec(text);
  return m ? m[1] : '';
}

function applyFilter(line) {
  const f = $('filter').value;
  line.classList.toggle('hidden', f !== '' && line.dataset.source !== f);
}

let lastSeq = 0;
function addLine(entry) {
  if (entry.seq <= lastSeq) { return; }
  lastSeq = entry.seq;
  const out = $('console');
  const atEnd = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
  const line = document.createElement('div');
  line.textContent = entry.text;
  line.dataset.source = sourceOf(entry.text);
  if (line.dataset.source) { addSource(line.dataset.source); }
  if (line.dataset.source === 'pvrsim') { line.className = 'pvrsim'; }
  applyFilter(line);
  out.appendChild(line);
  while (out.childElementCount > CONSOLE_LINES) { out.firstElementChild.remove(); }
  if (atEnd) { out.scrollTop = out.scrollHeight; }
}

$('filter').addEventListener('change', () => {
  for (const line of $('console').children) { applyFilter(line); }
});

// ---- The event stream.
function listen() {
  const events = new EventSource('/events');
  events.onopen = () => showLink('live', true);
  events.onerror = () => showLink('reconnecting', false);
  events.addEventListener('box', (e) => showBox(JSON.parse(e.data)));
  events.addEventListener('console', (e) => addLine(JSON.parse(e.data)));
  events.addEventListener('screen', (e) => wantScreen(Number(e.data)));
}

fetch('/api/keys')
  .then((r) => r.json())
  .then((table) => { codes = table; })
  .catch(() => showLink('no key table', false))
  .finally(() => { drawRemote(); drawLauncher(); listen(); });
