// The devices page: the table of devices and channels, refreshed every second.
'use strict';

(function () {
  const el = quorvel.el;
  const body = document.querySelector('#devices tbody');
  const status = document.getElementById('status');
  const empty = document.getElementById('empty');

  function timeCell(text, now) {
    const cell = el('td');
    if (!text) {
      cell.textContent = '–';
      return cell;
    }
    const date = quorvel.parseTime(text);
    cell.appendChild(el('span', null, quorvel.formatTime(date)));
    cell.appendChild(el('span', 'ago', ' ' + quorvel.ago(date, now)));
    cell.title = text;
    return cell;
  }

  function render(answer) {
    const now = quorvel.parseTime(answer.time);
    const rows = [];
    for (const device of answer.devices) {
      device.channels.forEach(function (channel, index) {
        const row = el('tr', index === 0 ? 'first' : null);
        row.dataset.device = device.device;
        row.dataset.channel = String(channel.channel);
        if (index === 0) {
          const cell = el('td', 'device');
          cell.rowSpan = device.channels.length;
          const link = el('a', null, device.device);
          if (device.name) {
            cell.appendChild(el('span', 'name', device.name));
            cell.appendChild(el('br'));
          }
          link.href = 'device.html?device=' + encodeURIComponent(device.device);
          cell.appendChild(link);
          rows.push(row);
          row.appendChild(cell);
        } else {
          rows.push(row);
        }
        const cells = [];
        cells.push(el('td', null, channel.channel + ' ' + quorvel.channelNames[channel.channel]));
        // Connected here; or, with a database that several servers share, received from
        // lately through another.
        const elsewhere = !channel.connected && channel.active;
        cells.push(el('td', channel.connected ? 'state on' : elsewhere ? 'state away' : 'state off',
          channel.connected ? 'connected' : elsewhere ? 'active (another server)' : 'not connected'));
        cells.push(timeCell(channel.since, now));
        cells.push(timeCell(channel.last_message, now));
        cells.push(el('td', 'num', channel.messages_per_second.toFixed(1)));
        cells.push(el('td', channel.invalid_last_hour ? 'num bad' : 'num',
          channel.invalid_last_hour));
        // The column names, which a phone's narrow layout shows beside each value.
        const names = ['channel', 'state', 'since', 'last message', 'messages/s',
          'invalid, last hour'];
        cells.forEach(function (cell, i) {
          cell.dataset.label = names[i];
          row.appendChild(cell);
        });
      });
    }
    body.replaceChildren(...rows);
    empty.hidden = answer.devices.length > 0;
  }

  async function refresh() {
    try {
      render(await quorvel.fetchJson('api/devices'));
      status.textContent = 'updated ' + quorvel.formatTime(new Date());
      status.className = 'status ok';
    } catch (error) {
      status.textContent = 'server unreachable: ' + error.message;
      status.className = 'status bad';
    }
    setTimeout(refresh, 1000);
  }
  refresh();
})();
