#!/usr/bin/env python3
"""The release, for amd64 and arm64, built twice from the same commit: the same bytes.

    test_release.py SOURCE_DIR

Run as root. The commit checked out in SOURCE_DIR is exported (`git archive`) into two directories of
different names and depths, and `scripts/release.sh` builds each, one after the other, so at two
different times. The static binaries, the Debian packages and the manifest list must have the same
SHA-256 digests, and the images the same IDs; where they differ, diffoscope's view of the first
differing file is printed when Debian's diffoscope is installed. Then what was built for arm64 is
checked to be for arm64: the binary's machine, the package's architecture, the image's platform and
the manifest list's two platforms. Last, each image holds the binary published beside it and its
user's files, nothing else.
"""
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import test_container  # the image's debian:12 base, bootstrapped when podman does not hold it
from wire import check, run

SOURCE = os.path.abspath(sys.argv[1])
ARCHES = ("amd64", "arm64")


def release(tree, epoch):
    """Builds the release of `tree`; returns its output directory and what identifies each thing in it."""
    start = time.monotonic()
    out = os.path.join(tree, "out")
    run(os.path.join(tree, "scripts", "release.sh"), out, timeout=3600, env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
    built = {}
    for line in open(os.path.join(out, "SHA256SUMS")):
        digest, name = line.split()
        built[os.path.normpath(name)] = digest
    for arch in ARCHES:
        built[f"image {arch}"] = open(os.path.join(out, f"image-id-{arch}")).read().strip()
        # Kept as an archive for diffoscope, since the second build takes the tag.
        run("podman", "save", "-q", "--format", "oci-archive", "-o", os.path.join(out, f"image {arch}"),
            f"greeter:release-{arch}")
    print(f"     {tree}: built in {time.monotonic() - start:.0f} s", flush=True)
    return out, built


def for_arm64(out):
    machine = run("file", "-b", os.path.join(out, "arm64", "greeter"))
    if "ARM aarch64" not in machine or "statically linked" not in machine:
        raise AssertionError(f"arm64/greeter: {machine}")
    deb = glob.glob(os.path.join(out, "*_arm64.deb"))[0]
    check(run("dpkg-deb", "-f", deb, "Architecture").strip(), "arm64", "the arm64 package's architecture")
    check(run("podman", "image", "inspect", "-f", "{{.Os}}/{{.Architecture}}", "greeter:release-arm64").strip(),
          "linux/arm64", "the arm64 image's platform")
    platforms = [m["platform"]["architecture"] for m in json.load(open(os.path.join(out, "manifest-list.json")))["manifests"]]
    check(sorted(platforms), sorted(ARCHES), "the manifest list's platforms")
    print(f"     arm64: {machine.split(',')[1].strip()}, static; package arm64; image linux/arm64; "
          f"manifest list {', '.join(platforms)}")


def images_hold_the_binaries(built):
    for arch in ARCHES:
        image = f"greeter:release-{arch}"
        root = run("podman", "image", "mount", image).strip()
        try:
            files = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names)
            check(files, ["etc/group", "etc/passwd", "usr/local/bin/greeter"], f"{image}: its files")
            with open(os.path.join(root, "usr/local/bin/greeter"), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        finally:
            run("podman", "image", "unmount", image)
        check(digest, built[f"{arch}/greeter"], f"{image}: its binary's digest against {arch}/greeter")
    print("     each image holds the published binary of its architecture")


def main():
    if os.geteuid() != 0:
        sys.exit("needs root: it builds with podman")
    epoch = run("git", "-C", SOURCE, "log", "-1", "--format=%ct").strip()
    with tempfile.NamedTemporaryFile("w", suffix=".conf") as conf, \
            tempfile.TemporaryDirectory(dir="/var/tmp") as tmp:
        conf.write(test_container.CONF)  # podman's runtime and limits, as the container test has them
        conf.flush()
        os.environ["CONTAINERS_CONF"] = conf.name
        test_container.make_base()
        results = []
        for tree in (os.path.join(tmp, "a"), os.path.join(tmp, "second", "tree-b")):
            os.makedirs(tree)
            archive = subprocess.Popen(["git", "-C", SOURCE, "archive", "HEAD"], stdout=subprocess.PIPE)
            subprocess.run(["tar", "-x", "-C", tree], stdin=archive.stdout, check=True)
            check(archive.wait(), 0, "git archive's status")
            results.append(release(tree, epoch))
            time.sleep(2)  # the second build starts at another second, whatever the first took
        (first, a), (second, b) = results
        check(sorted(a), sorted(b), "what each build made")
        differing = [name for name in a if a[name] != b[name]]
        for name in differing:
            print(f"FAIL {name}: {a[name]} against {b[name]}")
        if differing and shutil.which("diffoscope"):
            name = differing[0]
            r = subprocess.run(["diffoscope", "--text", "-", "--max-report-size", "200000",
                                os.path.join(first, name), os.path.join(second, name)],
                               capture_output=True, text=True, timeout=1800)
            print(r.stdout[-20000:])
        failed = bool(differing)
        if not failed:
            print(f"ok   the same from both builds: {', '.join(sorted(a))}")
        for name, test in (("built for arm64", lambda: for_arm64(second)),
                           ("images of the published binaries", lambda: images_hold_the_binaries(b))):
            try:
                test()
                print(f"ok   {name}")
            except AssertionError as e:
                failed = True
                print(f"FAIL {name}: {e}")
        subprocess.run(["podman", "manifest", "rm", "greeter:release"], capture_output=True)
        subprocess.run(["podman", "rmi", "-f"] + [f"greeter:release-{arch}" for arch in ARCHES], capture_output=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
