"""A real systemd booted by systemd-nspawn from a debootstrap'd Debian root, for the tests that
need the package under its own init: units enabled, started, upgraded and purged as on a host.

    root = ensure_root()                      # built once, kept in the cache directory
    with Container("vk-life", root) as c:     # its own overlay of the root
        c.boot()
        c.copy_in("voltkeeper.deb", "/root/voltkeeper.deb")
        c.run(["apt-get", "install", "-y", "/root/voltkeeper.deb"])

The container shares the host's network, so whatever it serves is reachable from the host on
loopback: every test picks ports that nothing else takes. Needs root, systemd-container and
debootstrap (scripts/setup systemd).
"""

import contextlib
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

SUITE = "bookworm"
# What the tests run inside besides systemd: real NUT, Debian's Prometheus (kept disabled:
# the container shares the host's network), the packet filter tools for network faults, and
# the package's own run-time libraries, so that installing the .deb needs no download.
INCLUDE = (
    "systemd", "systemd-sysv", "dbus", "nut-server", "nut-client", "curl", "iproute2",
    "procps", "prometheus", "iptables", "libre2-9", "libdeflate0", "libstdc++6",
    "libgcc-s1", "python3-minimal",
)
# Changing anything that shapes the root also changes this, which rebuilds it.
RECIPE = f"{SUITE} minbase {' '.join(INCLUDE)}; hosts; prometheus disabled; no archives; v1"

DEFAULT_CACHE = "/var/cache/voltkeeper-test/systemd"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
UNIFIED = "/sys/fs/cgroup/unified"


def log(message):
    print(f"container: {message}", file=sys.stderr, flush=True)


def host_mirror():
    """Returns the Debian mirror that the host's own apt sources name (deb822 or one-line)."""
    files = []
    if os.path.exists("/etc/apt/sources.list"):
        files.append("/etc/apt/sources.list")
    parts = "/etc/apt/sources.list.d"
    if os.path.isdir(parts):
        files += [os.path.join(parts, f) for f in sorted(os.listdir(parts))]
    for path in files:
        with open(path, errors="replace") as f:
            text = f.read()
        for match in re.finditer(r"^\s*(?:URIs:\s*|deb\s+(?:\[[^]]*\]\s+)?)(\S+)", text, re.M):
            uri = match.group(1)
            if "security" not in uri and uri.startswith(("http://", "https://")):
                return uri
    return "http://deb.debian.org/debian"


