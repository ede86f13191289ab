"""Runs a program on a pseudo-terminal, as an operator's terminal would.

Standard input, output and error of the program all go through the terminal,
so what it prints on either stream arrives in one stream here, in order.
Every wait is bounded; a program still running when the helper is closed is
killed.
"""
import os
import select
import signal
import time


class PtyClient:
    def __init__(self, program, *args):
        pid, fd = os.forkpty()
        if pid == 0:
            try:
                os.execv(program, [program, *map(str, args)])
            finally:
                os._exit(127)
        self.pid = pid
        self.fd = fd
        self.output = b""
        self.mark = 0  # where the next expect() starts looking
        self.eof = False
        self.status = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _pump(self, timeout):
        if self.eof:
            time.sleep(min(timeout, 0.02))
            return
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # EIO: the program has closed the terminal
            data = b""
        if data:
            self.output += data
        else:
            self.eof = True

    def send(self, data):
        os.write(self.fd, data)

    def expect(self, pattern, timeout=5.0):
        """Waits for `pattern` after the last match; returns what came before it."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.output.find(pattern, self.mark)
            if at >= 0:
                before = self.output[self.mark:at]
                self.mark = at + len(pattern)
                return before
            left = deadline - time.monotonic()
            if left <= 0 or (self.eof and not self.running()):
                raise AssertionError("%r not seen; output so far: %r" % (pattern, self.output))
            self._pump(min(left, 0.1))

    def running(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status
        return self.status is None

    def wait(self, timeout=5.0):
        """Waits for the program to end; returns its exit code."""
        deadline = time.monotonic() + timeout
        while self.running():
            if time.monotonic() > deadline:
                raise AssertionError("still running; output so far: %r" % (self.output,))
            self._pump(0.05)
        # What it printed last may still be in the terminal.
        for _ in range(20):
            if self.eof:
                break
            self._pump(0.02)
        return os.waitstatus_to_exitcode(self.status)

    def close(self):
        if self.running():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _, self.status = os.waitpid(self.pid, 0)
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
