// Helpers shared by the pages. Every text from the server goes into the page through
// textContent, never as markup.
'use strict';

const quorvel = window.quorvel || (window.quorvel = {});

// A new element with an optional class and text.
quorvel.el = function (tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
};

quorvel.fetchJson = async function (url) {
  const response = await fetch(url, { cache: 'no-store' });
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
};

// "2024-03-05T13:07:09.123456Z" as a Date (JavaScript keeps milliseconds).
quorvel.parseTime = function (text) {
  return new Date(text.replace(/(\.\d{3})\d+/, '$1'));
};

quorvel.two = (n) => String(n).padStart(2, '0');

// The browser's time zone, e.g. "Europe/Berlin", and its short name at a time, e.g. "CET".
quorvel.zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
quorvel.zoneAt = function (date) {
  const part = new Intl.DateTimeFormat([], { timeZoneName: 'short' }).formatToParts(date)
    .find((p) => p.type === 'timeZoneName');
  return part ? part.value : '';
};

// Local clock time with its zone, and the date when it is not today: "13:07:09 CET".
quorvel.formatTime = function (date) {
  const now = new Date();
  const time = quorvel.two(date.getHours()) + ':' + quorvel.two(date.getMinutes()) + ':' +
    quorvel.two(date.getSeconds()) + ' ' + quorvel.zoneAt(date);
  if (date.toDateString() === now.toDateString()) return time;
  return date.getFullYear() + '-' + quorvel.two(date.getMonth() + 1) + '-' +
    quorvel.two(date.getDate()) + ' ' + time;
};

// A device's label: "NAME (ADDRESS)" when --name named it, else its address.
quorvel.deviceLabel = function (device) {
  return device.name ? device.name + ' (' + device.device + ')' : device.device;
};

// Names the zone of every time on the page, in the page's bar.
document.addEventListener('DOMContentLoaded', function () {
  const bar = document.querySelector('.bar');
  if (!bar) return;
  const zone = quorvel.el('span', 'zone', 'times in ' + quorvel.zone);
  zone.id = 'zone';
  bar.appendChild(zone);
});

// "12 s ago", "5 min ago", "3 h ago", "2 d ago".
quorvel.ago = function (date, now) {
  const seconds = Math.max(0, Math.round((now - date) / 1000));
  if (seconds < 90) return seconds + ' s ago';
  if (seconds < 90 * 60) return Math.round(seconds / 60) + ' min ago';
  if (seconds < 36 * 3600) return Math.round(seconds / 3600) + ' h ago';
  return Math.round(seconds / 86400) + ' d ago';
};

quorvel.channelNames = ['counter', 'clock', 'sensors'];
