// SPDX-License-Identifier: MIT
// The status page of vt480 serve: fetches /readings.json, /history.json and the new exchanges of
// /exchanges.json every 2 s and shows, line by line, the port's state, the line's findings, each
// meter's readings, problem and a chart of its recent active power and voltage, and a Line panel
// of the last exchanges. Every text from the data goes in as textContent, never as markup.
'use strict';

(function () {
  const refreshMs = 2000;
  const powerColour = '#c2410c';
  const voltageColour = '#1d4ed8';
  // Per line in the order served: its elements and its meters' cards (by meter id). The
  // first line's elements keep the ids of a page of one line; the others' are prefixed.
  let lines = [];
  let linesKey = '';
  let refreshes = 0;
  // The rows a Line panel keeps: the ring's size on serve's side.
  const panelRows = 200;
  const outcomeWords = {
    answered: 'answered', no_answer: 'no answer', cut_short: 'cut short', crc_error: 'CRC error',
    other_unit: 'other unit', wrong_shape: 'wrong shape', exception: 'exception', echo: 'echo',
    garbage: 'garbage', late: 'late',
  };

  function el(tag, attributes, text) {
    const e = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {}))
      e.setAttribute(name, value);
    if (text !== undefined)
      e.textContent = text;
    return e;
  }

  function setText(e, text) {
    if (e.textContent !== text)
      e.textContent = text;
  }

  // A count of the page's own policy violations, for whoever checks the page.
  document.addEventListener('securitypolicyviolation', function () {
    const n = Number(document.body.dataset.cspViolations || 0) + 1;
    document.body.dataset.cspViolations = String(n);
  });

  function two(n) {
    return String(n).padStart(2, '0');
  }

  function clockText(date) {
    return two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds());
  }

  function ageText(seconds) {
    if (seconds < 60)
      return Math.max(0, Math.round(seconds)) + ' s ago';
    if (seconds < 3600)
      return Math.floor(seconds / 60) + ' min ago';
    return Math.floor(seconds / 3600) + ' h ago';
  }

  function lineGroup(index, line) {
    const p = index === 0 ? '' : 'l' + index + '-';
    const section = el('section', { class: 'site-line', id: p + 'line' });
    const head = el('div', { class: 'line-head' });
    const name = el('h2', {}, line.name);
    const where = el('p', { class: 'line' });
    const port = el('span', { id: p + 'port', class: 'port' }, line.port);
    const portState = el('span', { id: p + 'port-state', class: 'state' });
    where.append('Port ', port, ' ', portState);
    const gateway = el('span', { id: p + 'gateway', class: 'users' });
    gateway.hidden = true;
    head.append(name, where, gateway);
    const findings = el('ul', { class: 'findings', id: p + 'findings' });
    findings.hidden = true;
    const meters = el('div', { class: 'line-meters' });
    const panel = linePanel(p);
    section.append(head, findings, meters, panel.details);
    document.getElementById('meters').append(section);
    return { p, port: line.port, portState, gateway, findings, meters, panel, cards: new Map(),
             seq: 0 };
  }

  // The line's last exchanges, newest first, in a panel that starts folded.
  function linePanel(p) {
    const details = el('details', { class: 'line-panel', id: p + 'panel' });
    const summary = el('summary', {}, 'Line panel: no exchanges yet');
    const counts = el('p', { class: 'outcome-counts', id: p + 'outcome-counts' });
    const table = el('table', { class: 'exchanges' });
    const head = el('tr');
    for (const h of ['time', 'id', 'fn', 'address', 'count', 'outcome', 'round trip',
                     'turnaround', 'sent', 'received'])
      head.append(el('th', { scope: 'col' }, h));
    const thead = el('thead');
    thead.append(head);
    const rows = el('tbody', { id: p + 'exchanges' });
    table.append(thead, rows);
    details.append(summary, counts, table);
    return { details, summary, counts, rows, shown: 0, failed: 0 };
  }

  // The groups anew when the lines served are others (after a reload).
  function showLines(data) {
    const key = JSON.stringify(data.lines.map((l) => [l.name, l.port]));
    if (key === linesKey)
      return;
    linesKey = key;
    for (const g of lines) {
      for (const c of g.cards.values()) {
        if (c.chart)
          c.chart.destroy();
      }
    }
    document.getElementById('meters').replaceChildren();
    lines = data.lines.map((line, i) => lineGroup(i, line));
  }

  function card(group, meter, quantities) {
    let c = group.cards.get(meter.id);
    if (c)
      return c;
    const prefix = group.p + 'm' + meter.id + '-';
    const section = el('section', { class: 'meter', id: prefix + 'card', 'data-id': meter.id });
    const head = el('div', { class: 'meter-head' });
    const title = el('h2', {}, 'Meter ' + meter.id);
    const serial = el('span', { class: 'serial', id: prefix + 'serial' });
    const state = el('span', { class: 'state', id: prefix + 'state' });
    head.append(title, serial, state);

    const body = el('div', { class: 'meter-body' });
    const table = el('table', { class: 'readings' });
    const rows = el('tbody');
    const values = new Map();
    for (const q of quantities) {
      const row = el('tr', { 'data-key': q.key });
      const value = el('td', { class: 'value', id: prefix + q.key }, '—');
      row.append(el('th', { scope: 'row' }, q.label), value, el('td', { class: 'unit' }, q.unit));
      rows.append(row);
      values.set(q.key, { cell: value, decimals: q.decimals });
    }
    table.append(rows);
    const chartBox = el('div', { class: 'chart' });
    const noChart = el('p', { class: 'no-chart' }, 'No readings yet');
    chartBox.append(noChart);
    body.append(table, chartBox);

    const problemText = el('p', { class: 'meter-problem', id: prefix + 'problem' });
    problemText.hidden = true;
    const foot = el('p', { class: 'counters', id: prefix + 'counters' });
    section.append(head, problemText, body, foot);
    group.meters.append(section);
    c = { section, serial, state, values, chartBox, noChart, problemText, foot, chart: null,
          prefix };
    group.cards.set(meter.id, c);
    return c;
  }

  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  // A line's gateway, and the site's MQTT connection, each only where serve runs that face.
  function showGateway(g, gateway) {
    g.hidden = !gateway;
    if (gateway)
      setText(g, 'Modbus TCP gateway: ' + plural(gateway.clients, 'client', 'clients') + ', ' +
                 plural(gateway.requests, 'request', 'requests'));
  }

  function showMqtt(mqtt) {
    const m = document.getElementById('mqtt');
    m.hidden = !mqtt;
    if (mqtt)
      setText(m, 'MQTT: ' + (mqtt.connected ? 'connected to ' : 'not connected to ') + mqtt.broker);
  }

  function showReadings(data) {
    const now = Date.parse(data.time);
    setText(document.getElementById('updated'), clockText(new Date(now)));
    showMqtt(data.mqtt);
    showLines(data);
    data.lines.forEach((line, i) => showLine(lines[i], line, data.quantities, now));
    showSummary(data.lines);
  }

  // The site at a glance: lines, meters answering and failing, findings.
  function showSummary(all) {
    let meters = 0;
    let answering = 0;
    let findings = 0;
    for (const line of all) {
      meters += line.meters.length;
      answering += line.meters.filter((m) => m.up).length;
      findings += (line.findings || []).length;
    }
    const s = document.getElementById('summary');
    setText(s, plural(all.length, 'line', 'lines') + ' · ' + answering + ' of ' +
               plural(meters, 'meter', 'meters') + ' answering, ' + (meters - answering) +
               ' failing · ' + plural(findings, 'finding', 'findings'));
    s.dataset.failing = String(meters - answering);
    s.dataset.findings = String(findings);
  }

  function timeOf(text) {
    return text ? clockText(new Date(Date.parse(text))) : '';
  }

  // "open", or "port down: Input/output error since 12:03:10".
  function portText(status) {
    if (status.up)
      return 'open';
    let text = 'port down';
    if (status.cause)
      text += ': ' + status.cause;
    if (status.since)
      text += ' since ' + timeOf(status.since);
    return text;
  }

  function showFindings(list, findings) {
    list.hidden = findings.length === 0;
    list.replaceChildren(...findings.map((f) => {
      // The evidence has its own times; the finding's first sign is in its tooltip.
      const item = el('li', { class: 'finding', 'data-rule': f.rule,
                              title: f.since ? 'since ' + timeOf(f.since) : '' });
      item.append(el('strong', {}, f.text), ' ', el('span', { class: 'evidence' }, f.evidence),
                  ' ', el('span', { class: 'advice' }, 'Try: ' + f.advice));
      return item;
    }));
  }

  // What the meter's pill says: on a failed port, the port; else whether it answers.
  function meterStateText(meter, portUp) {
    if (meter.up)
      return 'answering';
    if (!portUp)
      return 'port down';
    return meter.serial === null ? 'no answer yet' : 'silent';
  }

  // The meter's problem and since when: since its port went down, or since it last answered.
  function problemText(meter, status) {
    if (!meter.problem)
      return '';
    if (!status.up && status.since)
      return meter.problem + ' since ' + timeOf(status.since);
    if (meter.last_answered)
      return meter.problem + ' (last answered ' + timeOf(meter.last_answered) + ')';
    return meter.problem + ' (never answered)';
  }

  function showLine(group, line, quantities, now) {
    const status = line.port_status || { up: line.port_up };
    setText(group.portState, portText(status));
    group.portState.className = 'state ' + (status.up ? 'up' : 'down');
    showGateway(group.gateway, line.gateway);
    showFindings(group.findings, line.findings || []);
    for (const meter of line.meters) {
      const c = card(group, meter, quantities);
      c.section.dataset.up = String(meter.up);
      c.section.classList.toggle('down', !meter.up);
      setText(c.serial, meter.serial === null ? 'serial unknown' : 'serial ' + meter.serial);
      setText(c.state, meterStateText(meter, status.up));
      c.state.className = 'state ' + (meter.up ? (meter.problem ? 'warn' : 'up') : 'down');
      const problem = problemText(meter, status);
      c.problemText.hidden = !problem;
      setText(c.problemText, problem);
      for (const [key, shown] of c.values) {
        const v = meter.readings ? meter.readings[key] : null;
        setText(shown.cell, v === null || v === undefined ? '—' : v.toFixed(shown.decimals));
      }
      let last = 'never answered';
      if (meter.last_success !== null) {
        const t = Date.parse(meter.last_success);
        last = 'last good pass ' + clockText(new Date(t)) + ' (' + ageText((now - t) / 1000) + ')';
      }
      let failure = '';
      if (meter.last_failure)
        failure = ' · last failure ' + timeOf(meter.last_failure.time) + ': ' +
                  meter.last_failure.cause;
      setText(c.foot, last + ' · passes ' + meter.passes + ' · failed ' + meter.failed_passes +
                      ' · time-outs ' + meter.timeouts + failure);
    }
  }

  function makeChart(c) {
    const canvas = el('canvas', { id: c.prefix + 'chart', role: 'img',
                                  'aria-label': 'active power and voltage' });
    c.chartBox.replaceChildren(canvas);
    // Each axis in its line's colour; the legend names the units.
    const axis = (colour, position) => ({
      type: 'linear', position,
      ticks: { color: colour, maxTicksLimit: 6 },
      grid: { drawOnChartArea: position === 'left' },
    });
    c.chart = new Chart(canvas, {
      type: 'line',
      data: { datasets: [
        { label: 'active power (W)', data: [], yAxisID: 'power', borderColor: powerColour,
          backgroundColor: powerColour },
        { label: 'voltage (V)', data: [], yAxisID: 'voltage', borderColor: voltageColour,
          backgroundColor: voltageColour },
      ] },
      options: {
        animation: false,
        parsing: false,
        normalized: true,
        maintainAspectRatio: false,
        spanGaps: false,
        elements: { point: { radius: 0 }, line: { borderWidth: 1.5 } },
        interaction: { mode: 'nearest', axis: 'x', intersect: false },
        plugins: { legend: { labels: { boxWidth: 12 } } },
        scales: {
          x: { type: 'linear', max: 0,
               ticks: { callback: (v) => String(Math.abs(v)) },
               title: { display: true, text: 'minutes ago' } },
          power: axis(powerColour, 'left'),
          voltage: axis(voltageColour, 'right'),
        },
      },
    });
  }

  function showHistory(data) {
    if (typeof Chart === 'undefined')
      return; // no charting library: the numbers alone
    const windowMin = data.window_s / 60;
    data.lines.forEach((line, i) => {
      // Only a line shown with the same port: the readings may be of the lines before a reload.
      if (lines[i] && line.port === lines[i].port)
        showLineHistory(lines[i], line, data.now_ms, windowMin);
    });
  }

  function showLineHistory(group, line, nowMs, windowMin) {
    for (const h of line.meters) {
      const c = group.cards.get(h.id);
      if (!c)
        continue;
      if (h.time_ms.length === 0) {
        if (c.chart) {
          c.chart.destroy();
          c.chart = null;
          c.chartBox.replaceChildren(c.noChart);
        }
        continue;
      }
      if (!c.chart)
        makeChart(c);
      const x = h.time_ms.map((t) => (t - nowMs) / 60000);
      // The whole minutes that the history covers, up to the window: a line that fills the
      // chart from the first minutes of serving on.
      c.chart.options.scales.x.min = -Math.min(windowMin, Math.max(1, Math.ceil(-x[0])));
      // NaN, not null, is what breaks the line at a failed pass.
      const points = (ys) => x.map((xi, i) => ({ x: xi, y: ys[i] === null ? NaN : ys[i] }));
      c.chart.data.datasets[0].data = points(h.active_w);
      c.chart.data.datasets[1].data = points(h.voltage_v);
      c.chart.update('none');
      c.chart.canvas.dataset.points = String(h.active_w.filter((v) => v !== null).length);
    }
  }

  function ms(seconds) {
    return seconds === null ? '—' : (seconds * 1000).toFixed(1) + ' ms';
  }

  function exchangeRow(x) {
    const failed = x.outcome !== 'answered';
    const row = el('tr', { class: failed ? 'failed' : 'answered', 'data-seq': x.seq });
    let outcome = outcomeWords[x.outcome] || x.outcome;
    if (x.exception !== null)
      outcome += ' ' + two(x.exception.toString(16).toUpperCase());
    // To the millisecond: a line has several exchanges a second.
    const t = new Date(Date.parse(x.time));
    const when = clockText(t) + '.' + String(t.getMilliseconds()).padStart(3, '0');
    row.append(el('td', {}, when), el('td', {}, String(x.id)),
               el('td', {}, two(x.function)), el('td', {}, String(x.address)),
               el('td', {}, String(x.count)), el('td', { class: 'outcome' }, outcome),
               el('td', {}, ms(x.seconds)), el('td', {}, ms(x.turnaround_s)),
               el('td', { class: 'bytes' }, x.sent === null ? '' : x.sent),
               el('td', { class: 'bytes' }, x.received === null ? '' : x.received));
    if (x.gateway)
      row.classList.add('gateway');
    return row;
  }

  // The meters' counts by outcome, the ones that happened: "id 1: answered 120, CRC error 3".
  function countsText(meters) {
    return meters.map((m) => {
      const seen = Object.entries(m.outcomes).filter(([, n]) => n > 0)
        .map(([k, n]) => (outcomeWords[k] || k) + ' ' + n);
      return 'id ' + m.id + ': ' + (seen.length ? seen.join(', ') : 'no exchanges');
    }).join(' · ');
  }

  function showExchanges(data) {
    data.lines.forEach((line, i) => {
      const g = lines[i];
      if (!g || line.port !== g.port)
        return;
      const panel = g.panel;
      if (line.seq < g.seq) { // a new serve: its ring starts again
        panel.rows.replaceChildren();
        panel.shown = 0;
        panel.failed = 0;
      }
      g.seq = line.seq;
      for (const x of line.exchanges) {
        panel.rows.prepend(exchangeRow(x));
        panel.failed += x.outcome !== 'answered' ? 1 : 0;
        ++panel.shown;
      }
      while (panel.shown > panelRows) {
        const last = panel.rows.lastChild;
        panel.failed -= last.classList.contains('failed') ? 1 : 0;
        last.remove();
        --panel.shown;
      }
      setText(panel.summary, 'Line panel: last ' + plural(panel.shown, 'exchange', 'exchanges') +
                             ', ' + panel.failed + ' failed');
      setText(panel.counts, countsText(line.meters));
    });
  }

  function exchangesPath() {
    return '/exchanges.json?since=' + lines.map((g) => g.seq).join(',');
  }

  // Compact: a meter a row, no chart; kept across reloads of the page.
  function setCompact(on) {
    document.body.classList.toggle('compact', on);
    const button = document.getElementById('compact-toggle');
    button.setAttribute('aria-pressed', String(on));
    try {
      window.localStorage.setItem('vt480-compact', on ? '1' : '0');
    } catch (e) {
      // No storage (a private window): the choice lasts until the page is left.
    }
  }

  function startCompact() {
    let stored = null;
    try {
      stored = window.localStorage.getItem('vt480-compact');
    } catch (e) {
      stored = null;
    }
    const asked = new URLSearchParams(window.location.search).get('compact');
    setCompact(asked !== null ? asked !== '0' : stored === '1');
    document.getElementById('compact-toggle').addEventListener('click', () =>
      setCompact(!document.body.classList.contains('compact')));
  }

  function problem(text) {
    const p = document.getElementById('problem');
    p.hidden = !text;
    setText(p, text || '');
  }

  async function fetchJson(path) {
    // From the origin, which holds no user or password: a page opened as
    // https://user:password@host/ could not fetch a path relative to its own address.
    const response = await fetch(new URL(path, window.location.origin), { cache: 'no-store' });
    if (!response.ok)
      throw new Error(path + ': ' + response.status + ' ' + response.statusText);
    return response.json();
  }

  async function refresh() {
    try {
      showReadings(await fetchJson('/readings.json'));
      showHistory(await fetchJson('/history.json'));
      if (lines.length > 0)
        showExchanges(await fetchJson(exchangesPath()));
      problem('');
      // For whoever checks the layout: the page's height as laid out now.
      document.body.dataset.pageHeight = String(document.documentElement.scrollHeight);
      document.body.dataset.refreshes = String(++refreshes);
    } catch (e) {
      problem('Cannot reach vt480 serve (' + e.message + '); the values shown are older.');
    }
  }

  startCompact();
  refresh();
  setInterval(refresh, refreshMs);
})();
