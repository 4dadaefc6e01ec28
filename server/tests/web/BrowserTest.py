#!/usr/bin/python3
"""The web view in a real browser: headless Chromium, driven by Selenium, against the real
quorvel-server and the real Quorvel on the simulated board, all on loopback.

Usage: BrowserTest.py --server PATH --client PATH --screenshot FILE.png [--threads N] [--postgresql]
                      [--emulator COMMAND]
--threads runs the server with reader processes; --postgresql stores into a PostgreSQL server
that the test starts (initdb and pg_ctl of Debian's postgresql-15, as nobody when run as root,
on a Unix socket in a temporary folder, no TCP). --emulator runs both programs through it
(qemu-user and its options, as a shell would split them), for a server and a client built for
another architecture.
Chromium is found on PATH (chromium) or named by QUORVEL_CHROMIUM; its driver likewise
(chromedriver, QUORVEL_CHROMEDRIVER).
"""
import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from webtests import own_folder, wait_until

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

MARKUP = '<img src=x onerror=alert(1)>'


class Child:
    """A program with its standard error collected by a thread."""

    def __init__(self, argv, env=None):
        self.process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=env)
        self.err = ''
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._collect, daemon=True)
        self.thread.start()

    def _collect(self):
        for line in iter(self.process.stderr.readline, b''):
            with self.lock:
                self.err += line.decode('utf-8', 'replace')

    def log(self):
        with self.lock:
            return self.err

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.thread.join(timeout=5)
        return self.process.returncode


def find(program, variable):
    path = os.environ.get(variable) or shutil.which(program)
    if not path:
        raise SystemExit(f'{program} not found on PATH (or set {variable}); scripts/setup installs it')
    return path


def start_browser(profile, phone=False):
    options = webdriver.ChromeOptions()
    if phone:
        # A phone 390 CSS pixels wide, as Chromium's device emulation makes it.
        options.add_experimental_option('mobileEmulation', {
            'deviceMetrics': {'width': 390, 'height': 844, 'pixelRatio': 3.0, 'touch': True},
            'userAgent': 'Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 '
                         '(KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36'})
    options.binary_location = find('chromium', 'QUORVEL_CHROMIUM')
    for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update',
                 '--disable-sync', '--disable-dev-shm-usage', '--window-size=1400,1250',
                 '--user-data-dir=' + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # Chromium refuses to run as root otherwise
    service = Service(executable_path=find('chromedriver', 'QUORVEL_CHROMEDRIVER'))
    return webdriver.Chrome(service=service, options=options)


PG_BIN = '/usr/lib/postgresql/15/bin/'


class Postgres:
    """A PostgreSQL server of the test's own in a temporary folder (of its own, since it may run
    as another user), reached by its Unix socket there."""

    def __init__(self):
        folder, self.demote = own_folder('quorvel-pg-')
        self.folder = folder
        data = os.path.join(folder, 'data')
        self._run(['initdb', '-D', data, '-U', 'quorvel', '-A', 'trust', '-E', 'UTF8',
                   '--locale=C', '--no-sync'])
        self._run(['pg_ctl', '-D', data, '-l', os.path.join(folder, 'server.log'), '-o',
                   '-k ' + folder + ' -c listen_addresses= -F', '-w', 'start'])
        self.uri = 'postgresql://quorvel@/postgres?host=' + folder

    def _run(self, argv):
        done = subprocess.run([PG_BIN + argv[0]] + argv[1:], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, preexec_fn=self.demote, cwd=self.folder)
        if done.returncode != 0:
            raise AssertionError(' '.join(argv[:1]) + ' failed: ' + done.stdout.decode())

    def stop(self):
        self._run(['pg_ctl', '-D', os.path.join(self.folder, 'data'), '-m', 'immediate', '-w',
                   'stop'])
        shutil.rmtree(self.folder, ignore_errors=True)


def last_value(driver, plot):
    """The newest value a chart plots, or None."""
    return driver.execute_script(
        'const p = quorvel.plots && quorvel.plots[arguments[0]];'
        'if (!p || !p.points.length) return null;'
        'const g = p.chart; const n = g.numRows();'
        'return n ? g.getValue(n - 1, 1) : null;', plot)


def same_band(value, expected):
    """Whether a reading's point is the band (minimum, mean, maximum) of one value."""
    return isinstance(value, list) and all(v is not None and abs(v - expected) < 1e-9
                                           for v in value)


def plotted_values(driver, plot):
    return driver.execute_script(
        'const g = quorvel.plots[arguments[0]].chart; const out = [];'
        'for (let i = 0; i < g.numRows(); i++) out.push(g.getValue(i, 1));'
        'return out;', plot)


