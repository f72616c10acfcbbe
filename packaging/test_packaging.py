#!/usr/bin/env python3
"""Checks the deployment files under packaging/ against what the service needs.

    test_packaging.py systemd BINARY   the systemd unit: required settings, then `systemd-analyze
                                       verify` on a copy that runs BINARY, where that tool works
    test_packaging.py container        the Containerfile and the Kubernetes manifest

Neither a container engine nor a cluster is needed: the files are parsed and their keys checked.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
UNIT = os.path.join(HERE, "greeter.service")
CONTAINERFILE = os.path.join(HERE, "Containerfile")
MANIFEST = os.path.join(HERE, "kubernetes.yaml")
INSTALLED = "/usr/local/bin/greeter"  # `cmake --install` with CMake's default prefix


def fail(message):
    raise AssertionError(message)


# ---- systemd unit ----

def parse_unit(text):
    """Returns {section: [(key, value), ...]}; systemd allows a key more than once."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], [])
        elif "=" in line and current is not None:
            key, value = line.split("=", 1)
            current.append((key.strip(), value.strip()))
        else:
            fail(f"unit line outside a section or without '=': {line!r}")
    return sections


def values(unit, section, key):
    return [v for k, v in unit.get(section, []) if k == key]


def check_unit_settings(unit):
    required = [
        ("Service", "ExecStart", INSTALLED),
        ("Service", "DynamicUser", "yes"),
        ("Service", "NoNewPrivileges", "yes"),
        ("Service", "ProtectSystem", "strict"),
        ("Service", "PrivateTmp", "yes"),
        ("Service", "CapabilityBoundingSet", ""),  # port 8080 needs no capability
        ("Service", "AmbientCapabilities", ""),
        ("Service", "RestrictAddressFamilies", "AF_INET AF_INET6"),
        ("Service", "Restart", "on-failure"),
        ("Install", "WantedBy", "multi-user.target"),
    ]
    for section, key, want in required:
        got = values(unit, section, key)
        if got != [want]:
            fail(f"[{section}] {key}: got {got}, want [{want!r}]")
    limit = values(unit, "Service", "LimitNOFILE")
    if len(limit) != 1 or not limit[0].isdigit() or int(limit[0]) < 65536:
        fail(f"[Service] LimitNOFILE should raise the open-files limit to at least 65536: {limit}")
    for key in ("ProtectHome", "PrivateDevices", "ProtectKernelTunables", "ProtectKernelModules",
                "ProtectControlGroups", "RestrictNamespaces", "RestrictSUIDSGID", "LockPersonality"):
        if values(unit, "Service", key) != ["yes"]:
            fail(f"[Service] {key}=yes is missing")
    # Settings that would break the service or its rules.
    service = dict(unit.get("Service", []))
    if service.get("KillSignal", "SIGTERM") != "SIGTERM":
        fail("stopping must send SIGTERM, which ends the service at once")
    if service.get("User", "") in ("root", "0"):
        fail("the service must not run as root")
    if service.get("ProcSubset") == "pid":
        fail("ProcSubset=pid hides /proc/sys/net/core/somaxconn, the listen backlog")
    if any("@resources" in v for v in values(unit, "Service", "SystemCallFilter")):
        fail("filtering @resources blocks setrlimit, which raises the open-files limit at start")


