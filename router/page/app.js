// The control page of velmo-router: the state from /api/state and the live channel, changes
// through /api/change. Plain DOM, nothing loaded from elsewhere.
'use strict';

const token = document.querySelector('meta[name="velmo-token"]').content;
const floorDB = -60;        // the fader's lowest level above silence
const silenceStep = -61;    // the fader's bottom: gain 0, shown as -inf

let state = null;
let dragging = false;       // a fader is held: the page is not redrawn under it
let redrawWanted = false;
const choices = {};         // what each add-select shows, kept across redraws

// ---- levels -------------------------------------------------------------------------------

function gainToFader(gain) {
  if (!(gain > 0)) return silenceStep;
  return Math.max(floorDB, Math.min(0, 20 * Math.log10(gain)));
}

function faderToGain(value) {
  const db = Number(value);
  return db <= silenceStep ? 0 : Math.pow(10, db / 20);
}

function dbText(db) {
  if (db === null || db === undefined || !isFinite(db)) return '-inf dB';
  return db.toFixed(1) + ' dB';
}

function gainText(gain) {
  if (!(gain > 0)) return '-inf dB';
  const db = 20 * Math.log10(gain);
  // Gains above 1 are played at full level.
  return gain > 1 ? '0.0 dB (' + db.toFixed(1) + ' stored)' : dbText(db);
}

// ---- the server ---------------------------------------------------------------------------

async function api(method, path, body) {
  const response = await fetch(path, {
    method,
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: 'no-store',
  });
  let answer = null;
  try { answer = await response.json(); } catch (ignored) { answer = null; }
  if (!response.ok) throw new Error(answer && answer.error ? answer.error : 'HTTP ' + response.status);
  return answer;
}

// Changes go to the server one at a time, in the order made, so that the last one made is the
// one saved; a gain still waiting is replaced by a newer one for the same member.
const changes = [];
let sending = false;

function change(request) {
  if (request.op === 'setGain') {
    const waiting = changes.find((queued) => queued.op === 'setGain' && queued.device === request.device &&
      queued.member === request.member);
    if (waiting) { waiting.gain = request.gain; return; }
  }
  changes.push(request);
  if (!sending) sendChanges();
}

async function sendChanges() {
  sending = true;
  while (changes.length > 0) {
    const request = changes.shift();
    try {
      setState(await api('POST', '/api/change', request));
      showError(null);
    } catch (failure) {
      showError(failure.message);
      redraw(true);  // the controls show the saved values again
    }
  }
  sending = false;
}

function showError(message) {
  const banner = document.getElementById('error');
  banner.hidden = !message;
  banner.textContent = message || '';
}

function connect() {
  const indicator = document.getElementById('connection');
  const live = new WebSocket('ws://' + location.host + '/api/live?token=' + encodeURIComponent(token));
  live.onopen = () => { indicator.textContent = 'live'; indicator.classList.add('live'); };
  live.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.state) setState(message.state);
    if (message.meters) showMeters(message.meters);
  };
  live.onclose = () => {
    indicator.textContent = 'reconnecting…';
    indicator.classList.remove('live');
    setTimeout(connect, 1000);
  };
}

// ---- drawing ------------------------------------------------------------------------------