def ensure_root(cache_dir=None):
    """Returns the path of the cached root of this recipe, building it first when it is
    missing. Builds under a lock, so that two tests starting at once build it once; a failed
    build raises and leaves nothing behind. Roots of other recipes are removed once no
    container uses them (each Container holds a shared lock on ROOT.use while it lives)."""
    cache_dir = cache_dir or os.environ.get("VOLTKEEPER_SYSTEMD_CACHE") or DEFAULT_CACHE
    os.makedirs(cache_dir, exist_ok=True)
    stamp = hashlib.sha256(RECIPE.encode()).hexdigest()[:16]
    root = os.path.join(cache_dir, "root-" + stamp)
    with open(os.path.join(cache_dir, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(root + ".done"):
            return root
        _prune(cache_dir, keep=root)
        started = time.monotonic()
        fresh = tempfile.mkdtemp(prefix="building.", dir=cache_dir)
        try:
            mirror = host_mirror()
            log(f"debootstrap {SUITE} from {mirror} into {cache_dir} (about a minute)")
            out = subprocess.run(
                ["debootstrap", "--variant=minbase", "--include=" + ",".join(INCLUDE),
                 SUITE, fresh, mirror],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True, timeout=900)
            if out.returncode != 0:
                raise RuntimeError(f"debootstrap failed ({out.returncode}):\n{out.stdout[-3000:]}")
            _prepare_root(fresh)
            os.rename(fresh, root)
        except BaseException:
            shutil.rmtree(fresh, ignore_errors=True)
            raise
        with open(root + ".done", "w") as f:
            f.write(RECIPE + "\n")
        log(f"root built in {time.monotonic() - started:.0f} s")
        return root


def _prune(cache_dir, keep):
    # Called under the cache's lock: an unfinished build is a leftover of a killed one.
    for name in os.listdir(cache_dir):
        path = os.path.join(cache_dir, name)
        if name.startswith("building."):
            shutil.rmtree(path, ignore_errors=True)
        elif name.startswith("root-") and os.path.isdir(path) and path != keep:
            with open(path + ".use", "a") as use:
                try:
                    fcntl.flock(use, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    continue
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(path + ".done")
                shutil.rmtree(path, ignore_errors=True)
                os.unlink(path + ".use")


def _prepare_root(root):
    # debootstrap keeps the mode of the directory it was given, mkdtemp's 0700; the service's
    # dynamic user must be able to reach /usr.
    os.chmod(root, 0o755)
    # minbase writes no /etc/hosts, and upsc then finds no "localhost".
    with open(os.path.join(root, "etc/hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
    # Prometheus would listen on the host's port 9090; tests start their own.
    subprocess.run(["chroot", root, "systemctl", "disable", "prometheus.service"],
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    subprocess.run(["chroot", root, "apt-get", "clean"], stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(root, "etc/machine-id"))


class Container:
    """One booted container: an overlay of the cached root (its own changes in a temporary
    directory, so that several run at once), systemd-nspawn detached, commands by nsenter into
    its init. Use it as a context manager: leaving it powers the container off (its init is
    killed by pid if that hangs) and removes the overlay and any cgroup it made.

    firewall=True boots systemd on a pure cgroup v2 hierarchy with bpf() allowed, so that
    IPAddressDeny= is enforced; the host must have a cgroup2 mount at /sys/fs/cgroup/unified.
    Not thread-safe; one thread drives one container."""

    def __init__(self, name, root, firewall=False):
        self.name = name
        self.root = root
        self.firewall = firewall
        self.init_pid = None
        self.nspawn = None
        self._work = tempfile.mkdtemp(prefix=f"voltkeeper-{name}.")
        self.merged = os.path.join(self._work, "merged")
        self.log_path = os.path.join(self._work, "nspawn.log")
        self._cgroup = None
        self._mounted = False
        # Keeps ensure_root from removing the root while this container stands on it.
        self._use = open(root + ".use", "a")
        fcntl.flock(self._use, fcntl.LOCK_SH)
        self._mount_overlay()
        self._write_identity()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _mount_overlay(self):
        upper = os.path.join(self._work, "upper")
        work = os.path.join(self._work, "work")
        for d in (upper, work, self.merged):
            os.mkdir(d)
        out = subprocess.run(
            ["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={self.root},upperdir={upper},workdir={work}", self.merged],
            capture_output=True, text=True, timeout=30)
        if out.returncode == 0:
            self._mounted = True
            return
        # No overlayfs here: a full copy instead (a few hundred MB, some seconds).
        log(f"overlay mount failed ({out.stderr.strip()}); copying the root")
        os.rmdir(self.merged)
        subprocess.run(["cp", "-a", "--reflink=auto", self.root, self.merged], check=True,
                       timeout=300)

    def _write_identity(self):
        with open(os.path.join(self.merged, "etc/hostname"), "w") as f:
            f.write(self.name + "\n")
        with open(os.path.join(self.merged, "etc/hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost\n::1 localhost\n127.0.1.1 {self.name}\n")
        # A fixed machine id keeps one journal directory across reboots.
        with open(os.path.join(self.merged, "etc/machine-id"), "w") as f:
            f.write(uuid.uuid4().hex + "\n")

    def _make_cgroup(self):
        if not os.path.isdir(UNIFIED):
            raise RuntimeError(f"no cgroup2 hierarchy at {UNIFIED} for a firewall boot")
        path = os.path.join(UNIFIED, f"voltkeeper-{self.name}-{os.getpid()}")
        os.makedirs(path, exist_ok=True)
        self._cgroup = path
        return path

    def _remove_cgroup(self):
        if not self._cgroup:
            return
        for _ in range(50):
            for dirpath, _dirs, _files in os.walk(self._cgroup, topdown=False):
                with contextlib.suppress(OSError):
                    os.rmdir(dirpath)
            if not os.path.exists(self._cgroup):
                break
            time.sleep(0.1)
        else:
            log(f"could not remove {self._cgroup}")
        self._cgroup = None

    def boot(self, timeout=120):
        """Boots the container and waits, up to timeout seconds, until systemd inside says
        "running" or "degraded". Raises with the end of nspawn's log if it does not."""
        if self.nspawn is not None:
            raise RuntimeError(f"{self.name} is running already")
        args = ["systemd-nspawn", "-D", self.merged, "--boot", "--register=no", "--keep-unit",
                "--console=passive", "-M", self.name, "--capability=all"]
        env = dict(os.environ)
        preexec = os.setsid
        if self.firewall:
            cgroup = self._make_cgroup()
            args.append("--system-call-filter=bpf")
            env["SYSTEMD_NSPAWN_UNIFIED_HIERARCHY"] = "1"

            def preexec():
                os.setsid()
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))
        with open(self.log_path, "ab") as out:
            self.nspawn = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=subprocess.STDOUT, env=env,
                                           preexec_fn=preexec)
        deadline = time.monotonic() + timeout
        while self.init_pid is None:
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                self._boot_failed("nspawn ended" if self.nspawn.poll() is not None
                                  else "no init appeared")
            self.init_pid = self._find_init()
            if self.init_pid is None:
                time.sleep(0.05)
        state = ""
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                self._boot_failed("nspawn ended")
            out = self.run(["systemctl", "is-system-running"], check=False, timeout=20)
            state = out.stdout.strip()
            if state in ("running", "degraded"):
                return state
            time.sleep(0.2)
        self._boot_failed(f"systemctl is-system-running still says {state!r}")

    def _boot_failed(self, why):
        with open(self.log_path, errors="replace") as f:
            tail = f.read()[-3000:]
        self._stop()
        raise RuntimeError(f"{self.name} did not boot: {why}; nspawn's log ends:\n{tail}")

    def _find_init(self):
        # The container's init is the child of the nspawn process that runs systemd.
        try:
            tasks = os.listdir(f"/proc/{self.nspawn.pid}/task")
        except FileNotFoundError:
            return None
        for task in tasks:
            try:
                with open(f"/proc/{self.nspawn.pid}/task/{task}/children") as f:
                    children = f.read().split()
            except FileNotFoundError:
                continue
            for child in children:
                try:
                    with open(f"/proc/{child}/comm") as f:
                        if f.read().strip() == "systemd":
                            return int(child)
                except FileNotFoundError:
                    continue
        return None

    def run(self, args, check=True, timeout=60, input=None):
        """Runs args inside the container (all its namespaces, a clean environment) and
        returns the CompletedProcess with text stdout and stderr. check=True raises when the
        status is not 0, with both outputs in the message."""
        if self.init_pid is None:
            raise RuntimeError(f"{self.name} is not booted")
        if isinstance(args, str):
            args = ["sh", "-c", args]
        cmd = ["nsenter", "-t", str(self.init_pid), "-a", "env", "-i", "PATH=" + PATH,
               "LANG=C.UTF-8", "HOME=/root"] + list(args)
        out = subprocess.run(cmd, input=input, stdin=None if input is not None
                             else subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=timeout)
        if check and out.returncode != 0:
            raise RuntimeError(f"in {self.name}: {' '.join(args)} exited {out.returncode}\n"
                               f"stdout: {out.stdout[-3000:]}\nstderr: {out.stderr[-3000:]}")
        return out

    def copy_in(self, host_path, path):
        """Copies a host file into the container's tree at path (an absolute path inside),
        keeping its mode; the container may be running or stopped."""
        dest = os.path.join(self.merged, path.lstrip("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(host_path, dest)

    def poweroff(self, timeout=60):
        """Powers the container off from inside and waits for nspawn to end; kills its init by
        pid (then nspawn's) if that takes longer than timeout seconds."""
        if self.nspawn is None:
            return
        if self.init_pid is not None:
            with contextlib.suppress(Exception):
                self.run(["systemctl", "poweroff", "--no-block"], check=False, timeout=20)
        try:
            self.nspawn.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            log(f"{self.name}: poweroff hung; killing its init {self.init_pid}")
            self._stop()
        self.nspawn = None
        self.init_pid = None
        self._remove_cgroup()

    def _stop(self):
        for pid in (self.init_pid, self.nspawn.pid if self.nspawn else None):
            if pid is None:
                continue
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        if self.nspawn is not None:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.nspawn.wait(timeout=30)
        self.nspawn = None
        self.init_pid = None
        self._remove_cgroup()

    def reboot(self, timeout=120):
        """Powers off, then boots the same tree again (everything written inside is kept)."""
        self.poweroff()
        return self.boot(timeout)

    def close(self):
        """Powers off if running, unmounts and removes the overlay."""
        self.poweroff()
        if self._mounted:
            for _ in range(20):
                if subprocess.run(["umount", self.merged], capture_output=True).returncode == 0:
                    break
                time.sleep(0.2)
            else:
                subprocess.run(["umount", "-l", self.merged], capture_output=True)
            self._mounted = False
        shutil.rmtree(self._work, ignore_errors=True)
        self._use.close()
