#!/usr/bin/env python3
"""Checks the deployment files under packaging/ against what the service needs.

    test_packaging.py systemd BINARY   the systemd unit: required settings, then `systemd-analyze
                                       verify` on a copy that runs BINARY, where that tool works
    test_packaging.py manifest         what of the Kubernetes manifest no run here shows: the
                                       Service's selector and port, the probes' port, the stop

The container image and the manifest's pod are built and run for real by tests/e2e/test_container.py.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT = os.path.join(HERE, "greeter.service")
MANIFEST = os.path.join(HERE, "kubernetes.yaml")
INSTALLED = "/usr/local/bin/greeter"  # `cmake --install` with CMake's default prefix
SECURITY_EXPOSURE = 2.0  # the most `systemd-analyze security` may score the unit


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

        # The sandbox's score (0 is fully confined, 10 not at all), as `systemd-analyze security`
        # gives it for the installed unit.
        r = subprocess.run([tool, "security", "--offline=true", copy], capture_output=True, text=True, timeout=60)
        m = re.search(r"Overall exposure level for greeter\.service: (\d+\.\d+)", r.stdout)
        if not m:
            fail(f"systemd-analyze security gave no score: {r.stdout[-500:]}{r.stderr[-500:]}")
        if float(m.group(1)) > SECURITY_EXPOSURE:
            fail(f"the unit's exposure is {m.group(1)}, over {SECURITY_EXPOSURE}")
    print(f"ok   systemd-analyze security: exposure {m.group(1)}")


# ---- Kubernetes ----
# The image and the Deployment's pod are built and run by tests/e2e/test_container.py (podman build,
# podman kube play). What no run here shows is checked on the manifest itself: that the Service
# reaches the pods, that the probes ask the container's port, and that a stop's sleep fits its grace.

def dig(obj, *keys):
    for k in keys:
        if not isinstance(obj, (dict, list)):
            fail(f"missing {'.'.join(map(str, keys))}")
        try:
            obj = obj[k]
        except (KeyError, IndexError):
            fail(f"missing {'.'.join(map(str, keys))}")
    return obj


def check_manifest():
    with open(MANIFEST) as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    kinds = {d.get("kind"): d for d in docs}
    if sorted(kinds) != ["Deployment", "Service"] or len(docs) != 2:
        fail(f"the manifest should hold one Deployment and one Service: {[d.get('kind') for d in docs]}")
    dep, svc = kinds["Deployment"], kinds["Service"]

    labels = dig(dep, "spec", "template", "metadata", "labels")
    for what, selector in (("Deployment", dig(dep, "spec", "selector", "matchLabels")),
                           ("Service", dig(svc, "spec", "selector"))):
        if not selector or any(labels.get(k) != v for k, v in selector.items()):
            fail(f"the {what} selector {selector} does not match the pod labels {labels}")

    pod = dig(dep, "spec", "template", "spec")
    c = dig(pod, "containers", 0)
    ports = {p.get("name"): p["containerPort"] for p in dig(c, "ports")}

    def port_number(p):
        return ports.get(p) if isinstance(p, str) else p

    for probe in ("readinessProbe", "livenessProbe"):
        get = dig(c, probe, "httpGet")
        if port_number(get.get("port")) != 8080:
            fail(f"{probe} should ask port 8080: {get}")
    if [port_number(p.get("targetPort")) for p in dig(svc, "spec", "ports")] != [8080]:
        fail(f"the Service should forward to 8080: {dig(svc, 'spec', 'ports')}")

    # A pod being stopped keeps serving through the sleep while its endpoint is withdrawn; the grace
    # period starts with the sleep and must outlast it, or the pod is killed in its sleep.
    sleep = dig(c, "lifecycle", "preStop", "sleep", "seconds")
    grace = dig(pod, "terminationGracePeriodSeconds")
    if not 5 <= sleep < grace:
        fail(f"preStop sleeps {sleep} s with a grace period of {grace} s: want at least 5 s, within the grace")
    print("ok   kubernetes.yaml")


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "systemd" and len(sys.argv) == 3:
        check_systemd(sys.argv[2])
    elif what == "manifest" and len(sys.argv) == 2:
        check_manifest()
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAIL {e}")
        sys.exit(1)
