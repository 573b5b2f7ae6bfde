#!/usr/bin/env python3
"""dictra-local's systemd unit, read the way systemd reads it, for stage 75.

CI has no systemd running, so the stage starts the installed service itself:

  unit_tool.py exec-start UNIT ENV_FILE STATE_ROOT OUT_DIR
      writes OUT_DIR/argv and OUT_DIR/environ (NUL-separated): the command
      line of the unit's ExecStart= and the variables of its Environment=
      and EnvironmentFile= lines (the file's win), expanded as systemd
      expands them ($NAME: the value's words; ${NAME}: the value as one
      word; %S: STATE_ROOT, where systemd would put /var/lib).

  unit_tool.py check-trace UNIT TRACE PROGRAM STATE_DIR
      reads an `strace -f` log of a run of PROGRAM and says what of it the
      unit's sandbox would have refused: system calls outside
      SystemCallFilter=, sockets of families outside
      RestrictAddressFamilies=, files written outside the state directory
      and the private /tmp (ProtectSystem=strict), files opened under
      /home, /root or /run/user (ProtectHome=), /proc files of the system
      (ProcSubset=pid), devices a private /dev lacks (PrivateDevices=),
      writable executable memory (MemoryDenyWriteExecute=) and new
      namespaces (RestrictNamespaces=). Exit 1, with each finding, if any.

Only what this unit uses is understood; anything else in it is an error, so
that a change to the unit cannot make the stage run a different command
than systemd would.
"""

import os
import re
import shlex
import subprocess
import sys

NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*$")


def read_unit(path):
    """{section: {key: [values in order]}}, with continuation lines joined."""
    sections, section, pending = {}, None, ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = pending + raw.rstrip("\n")
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            stripped = line.strip()
            if not stripped or stripped[0] in "#;":
                continue
            if stripped.startswith("[") and stripped.endswith("]"):
                section = sections.setdefault(stripped[1:-1], {})
                continue
            if section is None or "=" not in stripped:
                sys.exit(f"unit_tool: {path}: cannot read line: {line}")
            key, value = stripped.split("=", 1)
            section.setdefault(key.strip(), []).append(value.strip())
    return sections


def read_environment_file(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            key, sep, value = line.partition("=")
            if not sep or not NAME.match(key.strip()) or value.endswith("\\"):
                sys.exit(f"unit_tool: {path}:{number}: not a NAME=VALUE line: {line}")
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            values[key.strip()] = value
    return values


def expand_word(word, env, state_root):
    if "%" in word:
        word = re.sub(r"%(.)", lambda m: {"S": state_root, "%": "%"}.get(m.group(1)) or
                      sys.exit(f"unit_tool: specifier %{m.group(1)} is not understood"), word)
    whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
    if whole:
        return env.get(whole.group(1), "").split()
    if re.search(r"\$(?!\{)", word):
        sys.exit(f"unit_tool: a $NAME inside a word is not understood: {word}")
    return [re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word)]


def exec_start(unit_path, env_path, state_root, out_dir):
    service = read_unit(unit_path).get("Service", {})
    env = {}
    for line in service.get("Environment", []):
        for assignment in shlex.split(line):
            key, sep, value = assignment.partition("=")
            if not sep or not NAME.match(key):
                sys.exit(f"unit_tool: Environment={line} is not understood")
            env[key] = value
    files = service.get("EnvironmentFile", [])
    if len(files) != 1:
        sys.exit("unit_tool: the unit must have one EnvironmentFile= line")
    env.update(read_environment_file(env_path))
    commands = service.get("ExecStart", [])
    if len(commands) != 1:
        sys.exit("unit_tool: the unit must have one ExecStart= line")
    words = shlex.split(commands[0])
    if not words or not words[0].startswith("/"):
        sys.exit(f"unit_tool: ExecStart= must start with an absolute path: {commands[0]}")
    argv = []
    for word in words:
        argv.extend(expand_word(word, env, state_root))
    with open(os.path.join(out_dir, "argv"), "w", encoding="utf-8") as f:
        f.write("".join(arg + "\0" for arg in argv))
    with open(os.path.join(out_dir, "environ"), "w", encoding="utf-8") as f:
        f.write("".join(f"{k}={v}\0" for k, v in env.items()))


def syscall_group(name, seen=None):
    """The system calls of a systemd-analyze syscall-filter group, nested groups included."""
    seen = set() if seen is None else seen
    if name in seen:
        return set()
    seen.add(name)
    listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name], check=True,
                             capture_output=True, text=True).stdout
    calls = set()
    for line in listing.splitlines()[1:]:
        item = line.strip()
        if not item or item.startswith("#"):
            continue
        calls |= syscall_group(item, seen) if item.startswith("@") else {item}
    return calls


def allowed_syscalls(filters):
    allowed = None
    for line in filters:
        deny = line.startswith("~")
        items = set()
        for item in line.lstrip("~").split():
            items |= syscall_group(item) if item.startswith("@") else {item}
        if allowed is None:
            if deny:
                sys.exit("unit_tool: a SystemCallFilter= that starts as a deny list is not understood")
            allowed = items
        else:
            allowed = allowed - items if deny else allowed | items
    # Always permitted, whatever the filter says.
    return (allowed or set()) | {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"}


CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)$")
RESULT = re.compile(r"\)\s+=\s+(-?\d+|0x[0-9a-f]+|\?)")
# Reads that the sandbox hides and the program does without, each with why.
HIDDEN_AND_HARMLESS = {
    # glibc's malloc asks whether overcommit is strict (2) before it gives a
    # thread arena's freed top back; unreadable, it takes the answer "no",
    # as on a default system, and gives the memory back with madvise.
    "/proc/sys/vm/overcommit_memory",
}
PRIVATE_DEVICES = re.compile(r"/dev/(null|zero|full|random|urandom|tty|ptmx|pts(/.*)?|shm(/.*)?|stdin|stdout|stderr|fd/.*)$")