def text_of(driver, selector):
    """The element's text, read in one step: the pages make their tables anew every second."""
    return driver.execute_script(
        'const e = document.querySelector(arguments[0]); return e ? e.textContent : null;',
        selector)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run(args, work):
    sim = os.path.join(work, 'board')
    os.makedirs(sim)
    for name, value in [('potentiometer', '1000'), ('thermometer', '223'), ('pin1', '0'),
                        ('pin4', '0')]:
        with open(os.path.join(sim, name), 'w') as f:
            f.write(value + '\n')
    postgres = Postgres() if args.postgresql else None
    db = postgres.uri if postgres else os.path.join(work, 'quorvel.db')
    readers = ['--threads', str(args.threads)] if args.threads else []
    server = Child(args.emulator + [args.server, '--listen', '127.0.0.1:0', '--http', '127.0.0.1:0',
                                    '--db', db, '--quiet', '--name', '127.0.0.1=bench-pi',
                                    '--calibrate', 'Thermometer=°C:0.1:0'] + readers)
    client = None
    driver = None
    try:
        match = wait_until('the server to start', lambda: re.search(
            r'listening on 127\.0\.0\.1:(\d+), web view on (http://127\.0\.0\.1:\d+/)',
            server.log()))
        port, base = int(match.group(1)), match.group(2)
        client = Child(args.emulator + [args.client, '127.0.0.1', str(port)],
                       env=dict(os.environ, QUORVEL_BOARD='sim', QUORVEL_SIM_DIR=sim))
        # A peer that sends markup on the sensor channel: an invalid reading of this device.
        peer = socket.create_connection(('127.0.0.1', port))
        peer.sendall(b'TWO\n\0' + MARKUP.encode() + b'\0')

        driver = start_browser(os.path.join(work, 'profile'))
        driver.get(base)
        wait_until('the devices page to list 127.0.0.1 connected on three channels',
                   lambda: len(driver.find_elements(
                       By.CSS_SELECTOR, 'tr[data-device="127.0.0.1"] td.state.on')) == 3)
        # Its --name beside the address; every time with the browser's zone, which the bar names.
        check(text_of(driver, 'tr[data-device="127.0.0.1"] td.device .name') == 'bench-pi',
              'the device name on the devices page')
        zone = driver.execute_script('return [quorvel.zone, quorvel.zoneAt(new Date())];')
        check(text_of(driver, '#zone') == 'times in ' + zone[0], 'zone ' + text_of(driver, '#zone'))
        since = driver.execute_script(
            'return document.querySelectorAll(\'tr[data-device="127.0.0.1"] td\')[3].textContent;')
        check(zone[1] and (' ' + zone[1]) in since, f'a time without its zone {zone[1]}: ' + since)
        shots = os.path.dirname(os.path.abspath(args.screenshot))
        stem = os.path.splitext(os.path.basename(args.screenshot))[0]
        driver.save_screenshot(os.path.join(shots, stem + '-devices.png'))
        # The table is made anew every second: a link found may be gone by the click.
        def follow_link():
            try:
                driver.find_element(By.LINK_TEXT, '127.0.0.1').click()
                return True
            except StaleElementReferenceException:
                return False
        wait_until('a click on the device link', follow_link)
        wait_until('the device page', lambda: 'device.html' in driver.current_url)
        wait_until('the device page to name the device',
                   lambda: text_of(driver, '#device-name') == 'bench-pi (127.0.0.1)')

        wait_until('the potentiometer plot to show 1000',
                   lambda: same_band(last_value(driver, 'potentiometer'), 1000))
        # The thermometer has a calibration: 223 counts plot as 22.3 °C, named so in the
        # caption, on the axis and in the readout; the potentiometer stays in raw counts.
        wait_until('the thermometer plot to show 22.3 (223 counts)',
                   lambda: same_band(last_value(driver, 'thermometer'), 22.3))
        for plot, unit in [('thermometer', '(°C)'), ('potentiometer', '(raw counts)')]:
            caption = text_of(driver, f'#chart-{plot} figcaption .unit')
            check(caption == unit, f'{plot} caption unit {caption!r}')
            axis = text_of(driver, f'#chart-{plot} .axis')
            check(axis == plot.capitalize() + ' ' + unit, f'{plot} axis label {axis!r}')
        readout = text_of(driver, '#chart-thermometer .readout')
        check(readout.endswith('  22.3 °C'), 'thermometer readout ' + readout)

        # A new reading on the simulated board reaches the plot within 2 s.
        with open(os.path.join(sim, 'potentiometer'), 'w') as f:
            f.write('54321\n')
        started = time.monotonic()
        wait_until('the potentiometer plot to show 54321',
                   lambda: same_band(last_value(driver, 'potentiometer'), 54321), limit=2.0)
        took = time.monotonic() - started
        print(f'new potentiometer reading plotted after {took:.2f} s')
        readout = driver.find_element(By.CSS_SELECTOR, '#chart-potentiometer .readout').text
        check('54321 counts' in readout, 'readout shows ' + readout)

        # A year: the readings come as a few buckets of their minimum, mean and maximum (the
        # thermometer's all 22.3 °C, the potentiometer's from 1000 to 54321), not as rows.
        Select(driver.find_element(By.ID, 'span')).select_by_value('31536000')
        wait_until('a year of the potentiometer in buckets', lambda: driver.execute_script(
            'const p = quorvel.plots.potentiometer; return p.points.length > 0 && '
            'p.points.length <= 3 && p.points.some((x) => x[1][0] === 1000 && x[1][2] === 54321);'))
        check(same_band(last_value(driver, 'thermometer'), 22.3),
              f'a year of the thermometer: {last_value(driver, "thermometer")}')
        # Its clock messages too, each a band of the second the device sent.
        wait_until('a year of the clock offset in buckets', lambda: driver.execute_script(
            'const p = quorvel.plots.offset; return p.points.length > 0 && '
            'p.points.length <= 3 && p.points.every((x) => x[1][2] - x[1][0] >= 1);'))
        check(not driver.find_element(By.ID, 'notice').is_displayed(),
              'a notice over a year: ' + text_of(driver, '#notice'))
        time.sleep(0.5)  # the plots draw 200 ms after their data came
        driver.save_screenshot(os.path.join(shots, stem + '-year.png'))
        Select(driver.find_element(By.ID, 'span')).select_by_value('600')

        # Holding the raise button steps the counter plot up.
        before = last_value(driver, 'counter')
        with open(os.path.join(sim, 'pin1'), 'w') as f:
            f.write('1\n')
        wait_until('the counter plot to step up by 2',
                   lambda: (last_value(driver, 'counter') or 0) >= (before or 0) + 2, limit=5.0)
        with open(os.path.join(sim, 'pin1'), 'w') as f:
            f.write('0\n')
        steps = sorted(set(v for v in plotted_values(driver, 'counter') if v is not None))
        check(len(steps) >= 2, f'counter plot values {steps}')

        # The clock: the first time message comes 5 s after the greeting.
        wait_until('the clock offset plot',
                   lambda: (last_value(driver, 'offset') or [None])[0] is not None, limit=10.0)
        # A 1 s band, since the device sends whole seconds; one machine's clock lies in it.
        low, middle, high = last_value(driver, 'offset')
        check(abs(high - low - 1) < 1e-9 and abs(middle - low - 0.5) < 1e-9,
              f'clock offset band {low}..{high}')
        check(low <= 0.05 and high >= -0.05, f'clock offset band {low}..{high} on one machine')
        readout = text_of(driver, '#chart-offset .readout')
        check(re.search(r'between [−+±]\d\.\d and [−+±]\d\.\d s$', readout),
              'clock offset readout ' + readout)

        # The markup a peer sent is shown as text, and nothing of it ran.
        cell = wait_until('the invalid message in the list', lambda: [
            c for c in driver.find_elements(By.CSS_SELECTOR, '#invalid td.raw')
            if c.text == MARKUP])
        check(cell, 'invalid message shown')
        check(not driver.find_elements(By.CSS_SELECTOR, 'main img'), 'an img element in the page')
        try:
            driver.switch_to.alert
            raise AssertionError('an alert opened')
        except NoAlertPresentException:
            pass
        peer.close()

        # The picture for a person to look at: the last minute, with the board's own
        # model sweeping the potentiometer and a few presses of the button.
        os.remove(os.path.join(sim, 'potentiometer'))
        Select(driver.find_element(By.ID, 'span')).select_by_value('60')
        for _ in range(2):
            time.sleep(2.5)
            with open(os.path.join(sim, 'pin1'), 'w') as f:
                f.write('1\n')
            time.sleep(1.2)
            with open(os.path.join(sim, 'pin1'), 'w') as f:
                f.write('0\n')
        time.sleep(2)
        driver.save_screenshot(args.screenshot)
        print('screenshot: ' + args.screenshot)

        # A phone 390 px wide: neither page scrolls sideways.
        phone = start_browser(os.path.join(work, 'phone-profile'), phone=True)
        try:
            for page, ready, shot in [
                    (base, 'tr[data-device="127.0.0.1"] td.state.on', '-phone-devices.png'),
                    (base + 'device.html?device=127.0.0.1', '#chart-potentiometer canvas',
                     '-phone.png')]:
                phone.get(page)
                wait_until('the page on the phone',
                           lambda: phone.find_elements(By.CSS_SELECTOR, ready))
                time.sleep(1.5)
                widths = phone.execute_script(
                    'return [window.innerWidth, document.documentElement.scrollWidth];')
                phone.save_screenshot(os.path.join(shots, stem + shot))
                check(widths[0] == 390, f'phone viewport {widths[0]} px wide')
                check(widths[1] <= widths[0],
                      f'{page}: {widths[1]} px wide on a {widths[0]} px phone')
        finally:
            phone.quit()
    finally:
        if driver:
            driver.quit()
        if client:
            client.stop()
        code = server.stop()
        if postgres:
            postgres.stop()
    check(code == 0, f'server exit status {code}:\n{server.log()}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--server', required=True)
    parser.add_argument('--client', required=True)
    parser.add_argument('--screenshot', required=True)
    parser.add_argument('--threads', type=int, default=0)
    parser.add_argument('--postgresql', action='store_true')
    parser.add_argument('--emulator', default='')
    args = parser.parse_args()
    args.emulator = shlex.split(args.emulator)
    with tempfile.TemporaryDirectory(prefix='quorvel-browser-') as work:
        try:
            run(args, work)
        except AssertionError as error:
            print('FAILED: ' + str(error), file=sys.stderr)
            return 1
    print('passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
