// A device's page: live plots of its readings, counter and clock offset, and its
// latest invalid messages. Points are kept for the shown window only, so a page left
// open for days holds a bounded amount. Readings and the clock's offset come from
// /api/series as buckets of minimum, mean and maximum, about one per pixel, whatever the
// range; counts, which come only at a press, as messages.
'use strict';

(function () {
  const el = quorvel.el;
  const device = new URLSearchParams(location.search).get('device') || '';
  const status = document.getElementById('status');
  const notice = document.getElementById('notice');
  const invalidBody = document.querySelector('#invalid tbody');
  const noInvalid = document.getElementById('no-invalid');
  const kMaxInvalid = 50;
  const kLimit = 100000;

  document.getElementById('device-name').textContent = device;
  document.title = 'Quorvel: ' + device;

  // The shown window: the last span seconds (live), or a fixed range.
  const view = { live: true, span: 600, since: null, until: null };

  // Each plot: its points [Date, value] in time order, its chart and its readout.
  // A reading's plot shows its scaled value in its unit when the server has a calibration
  // for it (unit is then a text), its raw counts otherwise (unit null).
  // Each point of a reading's plot is a band (minimum, mean, maximum): a bucket of the
  // series, or one message of the live tail, whose three are the same.
  const plots = {
    potentiometer: { points: [], label: 'Potentiometer', color: '#1f77b4', reading: true, unit: null, band: true },
    thermometer: { points: [], label: 'Thermometer', color: '#d62728', reading: true, unit: null, band: true },
    counter: { points: [], label: 'count', color: '#2ca02c', step: true },
    // The device sends whole seconds: its clock lies between the second it sent and the next,
    // so each point is that 1 s band (low, middle, high), never one value.
    offset: { points: [], label: 'offset (s)', color: '#9467bd', minSpan: 2, band: true },
  };
  quorvel.plots = plots;

  function readingText(plot, value) {
    if (plot.unit === null) return value + ' counts';
    return Number(value.toPrecision(6)) + ' ' + plot.unit;
  }

  function valueText(plot, value) {
    if (plot.reading) {
      if (value[0] === value[2]) return readingText(plot, value[1]);
      return 'mean ' + readingText(plot, Number(value[1].toPrecision(6))) + ', ' +
        readingText(plot, value[0]) + ' to ' + readingText(plot, value[2]);
    }
    if (plot.band) {
      const signed = (v) => (v > 0 ? '+' : v < 0 ? '−' : '±') + Math.abs(v).toFixed(1);
      return 'between ' + signed(value[0]) + ' and ' + signed(value[2]) + ' s';
    }
    return Number.isInteger(value) ? String(value) : value.toFixed(1);
  }

  function readout(plot, date, value) {
    plot.readout.textContent = value === null ? '' :
      quorvel.formatTime(date) + '  ' + valueText(plot, value);
  }

  // The caption and the axis name what a reading's plot shows, e.g. "Thermometer (°C)".
  function showUnit(plot) {
    const what = plot.unit === null ? '(raw counts)' : '(' + plot.unit + ')';
    plot.unitText.textContent = what;
    plot.axis.textContent = plot.label + ' ' + what;
  }

  // Values in another unit than the points so far (a calibration added or changed) start
  // the plot afresh, so one plot never mixes units.
  function setUnit(plot, unit) {
    if (unit === plot.unit) return;
    plot.points = [];
    plot.unit = unit;
    showUnit(plot);
  }

  // A reading's value in the plot's unit.
  function readingValue(plot, row) {
    const unit = row.unit !== null && row.unit !== undefined &&
      row.scaled !== null && row.scaled !== undefined ? row.unit : null;
    setUnit(plot, unit);
    return unit === null ? row.value : row.scaled;
  }

  function latest(plot) {
    const last = plot.points[plot.points.length - 1];
    if (last) readout(plot, last[0], last[1]);
    else plot.readout.textContent = 'no data';
  }

  function createCharts() {
    for (const [name, plot] of Object.entries(plots)) {
      const figure = document.getElementById('chart-' + name);
      plot.readout = figure.querySelector('.readout');
      if (plot.reading) {
        plot.unitText = figure.querySelector('.unit');
        plot.axis = figure.querySelector('.axis');
        showUnit(plot);
      }
      plot.chart = new Dygraph(figure.querySelector('.plot'),
        [[new Date(), plot.band ? [null, null, null] : null]], {
        labels: ['time', plot.label],
        colors: [plot.color],
        stepPlot: !!plot.step,
        drawPoints: !!plot.step,
        strokeWidth: 1.5,
        height: 220,
        connectSeparatedPoints: true,
        axisLabelFontSize: 12,
        labelsKMB: false,
        legend: 'never',
        highlightCircleSize: 4,
        customBars: !!plot.band,
        axes: {
          y: {
            axisLabelWidth: 60,
            // No label at the very bottom, where it would print over the first time label.
            axisLabelFormatter: function (value, granularity, opts, g) {
              const range = g.yAxisRange();
              if (Math.abs(value - range[0]) < (range[1] - range[0]) / 1000) return '';
              return String(Number(value.toFixed(2)));
            },
          },
        },
        // Hovering shows the point's time and value in the caption, as text.
        highlightCallback: function (event, x, points) {
          if (points.length && points[0].yval !== null) {
            const row = plot.points.find((p) => p[0].getTime() === x);
            readout(plot, new Date(x), plot.band && row ? row[1] : points[0].yval);
          }
        },
        unhighlightCallback: function () { latest(plot); },
        // A zoom by hand holds until a double-click; until then the window follows time.
        zoomCallback: function () { plot.userZoom = true; },
        interactionModel: Object.assign({}, Dygraph.defaultInteractionModel, {
          dblclick: function () {
            plot.userZoom = false;
            draw();
          },
        }),
      });
      plot.chart.ready(function () { plot.ready = true; });
    }
  }

  function windowStart(now) {
    return view.live ? new Date(now - view.span * 1000) : view.since;
  }

  // Drops points before the window, keeping the one before it for step plots.
  function trim(plot, start) {
    let drop = 0;
    while (drop < plot.points.length && plot.points[drop][0] < start) drop++;
    if (plot.step && drop > 0) drop--;
    if (drop > 0) plot.points.splice(0, drop);
  }

  function addRow(row) {
    if (!row.valid) return;
    const time = quorvel.parseTime(row.received_at);
    if (row.kind === 'reading') {
      const plot = row.label === 'Potentiometer' ? plots.potentiometer : plots.thermometer;
      const value = readingValue(plot, row);
      plot.points.push([time, [value, value, value]]);
    } else if (row.kind === 'count') {
      plots.counter.points.push([time, row.value]);
    } else if (row.kind === 'time') {
      const low = row.value - time.getTime() / 1000;
      plots.offset.points.push([time, [low, low + 0.5, low + 1]]);
    }
  }

  let drawPending = false;
  function draw() {
    if (drawPending) return;
    drawPending = true;
    setTimeout(function () {
      drawPending = false;
      const now = new Date();
      const start = windowStart(now);
      const end = view.live ? now : view.until;
      for (const plot of Object.values(plots)) {
        if (view.live) trim(plot, start);
        let file = plot.points.length ? plot.points.slice() : [[start, plot.band ? [null, null, null] : null]];
        // A step plot holds its last value up to the end of the window.
        if (plot.step && plot.points.length) {
          file.push([end, plot.points[plot.points.length - 1][1]]);
        }
        const options = { file: file };
        if (!plot.userZoom) {
          options.dateWindow = [start.getTime(), end.getTime()];
          options.valueRange = null;
          // A clock offset that hardly moves is shown over two seconds at least, so its
          // axis does not repeat one rounded label.
          if (plot.minSpan && plot.points.length) {
            const values = plot.points.flatMap((point) => (plot.band ? [point[1][0], point[1][2]] : [point[1]]));
            const low = Math.min(...values);
            const high = Math.max(...values);
            if (high - low < plot.minSpan) {
              const middle = (high + low) / 2;
              options.valueRange = [middle - plot.minSpan / 2, middle + plot.minSpan / 2];
            }
          }
        }
        plot.chart.updateOptions(options);
        latest(plot);
      }
    }, 200);
  }

  function invalidRow(row) {
    const tr = el('tr');
    const time = quorvel.parseTime(row.received_at);
    const cell = el('td', null, quorvel.formatTime(time));
    cell.title = row.received_at;
    const cells = [cell, el('td', null, row.channel === null ? '–' : row.channel),
      el('td', null, row.kind), el('td', null, row.fault || ''), el('td', 'raw', row.raw)];
    // The column names, which a phone's narrow layout shows beside each value.
    const names = ['received', 'channel', 'kind', 'fault', 'bytes (escaped)'];
    cells.forEach(function (c, i) {
      c.dataset.label = names[i];
      tr.appendChild(c);
    });
    return tr;
  }

  function addInvalid(rows, atTop) {
    const made = rows.map(invalidRow);
    if (atTop) {
      for (const tr of made.reverse()) invalidBody.insertBefore(tr, invalidBody.firstChild);
    } else {
      invalidBody.replaceChildren(...made.reverse());
    }
    while (invalidBody.children.length > kMaxInvalid) invalidBody.lastChild.remove();
    noInvalid.hidden = invalidBody.children.length > 0;
  }

  function query(params) {
    const search = new URLSearchParams({ device: device });
    for (const [key, value] of Object.entries(params)) {
      if (value !== null && value !== undefined) search.set(key, value);
    }
    return search.toString();
  }

  function rangeParams() {
    const now = new Date();
    return {
      since: windowStart(now).toISOString(),
      until: view.live ? null : view.until.toISOString(),
    };
  }

  function updateCsvLink() {
    document.getElementById('csv').href = 'api/messages.csv?' + query(rangeParams());
  }

  // About a bucket per pixel of the plot's width.
  function seriesPoints(plot) {
    const width = plot.chart ? plot.chart.getArea().w : 0;
    return Math.max(50, Math.min(2000, Math.round(width || 800)));
  }

  // A series' buckets as band points at the middle of each bucket's part of the range (the
  // last bucket may reach past its end, into the future), a reading's in the series' unit.
  function showSeries(plot, series) {
    if (plot.reading) setUnit(plot, series.unit);
    const width = series.width_s * 1000;
    const end = quorvel.parseTime(series.until).getTime();
    plot.points = series.buckets.map(function (b) {
      const start = quorvel.parseTime(b.start).getTime();
      return [new Date((start + Math.min(start + width, end)) / 2), [b.min, b.mean, b.max]];
    });
  }

  let loadNumber = 0;
  async function load() {
    const mine = ++loadNumber;
    const range = rangeParams();
    // The live tail follows up to now; a fixed range ends where it was asked to.
    const seriesRange = { since: range.since, until: range.until || new Date().toISOString() };
    updateCsvLink();
    try {
      const [potentiometer, thermometer, clock, counts, before, invalid] = await Promise.all([
        quorvel.fetchJson('api/series?' + query({ ...seriesRange, label: 'Potentiometer', points: seriesPoints(plots.potentiometer) })),
        quorvel.fetchJson('api/series?' + query({ ...seriesRange, label: 'Thermometer', points: seriesPoints(plots.thermometer) })),
        quorvel.fetchJson('api/series?' + query({ ...seriesRange, kind: 'time', points: seriesPoints(plots.offset) })),
        quorvel.fetchJson('api/messages?' + query({ ...range, kind: 'count', valid: 'true', limit: kLimit })),
        quorvel.fetchJson('api/messages?' + query({ until: range.since, kind: 'count', valid: 'true', limit: 1 })),
        quorvel.fetchJson('api/messages?' + query({ valid: 'false', limit: kMaxInvalid })),
      ]);
      if (mine !== loadNumber) return;
      for (const plot of Object.values(plots)) plot.points = [];
      showSeries(plots.potentiometer, potentiometer);
      showSeries(plots.thermometer, thermometer);
      showSeries(plots.offset, clock);
      // The count that held when the window began, so its step plot starts there.
      for (const row of before.rows) {
        plots.counter.points.push([new Date(range.since), row.value]);
      }
      counts.rows.forEach(addRow);
      plots.counter.points.sort((a, b) => a[0] - b[0]);
      addInvalid(invalid.rows, false);
      const notes = [];
      if (counts.truncated) {
        notes.push('This range holds more than ' + kLimit + ' counts; only the newest are shown.');
      }
      const summarized = potentiometer.summarized + thermometer.summarized;
      if (summarized > 0) {
        notes.push(summarized + ' readings of this range are shown from their per-minute ' +
          'summaries: their detail is no longer kept (--keep).');
      }
      if (clock.without_detail > 0) {
        notes.push(clock.without_detail + ' clock messages of this range are not plotted: ' +
          'their detail is no longer kept, and a summary holds no offset.');
      }
      notice.hidden = notes.length === 0;
      notice.textContent = notes.join(' ');
      draw();
    } catch (error) {
      status.textContent = 'cannot load: ' + error.message;
      status.className = 'status bad';
    }
  }

  let events = null;
  function listen() {
    events = new EventSource('api/events?' + query({}));
    let opened = false;
    events.addEventListener('open', function () {
      status.textContent = 'live';
      status.className = 'status ok';
      // After a lost stream, reload so the gap is filled from the database.
      if (opened) load();
      opened = true;
    });
    events.addEventListener('error', function () {
      status.textContent = 'live updates lost, retrying…';
      status.className = 'status bad';
    });
    events.addEventListener('rows', function (event) {
      // Rows come as arrays in the order of columns; raw and fault only when invalid.
      const data = JSON.parse(event.data);
      const rows = data.rows.map(function (values) {
        const row = {};
        data.columns.forEach(function (name, i) { row[name] = i < values.length ? values[i] : null; });
        return row;
      });
      const invalid = rows.filter((row) => !row.valid);
      if (invalid.length) addInvalid(invalid, true);
      if (!view.live) return;
      rows.forEach(addRow);
      draw();
    });
  }

  async function refreshChannels() {
    try {
      const answer = await quorvel.fetchJson('api/devices');
      const mine = answer.devices.find((d) => d.device === device);
      if (mine) {
        document.getElementById('device-name').textContent = quorvel.deviceLabel(mine);
        document.title = 'Quorvel: ' + quorvel.deviceLabel(mine);
      }
      const badges = [];
      for (const channel of (mine ? mine.channels : [])) {
        badges.push(el('span', channel.connected ? 'badge on' : 'badge off',
          'ch' + channel.channel + ' ' + quorvel.channelNames[channel.channel]));
      }
      document.getElementById('channels').replaceChildren(...badges);
    } catch (error) {
      // The status line shows a lost server already.
    }
    setTimeout(refreshChannels, 2000);
  }

  function toLocalInput(date) {
    return date.getFullYear() + '-' + quorvel.two(date.getMonth() + 1) + '-' +
      quorvel.two(date.getDate()) + 'T' + quorvel.two(date.getHours()) + ':' +
      quorvel.two(date.getMinutes()) + ':' + quorvel.two(date.getSeconds());
  }

  const span = document.getElementById('span');
  const custom = document.getElementById('custom');
  const mode = document.getElementById('mode');
  span.addEventListener('change', function () {
    if (span.value === 'custom') {
      const now = new Date();
      document.getElementById('from').value = toLocalInput(new Date(now - 3600 * 1000));
      document.getElementById('to').value = toLocalInput(now);
      custom.hidden = false;
      return;
    }
    custom.hidden = true;
    view.live = true;
    view.span = Number(span.value);
    mode.textContent = 'live';
    mode.className = 'mode';
    for (const plot of Object.values(plots)) plot.userZoom = false;
    load();
  });
  document.getElementById('range').addEventListener('submit', function (event) {
    event.preventDefault();
    const from = new Date(document.getElementById('from').value);
    const to = new Date(document.getElementById('to').value);
    if (isNaN(from) || isNaN(to) || from >= to) {
      notice.hidden = false;
      notice.textContent = 'Choose a start before the end.';
      return;
    }
    view.live = false;
    view.since = from;
    view.until = to;
    mode.textContent = 'fixed range';
    mode.className = 'mode fixed';
    for (const plot of Object.values(plots)) plot.userZoom = false;
    load();
  });

  if (typeof Dygraph === 'undefined') {
    notice.hidden = false;
    notice.textContent = 'The charting library (dygraphs) is not installed on the server.';
    return;
  }
  createCharts();
  listen();
  load();
  refreshChannels();
  // The window moves on even when nothing arrives.
  setInterval(function () { if (view.live) draw(); }, 5000);
})();
