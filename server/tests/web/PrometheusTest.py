#!/usr/bin/python3
"""The reading gauges of /metrics scraped by a real Prometheus (Debian's prometheus), with the
real Quorvel on the simulated board against the real quorvel-server, all on loopback.

Usage: PrometheusTest.py --server PATH --client PATH [--prometheus PATH]
Prometheus runs with a configuration and a storage folder of the test's own, on a free loopback
port, as nobody when the test runs as root; the test waits for a scrape and asks its HTTP API.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from webtests import own_folder, wait_until


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def stop(process):
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode if process else None


def query(port, promql):
    url = f'http://127.0.0.1:{port}/api/v1/query?' + urllib.parse.urlencode({'query': promql})
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            body = json.load(answer)
    except OSError:
        return []
    return body['data']['result'] if body.get('status') == 'success' else []


def run(args, work):
    sim = os.path.join(work, 'board')
    os.makedirs(sim)
    for name, value in [('potentiometer', '1000'), ('thermometer', '223'), ('pin1', '0'),
                        ('pin4', '0')]:
        with open(os.path.join(sim, name), 'w') as f:
            f.write(value + '\n')
    server_log = open(os.path.join(work, 'server.log'), 'w+')
    server = subprocess.Popen([args.server, '--listen', '127.0.0.1:0', '--http', '127.0.0.1:0',
                               '--db', os.path.join(work, 'quorvel.db'), '--quiet',
                               '--name', '127.0.0.1=bench-pi',
                               '--calibrate', 'Thermometer=°C:0.1:0'],
                              stdout=subprocess.DEVNULL, stderr=server_log)
    client = prometheus = None
    try:
        def started():
            server_log.seek(0)
            return re.search(r'listening on 127\.0\.0\.1:(\d+), web view on '
                             r'http://127\.0\.0\.1:(\d+)/', server_log.read())
        match = wait_until('the server to start', started, 20.0, 0.1)
        port, web = match.group(1), match.group(2)
        client = subprocess.Popen([args.client, '127.0.0.1', port], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, QUORVEL_BOARD='sim', QUORVEL_SIM_DIR=sim))

        # Prometheus in a folder of its own, which it may write as nobody.
        folder, demote = own_folder('quorvel-prometheus-')
        config = os.path.join(folder, 'prometheus.yml')
        with open(config, 'w') as f:
            f.write('global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n'
                    'scrape_configs:\n  - job_name: quorvel\n'
                    f'    static_configs:\n      - targets: ["127.0.0.1:{web}"]\n')
        api = free_port()
        prometheus = subprocess.Popen(
            [args.prometheus, '--config.file=' + config,
             '--storage.tsdb.path=' + os.path.join(folder, 'data'),
             f'--web.listen-address=127.0.0.1:{api}'],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, 'prometheus.log'), 'w'),
            preexec_fn=demote, cwd=folder)

        # The thermometer's 223 counts as 22.3 °C, under the documented names and labels.
        def thermometer():
            for series in query(api, 'quorvel_device_reading{label="Thermometer"}'):
                if float(series['value'][1]) == 22.3:
                    return series['metric']
            return None
        started_at = time.monotonic()
        metric = wait_until('Prometheus to scrape the thermometer in °C', thermometer, 30, 0.1)
        print(f'scraped after {time.monotonic() - started_at:.1f} s: {metric}')
        for key, want in [('device', '127.0.0.1'), ('name', 'bench-pi'), ('unit', '°C'),
                          ('job', 'quorvel')]:
            if metric.get(key) != want:
                raise AssertionError(f'label {key}: {metric.get(key)!r}, not {want!r}')
        raw = query(api, 'quorvel_device_reading_raw{label="Thermometer",device="127.0.0.1"}')
        if not raw or float(raw[0]['value'][1]) != 223:
            raise AssertionError(f'raw thermometer: {raw}')
        if not query(api, 'quorvel_device_last_seen_timestamp_seconds{device="127.0.0.1"}'):
            raise AssertionError('no last-seen series')
        shutil.rmtree(folder, ignore_errors=True) if stop(prometheus) is not None else None
    finally:
        stop(prometheus)
        stop(client)
        code = stop(server)
    if code != 0:
        server_log.seek(0)
        raise AssertionError(f'server exit status {code}:\n{server_log.read()}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--server', required=True)
    parser.add_argument('--client', required=True)
    parser.add_argument('--prometheus', default=shutil.which('prometheus') or '/usr/bin/prometheus')
    args = parser.parse_args()
    if not os.path.exists(args.prometheus):
        print('prometheus not found (scripts/setup installs it)', file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix='quorvel-prom-') as work:
        try:
            run(args, work)
        except AssertionError as error:
            print('FAILED: ' + str(error), file=sys.stderr)
            return 1
    print('passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
