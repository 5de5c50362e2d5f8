#!/usr/bin/env python3
"""Ctrl-C in a live Octave session: SIGINT during a spinfit and during a posefit that would each
run for minutes must bring the prompt back within half a second, with no result assigned, and the
same session must then give the right answers.

    interrupt_session.py OCTAVE_CLI MEX_DIR TEST_DIR
"""
import signal
import subprocess
import sys
import threading
import time

LATENCY = 0.5  # seconds from the signal to the next command's output
PROCS = []


def main():
    octave, mex_dir, test_dir = sys.argv[1:4]
    proc = subprocess.Popen(
        [octave, "--no-gui", "--norc", "--quiet", "--no-window-system", "--interactive"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        bufsize=1)
    PROCS.append(proc)
    lines = []
    arrived = threading.Condition()

    def reader():
        for line in proc.stdout:
            with arrived:
                lines.append((time.monotonic(), line.rstrip("\n")))
                arrived.notify_all()

    threading.Thread(target=reader, daemon=True).start()

    def send(command):
        proc.stdin.write(command + "\n")
        proc.stdin.flush()

    def wait_for(marker, timeout):
        deadline = time.monotonic() + timeout
        with arrived:
            while True:
                for stamp, line in lines:
                    if marker in line:  # the text from the marker on, past any prompt
                        return stamp, line[line.index(marker):]
                left = deadline - time.monotonic()
                if left <= 0 or proc.poll() is not None:
                    dump = "\n".join(l for _, l in lines[-40:])
                    sys.exit(f"FAIL: no '{marker}' within {timeout} s; output:\n{dump}")
                arrived.wait(left)

    send(f"addpath('{mex_dir}'); addpath('{test_dir}'); more off;")
    send("randn('seed', 21); Xs = randn(3, 2000); Ys = randn(3, 2000);")
    send("randn('seed', 22); Xp = randn(3, 60); Yp = randn(3, 60);")
    send("disp('READY')")
    wait_for("READY", 60)

    searches = [
        ("spinfit", "[q1, R1] = spinfit(Xs, Ys, 0.1, 0, 0, 1);"),
        ("posefit", "[q2, T2] = posefit(Xp, Yp, 0.1, [-1 -1 -1 1 1 1], 0, 0, 1, 0);"),
    ]
    for name, call in searches:
        send(f"disp('START {name}'); {call} disp('FINISHED {name}')")
        wait_for(f"START {name}", 30)
        time.sleep(1.5)  # well inside the search
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        send(f"printf('BACK {name} %d\\n', exist('q1') + exist('q2'))")
        stamp, line = wait_for(f"BACK {name}", 10)
        latency = stamp - sent
        if any(f"FINISHED {name}" in l for _, l in lines):
            sys.exit(f"FAIL: {name} finished instead of being interrupted")
        if not line.endswith(" 0"):
            sys.exit(f"FAIL: the interrupted {name} assigned a result: {line}")
        if latency > LATENCY:
            sys.exit(f"FAIL: {name} took {latency:.3f} s to return after SIGINT")
        print(f"{name}: back at the prompt {latency:.3f} s after SIGINT")

    # The same session, good calls with known answers.
    send("Z = randn(3, 30); Rz = random_rotation(0.9); [q, R] = spinfit(Z, Rz * Z, 0.05, 0, 0, 1);"
         " printf('GOOD spinfit %d %d\\n', q, count_matches(R * Z, Rz * Z, 0.05));")
    _, line = wait_for("GOOD spinfit", 60)
    if line.split()[2:] != ["30", "30"]:
        sys.exit(f"FAIL: spinfit after the interrupt: {line}")
    send("Z = Z(:, 1:20) / 2; c = [0.1; -0.1; 0.05]; [q, T] = posefit(Z, Rz * (Z + c), 0.05,"
         " [-0.3 -0.3 -0.3 0.3 0.3 0.3], 0, 0, 1, 0); printf('GOOD posefit %d\\n', q);")
    _, line = wait_for("GOOD posefit", 60)
    if line.split()[2:] != ["20"]:
        sys.exit(f"FAIL: posefit after the interrupt: {line}")
    send("exit(0)")
    proc.wait(timeout=30)
    print("interrupt_session: all passed")


def run():
    try:
        main()
    finally:
        # A failed check must not leave a search running in the background.
        for p in PROCS:
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    run()