def trace_calls(trace_path, program):
    """(name, arguments and result text, succeeded) of every call PROGRAM made, from its execve on."""
    started = False
    unfinished = {}
    with open(trace_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            match = CALL.match(line.rstrip("\n"))
            if not match:
                continue
            pid, resumed, name, rest = match.groups()
            if resumed:
                name, rest = resumed, unfinished.pop((pid, resumed), "") + rest
            elif rest.endswith("<unfinished ...>"):
                unfinished[(pid, name)] = rest[: -len("<unfinished ...>")]
                continue
            if not started:
                started = name == "execve" and rest.startswith(f'"{program}"') and rest.endswith("= 0")
                continue
            result = RESULT.search(rest)
            yield name, rest, bool(result) and not result.group(1).startswith("-")
    if not started:
        sys.exit(f"unit_tool: the trace holds no successful execve of {program}")
    for (_, name), rest in unfinished.items():
        yield name, rest, True  # it never returned: the process ended in it


def first_path(arguments):
    match = re.search(r'"((?:[^"\\]|\\.)*)"', arguments)
    return match.group(1) if match else None


def under(path, directory):
    return path == directory or path.startswith(directory.rstrip("/") + "/")


def check_trace(unit_path, trace_path, program, state_dir):
    service = read_unit(unit_path).get("Service", {})

    def setting(key):
        values = service.get(key, [])
        return values[-1] if values else ""

    allowed = allowed_syscalls(service.get("SystemCallFilter", []))
    families = set(" ".join(service.get("RestrictAddressFamilies", [])).split())
    writable = [state_dir]
    if setting("PrivateTmp") == "yes":
        writable += ["/tmp", "/var/tmp"]
    writable += " ".join(service.get("ReadWritePaths", [])).split()
    findings = {}

    def find(kind, detail):
        findings.setdefault((kind, detail), 0)
        findings[(kind, detail)] += 1

    calls, kinds = 0, set()
    for name, rest, ok in trace_calls(trace_path, program):
        calls += 1
        kinds.add(name)
        if service.get("SystemCallFilter") and name not in allowed:
            find("system call outside SystemCallFilter=", name)
        if not ok:
            continue
        if name == "socket" and families:
            family = rest.split(",", 1)[0].strip()
            if family not in families:
                find("socket family outside RestrictAddressFamilies=", family)
        if setting("MemoryDenyWriteExecute") == "yes":
            if name in ("mmap", "mmap2") and "PROT_WRITE" in rest and "PROT_EXEC" in rest:
                find("writable executable mapping (MemoryDenyWriteExecute=)", name)
            if name in ("mprotect", "pkey_mprotect") and "PROT_EXEC" in rest:
                find("memory made executable (MemoryDenyWriteExecute=)", name)
        if setting("RestrictNamespaces") == "yes" and name in ("clone", "clone3", "unshare", "setns") and \
                "CLONE_NEW" in rest:
            find("new namespace (RestrictNamespaces=)", name)
        path = first_path(rest)
        if not path or not path.startswith("/"):
            continue
        writes = name in ("mkdir", "mkdirat", "unlink", "unlinkat", "rename", "renameat", "renameat2", "link",
                          "linkat", "symlink", "symlinkat", "chmod", "fchmodat", "truncate", "mknod", "mknodat") or \
            (name in ("open", "openat", "creat") and re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", rest))
        if setting("ProtectSystem") == "strict" and writes and not path.startswith(("/dev/", "/proc/")) and \
                not any(under(path, d) for d in writable):
            find("written outside the state directory (ProtectSystem=strict)", path)
        if setting("ProtectHome") == "yes" and any(under(path, d) for d in ("/home", "/root", "/run/user")):
            find("a home directory (ProtectHome=)", path)
        if setting("ProcSubset") == "pid" and path.startswith("/proc/") and path not in HIDDEN_AND_HARMLESS and \
                not re.match(r"/proc/(self|thread-self|\d+)(/|$)", path):
            find("a system /proc file (ProcSubset=pid)", path)
        if setting("PrivateDevices") == "yes" and path.startswith("/dev/") and not PRIVATE_DEVICES.match(path):
            find("a device a private /dev lacks (PrivateDevices=)", path)

    for (kind, detail), count in sorted(findings.items()):
        print(f"unit_tool: {kind}: {detail} ({count}x)")
    if not findings:
        print(f"unit_tool: {calls} calls of {len(kinds)} kinds, {len(allowed)} system calls allowed: "
              "nothing the sandbox would refuse")
    return 1 if findings else 0


def main(argv):
    if len(argv) == 6 and argv[1] == "exec-start":
        exec_start(*argv[2:])
        return 0
    if len(argv) == 6 and argv[1] == "check-trace":
        return check_trace(*argv[2:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
