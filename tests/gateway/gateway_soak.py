#!/usr/bin/env python3
"""Examples survive crashes: many clients submit training examples to a velmor-gateway on loopback
while it is killed with SIGKILL at random moments and started again.

Each client signs in, sends its examples one by one with an Idempotency-Key each, and resends an
example (same key) until it is acknowledged with 201, signing in again after a restart. After
some of the kills the file is left with part of a line, as a write cut short would. At the end
every line of the examples file must parse, and every acknowledged example must be in it exactly
once. Bounded: a fixed number of examples and an overall deadline; it stops by itself.

    gateway_soak.py --gateway build/gateway/velmor-gateway [--examples 2000] [--clients 50]
"""

import argparse
import http.client
import json
import os
import random
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path


class Gateway:
    """The gateway process, started again after each kill on the same loopback port."""

    def __init__(self, binary, folder, token, password):
        self.binary, self.folder = binary, Path(folder)
        self.env = {**os.environ, "VELMOR_API_TOKEN": token, "VELMOR_TRAIN_PASSWORD": password}
        self.examples = self.folder / "examples.jsonl"
        self.log = open(self.folder / "gateway.log", "w+")
        self.port = 0
        self.process = None
        self.starts = 0

    def start(self):
        port_file = self.folder / "port"
        port_file.unlink(missing_ok=True)
        self.process = subprocess.Popen(
            [self.binary, "--listen", f"127.0.0.1:{self.port}", "--port-file", str(port_file),
             "--examples-file", str(self.examples)],
            env=self.env, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while not port_file.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the gateway did not start")
            time.sleep(0.01)
        self.port = int(port_file.read_text())
        self.starts += 1

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def request(port, method, path, headers, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        connection.request(method, path, body=json.dumps(body).encode(), headers=headers)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gateway", default=os.environ.get("VELMOR_GATEWAY"))
    parser.add_argument("--examples", type=int, default=2000)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--deadline", type=float, default=400, help="seconds before giving up")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    if not args.gateway:
        print("give --gateway or VELMOR_GATEWAY", file=sys.stderr)
        return 2
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    token, password = secrets.token_hex(24), "soak " + secrets.token_hex(8)
    auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    with tempfile.TemporaryDirectory(prefix="velmor-soak-") as folder:
        gateway = Gateway(args.gateway, folder, token, password)
        gateway.start()

        pending = list(range(args.examples))
        lock = threading.Lock()
        acknowledged = {}  # key -> prompt
        counts = {"attempts": 0, "retries": 0, "sign-ins": 0}
        started = time.monotonic()
        finished = threading.Event()
        failures = []

        def client(number):
            session = None
            while not finished.is_set():
                with lock:
                    if not pending:
                        return
                    index = pending.pop()
                key = f"soak-{index}-{secrets.token_hex(6)}"
                prompt = f"example {index} from client {number}: " + "x" * rng.randrange(10, 3000)
                pause = 0.02
                while not finished.is_set():
                    if time.monotonic() - started > args.deadline:
                        failures.append("deadline passed")
                        finished.set()
                        return
                    port = gateway.port
                    try:
                        if session is None:
                            status, body = request(port, "POST", "/api/train/session", auth,
                                                   {"password": password, "verificationCode": ""})
                            with lock:
                                counts["sign-ins"] += 1
                            if status != 200:
                                time.sleep(0.05)
                                continue
                            session = json.loads(body)["token"]
                        with lock:
                            counts["attempts"] += 1
                        status, _ = request(port, "POST", "/api/train/examples",
                                            {**auth, "X-Train-Token": session, "Idempotency-Key": key},
                                            {"prompt": prompt, "response": "ideal " + key})
                    except (OSError, http.client.HTTPException):
                        status = None  # killed mid-request: unknown whether it was stored
                    if status == 201:
                        with lock:
                            acknowledged[key] = prompt
                        break
                    if status == 401:
                        session = None  # a restarted gateway knows no sessions
                    elif status not in (None,):
                        failures.append(f"unexpected status {status}")
                    with lock:
                        counts["retries"] += 1
                    time.sleep(pause)
                    pause = min(pause * 2, 0.5)  # a restarting gateway is not hammered

        threads = [threading.Thread(target=client, args=(n,)) for n in range(args.clients)]
        for thread in threads:
            thread.start()
        kills = torn = 0
        while any(t.is_alive() for t in threads):
            time.sleep(rng.uniform(0.05, 0.8))
            if not any(t.is_alive() for t in threads) or finished.is_set():
                break
            if gateway.process.poll() is not None:
                failures.append(f"the gateway ended by itself (exit status {gateway.process.returncode})")
                finished.set()
                break
            gateway.kill()
            kills += 1
            if rng.random() < 0.5:
                # A write cut short (power loss, full disk) leaves part of a line with no newline.
                with open(gateway.examples, "ab") as examples:
                    examples.write(b'{"prompt":"torn by the soak","response":"' + b"t" * rng.randrange(0, 5000))
                torn += 1
            gateway.start()
        for thread in threads:
            thread.join()
        gateway.stop()
        elapsed = time.monotonic() - started

        lines = gateway.examples.read_bytes().split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        else:
            failures.append("the file does not end with a newline")
        seen = {}
        unreadable = 0
        for line in lines:
            try:
                example = json.loads(line)
                seen.setdefault(example["idempotencyKey"], []).append(example)
            except (ValueError, KeyError):
                unreadable += 1
        missing = [k for k in acknowledged if k not in seen]
        doubled = [k for k, examples in seen.items() if len(examples) > 1]
        wrong = [k for k in acknowledged if k in seen and seen[k][0]["prompt"] != acknowledged[k]]
        gateway.log.seek(0)
        log = gateway.log.read()
        repaired = log.count("unfinished last line")
        if "Sanitizer" in log or "runtime error:" in log:
            failures.append("a sanitizer reported an error (see the gateway log)")
            print(log[-4000:], file=sys.stderr)
        if token in log or password in log:
            failures.append("a secret reached the log")

        print(f"seed {seed}: {args.examples} examples from {args.clients} clients in {elapsed:.1f} s; "
              f"{kills} kills (SIGKILL), {gateway.starts} starts, {torn} torn tails left, {repaired} cut on start; "
              f"{counts['attempts']} submissions, {counts['retries']} retries, {counts['sign-ins']} sign-ins; "
              f"{len(acknowledged)} acknowledged, {len(lines)} lines, {unreadable} unreadable, "
              f"{len(missing)} acknowledged but missing, {len(doubled)} stored twice, {len(wrong)} altered")
        if len(acknowledged) != args.examples:
            failures.append(f"only {len(acknowledged)} of {args.examples} acknowledged")
        if repaired != torn:
            failures.append(f"{torn} torn tails were left but {repaired} were cut")
        if unreadable or missing or doubled or wrong:
            failures.append("the examples file does not hold every acknowledged example exactly once")
        for failure in sorted(set(failures)):
            print("FAIL:", failure, file=sys.stderr)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