function element(tag, properties, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(properties || {})) {
    if (key === 'class') node.className = value;
    else if (key === 'data') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node[key] = value;
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

function statusClass(text) {
  if (!text) return 'status';
  const word = text.toLowerCase();
  if (word === 'running' || word === 'active') return 'status ' + word;
  if (word.startsWith('failed') || word.startsWith('routing stopped')) return 'status failed';
  if (word.startsWith('waiting') || word === 'starting') return 'status waiting';
  if (word === 'off' || word === 'not running' || word === 'nothing to route') return 'status';
  return 'status unavailable';
}

function setState(next) {
  state = next;
  if (dragging) { redrawWanted = true; return; }
  redraw();
}

// What a full redraw is needed for: everything but the gains, mutes and enabled switches, which
// are updated in place so that a fader in use is never replaced under the pointer or the keys.
let drawnShape = null;

function shapeOf(current) {
  return JSON.stringify({
    file: current.file,
    fileError: current.fileError,
    devices: current.configuration.devices.map((device) => ({
      id: device.id, name: device.name, uid: device.uid, channels: device.channels,
      bufferFrameSize: device.bufferFrameSize,
      sources: device.sources.map((source) => [source.id, source.kind]),
      monitors: device.monitors.map((monitor) => [monitor.id, monitor.deviceUID, monitor.deviceName]),
    })),
    runtime: current.devices,
    hardware: current.hardware,
  });
}

function redraw(force) {
  if (!state) return;
  redrawWanted = false;
  const shape = shapeOf(state);
  if (!force && shape === drawnShape) {
    updateInPlace();
    return;
  }
  drawnShape = shape;
  // What the user is typing into a device's fields survives the redraw, and so does the focus.
  const keyOf = (node) => {
    const card = node.closest('article[data-id]');
    return (card ? 'article[data-id="' + card.dataset.id + '"] ' : '') + '[data-role="' + node.dataset.role + '"]' +
      (node.dataset.member ? '[data-member="' + node.dataset.member + '"]' : '');
  };
  const typed = [...document.querySelectorAll('#devices input[data-edited]')].map((node) => [keyOf(node), node.value]);
  const focused = document.activeElement;
  const focusKey = focused && focused.dataset && focused.dataset.role && focused.closest('#devices')
    ? keyOf(focused) : null;
  document.getElementById('file').textContent = state.file;
  const fileError = document.getElementById('file-error');
  fileError.hidden = !state.fileError;
  fileError.textContent = state.fileError
    ? 'The file\u2019s last edit was refused: ' + state.fileError + ' The previous configuration keeps running.'
    : '';
  const runtimes = new Map(state.devices.map((device) => [device.id, device]));
  const devices = document.getElementById('devices');
  devices.replaceChildren(...state.configuration.devices.map((device) => drawDevice(device, runtimes.get(device.id))));
  drawMachine();
  for (const [key, value] of typed) {
    const again = document.querySelector(key);
    if (!again) continue;
    again.value = value;
    again.dataset.edited = '1';
  }
  if (focusKey) {
    const again = document.querySelector(focusKey);
    if (again) again.focus();
  }
}

function updateInPlace() {
  for (const device of state.configuration.devices) {
    const card = document.querySelector('article[data-id="' + device.id + '"]');
    if (!card) continue;
    card.querySelector('[data-role="device-enabled"]').checked = device.enabled;
    for (const member of [...device.sources, ...device.monitors]) {
      const row = card.querySelector('tr[data-member="' + member.id + '"]');
      if (!row) continue;
      const fader = row.querySelector('[data-role="gain"]');
      if (fader !== document.activeElement && !dragging) {
        fader.value = String(Math.round(gainToFader(member.gain)));
        row.querySelector('.gain-db').textContent = gainText(member.gain);
      }
      row.querySelector('[data-role="muted"]').checked = member.muted;
      row.querySelector('[data-role="enabled"]').checked = member.enabled;
    }
  }
}

function drawDevice(device, runtime) {
  runtime = runtime || { status: '', sources: [], monitors: [], warnings: [] };
  const facts = [];
  if (runtime.dropouts !== undefined) facts.push('dropouts: ' + runtime.dropouts);
  if (runtime.period !== undefined && runtime.period !== null) facts.push('period: ' + runtime.period + ' frames');
  if (device.bufferFrameSize !== undefined && device.bufferFrameSize !== null) {
    facts.push('IO buffer: ' + device.bufferFrameSize + ' frames');
  }
  facts.push(device.channels + ' channel' + (device.channels === 1 ? '' : 's'));
  facts.push(device.uid);

  const card = element('article', { class: 'card device', data: { id: device.id } },
    element('div', { class: 'device-head' },
      element('h2', {}, device.name),
      element('span', { class: statusClass(runtime.status), data: { role: 'device-status' } }, runtime.status || '…'),
      element('span', { class: 'facts', data: { role: 'device-facts' } }, facts.join(' · ')),
      element('span', { class: 'spacer' }),
      element('label', {}, element('input', {
        type: 'checkbox', checked: device.enabled, data: { role: 'device-enabled' },
        onchange: (event) => change({ op: 'setEnabled', device: device.id, enabled: event.target.checked }),
      }), ' enabled'),
      element('button', {
        type: 'button', class: 'danger', textContent: 'Remove',
        onclick: () => { if (confirm('Remove ' + device.name + '?')) change({ op: 'removeDevice', device: device.id }); },
      })));
  for (const warning of runtime.warnings || []) card.append(element('div', { class: 'facts' }, 'warning: ' + warning));
  card.append(drawMeters(device));

  const sourceStatus = new Map((runtime.sources || []).map((member) => [member.id, member]));
  const monitorStatus = new Map((runtime.monitors || []).map((member) => [member.id, member]));
  card.append(element('h3', {}, 'Sources'));
  card.append(drawMembers(device, device.sources, sourceStatus, true));
  card.append(drawAddSource(device));
  card.append(element('h3', {}, 'Monitors'));
  card.append(drawMembers(device, device.monitors, monitorStatus, false));
  card.append(drawAddMonitor(device));
  card.append(drawSettings(device));
  return card;
}

function drawMeters(device) {
  const meters = element('div', { class: 'meters' });
  for (let channel = 0; channel < device.channels; channel++) {
    meters.append(element('div', { class: 'meter' },
      element('span', { class: 'channel' }, String(channel + 1)),
      element('div', { class: 'bar' }, element('div', { class: 'fill', id: 'meter-' + device.id + '-' + channel })),
      element('span', { class: 'db', id: 'meter-db-' + device.id + '-' + channel }, '-inf dB')));
  }
  return meters;
}

function kindText(kind) {
  if (kind.application) return 'application ' + kind.application.bundleID;
  if (kind.inputDevice) return 'input device ' + kind.inputDevice.uid;
  return 'system audio';
}

function memberName(member, isSource) {
  if (!isSource) return member.deviceName || member.deviceUID;
  if (member.kind.application) return member.kind.application.name;
  if (member.kind.inputDevice) return member.kind.inputDevice.name;
  return 'System Audio';
}

function latencyText(runtimeMember) {
  if (!runtimeMember || !Array.isArray(runtimeMember.latency) || runtimeMember.latency.length === 0) return '';
  return runtimeMember.latency
    .map((route) => route.name + ': ' + Number(route.milliseconds).toFixed(1) + ' ms (' + route.frames + ' frames)')
    .join(', ');
}

function drawMembers(device, members, statuses, isSource) {
  if (members.length === 0) return element('p', { class: 'facts' }, isSource ? 'No sources.' : 'No monitors.');
  const head = element('tr', {},
    element('th', {}, 'Name'), element('th', {}, 'Status'), element('th', {}, 'Gain'),
    element('th', {}, 'Muted'), element('th', {}, 'Enabled'), isSource ? null : element('th', {}, 'Latency'),
    element('th', {}));
  const rows = members.map((member) => {
    const runtimeMember = statuses.get(member.id);
    const status = runtimeMember ? runtimeMember.status : '';
    const label = element('span', { class: 'gain-db' }, gainText(member.gain));
    let lastSent = 0;
    const send = (value) => change({ op: 'setGain', device: device.id, member: member.id, gain: faderToGain(value) });
    const fader = element('input', {
      type: 'range', min: String(silenceStep), max: '0', step: '1', value: String(Math.round(gainToFader(member.gain))),
      title: 'gain in dB', data: { role: 'gain', member: member.id },
      onpointerdown: () => { dragging = true; },
      oninput: (event) => {
        const value = Number(event.target.value);
        label.textContent = value <= silenceStep ? '-inf dB' : dbText(value);
        const now = Date.now();
        if (now - lastSent > 150) { lastSent = now; send(value); }
      },
      onchange: (event) => {
        dragging = false;
        send(event.target.value);
        if (redrawWanted) redraw();
      },
    });
    return element('tr', { data: { member: member.id } },
      element('td', {}, memberName(member, isSource), element('div', { class: 'kind' }, isSource ? kindText(member.kind) : member.deviceUID)),
      element('td', {}, element('span', { class: statusClass(status), data: { role: 'member-status' } }, status || '…')),
      element('td', { class: 'fader' }, fader, ' ', label),
      element('td', {}, element('input', {
        type: 'checkbox', checked: member.muted, title: 'muted', data: { role: 'muted' },
        onchange: (event) => change({ op: 'setMuted', device: device.id, member: member.id, muted: event.target.checked }),
      })),
      element('td', {}, element('input', {
        type: 'checkbox', checked: member.enabled, title: 'enabled', data: { role: 'enabled' },
        onchange: (event) => change({ op: 'setEnabled', device: device.id, member: member.id, enabled: event.target.checked }),
      })),
      isSource ? null : element('td', { class: 'latency' }, latencyText(runtimeMember)),
      element('td', {}, element('button', {
        type: 'button', class: 'danger', textContent: 'Remove',
        onclick: () => change(isSource
          ? { op: 'removeSource', device: device.id, source: member.id }
          : { op: 'removeMonitor', device: device.id, monitor: member.id }),
      })));
  });
  return element('table', {}, element('thead', {}, head), element('tbody', {}, ...rows));
}

function remembered(select, key) {
  if (choices[key] !== undefined && [...select.options].some((option) => option.value === choices[key])) {
    select.value = choices[key];
  }
  select.addEventListener('change', () => { choices[key] = select.value; });
  return select;
}

function drawAddSource(device) {
  const options = [];
  for (const application of state.hardware.applications) {
    options.push(element('option', {
      value: JSON.stringify({ application: { bundleID: application.bundleID, name: application.name } }),
    }, application.name + (application.playing ? ' (playing)' : '') + ' \u2014 application'));
  }
  options.push(element('option', { value: JSON.stringify({ systemAudio: {} }) }, 'System Audio'));
  for (const input of state.hardware.devices.filter((hardware) => hardware.inputChannels > 0 && hardware.uid !== device.uid)) {
    options.push(element('option', { value: JSON.stringify({ inputDevice: { uid: input.uid, name: input.name } }) },
      input.name + ' \u2014 input, ' + input.inputChannels + ' ch'));
  }
  const select = remembered(element('select', { data: { role: 'add-source-kind' } }, ...options), 'source-' + device.id);
  const muteOriginal = element('input', { type: 'checkbox' });
  return element('div', { class: 'row' }, select,
    element('label', { title: 'silence a captured application on its own output' }, muteOriginal, ' mute its own output'),
    element('button', {
      type: 'button', textContent: 'Add source', data: { role: 'add-source' },
      onclick: () => change({ op: 'addSource', device: device.id, kind: JSON.parse(select.value), muteOriginal: muteOriginal.checked }),
    }));
}

function drawAddMonitor(device) {
  const outputs = state.hardware.devices.filter((hardware) => hardware.outputChannels > 0 && hardware.uid !== device.uid);
  const select = remembered(element('select', { data: { role: 'add-monitor-device' } }, ...outputs.map((output) =>
    element('option', { value: output.uid }, output.name + ' \u2014 ' + output.outputChannels + ' ch'))), 'monitor-' + device.id);
  return element('div', { class: 'row' }, select, element('button', {
    type: 'button', textContent: 'Add monitor', data: { role: 'add-monitor' }, disabled: outputs.length === 0,
    onclick: () => change({ op: 'addMonitor', device: device.id, deviceUID: select.value }),
  }));
}

// A field's number, null when it is empty, and its text when it is no whole number (the server
// refuses that with its reason).
function framesOrText(value) {
  const text = value.trim();
  if (text === '') return null;
  return Number.isInteger(Number(text)) ? Number(text) : text;
}

function drawSettings(device) {
  const edited = (event) => { event.target.dataset.edited = '1'; };
  const name = element('input', { type: 'text', value: device.name, data: { role: 'device-name' }, oninput: edited });
  const channels = element('input', {
    type: 'number', value: String(device.channels), data: { role: 'device-channels' }, oninput: edited,
  });
  // The IO period in frames; empty for the platform's default.
  const hasPeriod = device.bufferFrameSize !== undefined && device.bufferFrameSize !== null;
  const period = element('input', {
    type: 'number', value: hasPeriod ? String(device.bufferFrameSize) : '', placeholder: 'default',
    data: { role: 'device-period' }, oninput: edited,
  });
  return element('form', {
    class: 'row', noValidate: true,
    onsubmit: (event) => {
      event.preventDefault();
      for (const field of [name, channels, period]) delete field.dataset.edited;  // the state shows them now
      change({
        op: 'updateDevice', device: device.id, name: name.value, channels: Number(channels.value),
        bufferFrameSize: framesOrText(period.value),
      });
    },
  }, element('label', {}, 'Name ', name), element('label', {}, 'Channels ', channels),
  element('label', {}, 'IO period (frames) ', period),
  element('button', { type: 'submit', textContent: 'Apply', data: { role: 'device-apply' } }));
}

function drawMachine() {
  const devices = document.getElementById('hardware-devices');
  devices.replaceChildren(...state.hardware.devices.map((device) => element('li', {}, device.name,
    element('span', { class: 'facts' }, [
      device.inputChannels ? device.inputChannels + ' in' : null,
      device.outputChannels ? device.outputChannels + ' out' : null,
      device.virtual ? 'virtual' : null,
      device.uid,
    ].filter(Boolean).join(' · ')))));
  const applications = document.getElementById('applications');
  applications.replaceChildren(...state.hardware.applications.map((application) => element('li', {}, application.name,
    element('span', { class: 'facts' }, application.bundleID + (application.playing ? ' · playing' : '')))));
}

function showMeters(meters) {
  for (const device of meters) {
    device.peaks.forEach((db, channel) => {
      const fill = document.getElementById('meter-' + device.id + '-' + channel);
      const text = document.getElementById('meter-db-' + device.id + '-' + channel);
      if (!fill || !text) return;
      const fraction = db === null ? 0 : Math.max(0, Math.min(1, (db - floorDB) / -floorDB));
      fill.style.width = (fraction * 100).toFixed(1) + '%';
      fill.dataset.db = db === null ? '-inf' : db.toFixed(1);
      text.textContent = dbText(db);
    });
  }
}

// ---- start --------------------------------------------------------------------------------

document.getElementById('retry').addEventListener('click', async () => {
  try { setState(await api('POST', '/api/retry')); showError(null); } catch (failure) { showError(failure.message); }
});
document.getElementById('add-device').addEventListener('submit', (event) => {
  event.preventDefault();
  change({
    op: 'addDevice',
    name: document.getElementById('new-device-name').value,
    channels: Number(document.getElementById('new-device-channels').value),
  });
});
document.addEventListener('pointerup', () => {
  if (dragging) { dragging = false; if (redrawWanted) redraw(); }
});

api('GET', '/api/state').then(setState, (failure) => showError(failure.message));
connect();