def systemd_analyze_works(tool, tmp):
    """True when `systemd-analyze verify` accepts a trivial unit silently on this machine."""
    probe = os.path.join(tmp, "probe.service")
    with open(probe, "w") as f:
        f.write("[Service]\nExecStart=/bin/true\n")
    try:
        r = subprocess.run([tool, "verify", probe], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0 and not (r.stdout + r.stderr).strip()


def verify(tool, path):
    r = subprocess.run([tool, "verify", path], capture_output=True, text=True, timeout=60)
    return r.returncode, (r.stdout + r.stderr).strip()


def check_systemd(binary):
    with open(UNIT) as f:
        text = f.read()
    check_unit_settings(parse_unit(text))
    print("ok   unit settings")

    tool = shutil.which("systemd-analyze")
    with tempfile.TemporaryDirectory() as tmp:
        if not tool or not systemd_analyze_works(tool, tmp):
            print("skip systemd-analyze verify: the tool is missing or does not work here")
            return
        # The installed path need not exist on this machine: verify a copy that runs the built binary.
        copy = os.path.join(tmp, "greeter.service")
        with open(copy, "w") as f:
            f.write(re.sub(r"(?m)^ExecStart=.*$", "ExecStart=" + os.path.abspath(binary), text))
        code, out = verify(tool, copy)
        if code != 0 or out:
            fail(f"systemd-analyze verify: status {code}\n{out}")
        # A misspelt value must be reported, so a silent verify above means something.
        broken = os.path.join(tmp, "broken", "greeter.service")
        os.mkdir(os.path.dirname(broken))
        with open(copy) as src, open(broken, "w") as dst:
            dst.write(src.read().replace("ProtectSystem=strict", "ProtectSystem=stricter"))
        if not verify(tool, broken)[1]:
            fail("systemd-analyze verify reports nothing for a bad value: the check above proves nothing")
    print("ok   systemd-analyze verify")


# ---- container image and Kubernetes ----

def parse_containerfile(text):
    """Returns the stages as lists of (INSTRUCTION, arguments), line continuations joined."""
    joined = re.sub(r"\\\n", " ", "\n".join(l for l in text.splitlines() if not l.lstrip().startswith("#")))
    stages = []
    for line in joined.splitlines():
        if not line.strip():
            continue
        word, _, args = line.strip().partition(" ")
        word, args = word.upper(), args.strip()
        if word == "FROM":
            stages.append([])
        elif not stages:
            fail(f"instruction before the first FROM: {line!r}")
        stages[-1].append((word, args))
    return stages


def deps_packages():
    with open(os.path.join(ROOT, "scripts", "deps.sh")) as f:
        m = re.search(r'^packages="([^"]*)"', f.read(), re.M)
    return set(m.group(1).split())


def check_containerfile():
    with open(CONTAINERFILE) as f:
        stages = parse_containerfile(f.read())
    if len(stages) < 2:
        fail("the Containerfile needs a build stage and a run stage")
    build, run = stages[0], stages[-1]
    if shlex.split(build[0][1]) != ["debian:12", "AS", "build"]:
        fail(f"the build stage should be `FROM debian:12 AS build`: {build[0][1]!r}")
    # The build stage installs a subset of what scripts/deps.sh installs, and copies files that exist.
    installs = " ".join(a for w, a in build if w == "RUN")
    m = re.search(r"apt-get install ((?:-\S+ )*)([^&]+)", installs)
    if not m or not set(m.group(2).split()) <= deps_packages():
        fail(f"the build stage should install packages from scripts/deps.sh: {installs!r}")
    for word, args in build:
        if word == "COPY":
            for src in shlex.split(args)[:-1]:
                if not os.path.exists(os.path.join(ROOT, src)):
                    fail(f"the build stage copies {src}, which is not in the repository")

    if not run[0][1].startswith("gcr.io/distroless/cc-debian12"):
        fail(f"the run stage should be distroless cc on Debian 12: {run[0][1]!r}")
    words = dict(run)  # the last of each instruction in the run stage
    if any(w == "RUN" for w, _ in run):
        fail("the run stage has no shell, so it cannot RUN anything")
    if not any(w == "COPY" and a.startswith("--from=build ") for w, a in run):
        fail("the run stage should copy the binary from the build stage")
    user = words.get("USER", "")
    if not re.fullmatch(r"[1-9]\d*(:[1-9]\d*)?", user):
        fail(f"the run stage should name a non-root USER by number: {user!r}")
    if words.get("EXPOSE") != "8080":
        fail(f"EXPOSE: {words.get('EXPOSE')!r}")
    try:
        entrypoint = json.loads(words.get("ENTRYPOINT", ""))
    except ValueError:
        fail("ENTRYPOINT should be in exec form, a JSON array, so that the service gets SIGTERM itself")
    if entrypoint != [INSTALLED]:
        fail(f"ENTRYPOINT: {entrypoint}")
    return int(user.split(":")[0])


def dig(obj, *keys):
    for k in keys:
        if not isinstance(obj, (dict, list)):
            fail(f"missing {'.'.join(map(str, keys))}")
        try:
            obj = obj[k]
        except (KeyError, IndexError):
            fail(f"missing {'.'.join(map(str, keys))}")
    return obj


def check_manifest(image_user):
    with open(MANIFEST) as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    kinds = {d.get("kind"): d for d in docs}
    if sorted(kinds) != ["Deployment", "Service"] or len(docs) != 2:
        fail(f"the manifest should hold one Deployment and one Service: {[d.get('kind') for d in docs]}")
    dep, svc = kinds["Deployment"], kinds["Service"]

    if dep.get("apiVersion") != "apps/v1" or svc.get("apiVersion") != "v1":
        fail("apiVersion: apps/v1 for the Deployment, v1 for the Service")
    for d in docs:
        if not dig(d, "metadata", "name"):
            fail(f"{d['kind']} has no name")
    if dig(dep, "spec", "replicas") != 3:
        fail("the Deployment should run 3 replicas")
    labels = dig(dep, "spec", "template", "metadata", "labels")
    for what, selector in (("Deployment", dig(dep, "spec", "selector", "matchLabels")),
                           ("Service", dig(svc, "spec", "selector"))):
        if not selector or any(labels.get(k) != v for k, v in selector.items()):
            fail(f"the {what} selector {selector} does not match the pod labels {labels}")

    pod = dig(dep, "spec", "template", "spec")
    containers = dig(pod, "containers")
    if len(containers) != 1:
        fail("one container per pod")
    c = containers[0]
    if not c.get("image"):
        fail("the container has no image")
    ports = {p.get("name"): p["containerPort"] for p in dig(c, "ports")}
    if list(ports.values()) != [8080]:
        fail(f"the container should expose 8080 only: {ports}")

    def port_number(p):
        return ports.get(p) if isinstance(p, str) else p

    for probe in ("readinessProbe", "livenessProbe"):
        get = dig(c, probe, "httpGet")
        if get.get("path") != "/" or port_number(get.get("port")) != 8080:
            fail(f"{probe} should be httpGet on / port 8080: {get}")
    for kind in ("requests", "limits"):
        if set(dig(c, "resources", kind)) != {"cpu", "memory"}:
            fail(f"resources.{kind} should set cpu and memory")
    security = {**pod.get("securityContext", {}), **c.get("securityContext", {})}
    if security.get("runAsNonRoot") is not True:
        fail("runAsNonRoot: true is missing")
    if security.get("runAsUser", image_user) != image_user:
        fail(f"runAsUser {security.get('runAsUser')} differs from the image's USER {image_user}")

    svc_ports = dig(svc, "spec", "ports")
    if [(p.get("port"), port_number(p.get("targetPort"))) for p in svc_ports] != [(80, 8080)]:
        fail(f"the Service should map port 80 to 8080: {svc_ports}")


def check_container():
    user = check_containerfile()
    print("ok   Containerfile")
    check_manifest(user)
    print("ok   kubernetes.yaml")


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "systemd" and len(sys.argv) == 3:
        check_systemd(sys.argv[2])
    elif what == "container" and len(sys.argv) == 2:
        check_container()
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAIL {e}")
        sys.exit(1)
