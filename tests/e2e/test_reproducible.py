#!/usr/bin/env python3
"""The release built twice from the same commit gives the same bytes.

    test_reproducible.py SOURCE_DIR

Run as root. The commit checked out in SOURCE_DIR is exported (`git archive`) into two directories of
different names and depths, and `scripts/release.sh` builds each, one after the other, so at two
different times: the stripped static binary, the Debian package and the container image must be the
same (SHA-256 digests, image IDs). Where they differ, diffoscope's view of the first differing file
is printed when Debian's diffoscope is installed.
"""
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_container  # the image's debian:12 base, bootstrapped when podman does not hold it

SOURCE = os.path.abspath(sys.argv[1])


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def release(tree, out, epoch):
    start = time.monotonic()
    r = subprocess.run([os.path.join(tree, "scripts", "release.sh"), out], capture_output=True, text=True,
                       timeout=3600, env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
    if r.returncode != 0:
        raise AssertionError(f"release.sh in {tree}: status {r.returncode}\n{r.stdout[-3000:]}{r.stderr[-3000:]}")
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"packages made in {out}: {debs}")
    # The image is kept as an archive of its own for diffoscope, since the second build takes its tag.
    image = os.path.join(out, "image.tar")
    subprocess.run(["podman", "save", "-q", "--format", "oci-archive", "-o", image, "greeter:release"],
                   check=True, timeout=600)
    built = {"binary": os.path.join(out, "greeter"), "package": debs[0], "image": image}
    digests = {"binary": sha256(built["binary"]), "package": sha256(built["package"]),
               "image": open(os.path.join(out, "image-id")).read().strip()}
    print(f"     {tree}: built in {time.monotonic() - start:.0f} s: {digests}", flush=True)
    return built, digests


def main():
    if os.geteuid() != 0:
        sys.exit("needs root: it builds with podman")
    epoch = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], capture_output=True, text=True,
                           check=True).stdout.strip()
    with tempfile.NamedTemporaryFile("w", suffix=".conf") as conf, \
            tempfile.TemporaryDirectory(dir="/var/tmp") as tmp:
        conf.write(test_container.CONF)  # podman's runtime and limits, as the container test has them
        conf.flush()
        os.environ["CONTAINERS_CONF"] = conf.name
        test_container.make_base()
        trees = [os.path.join(tmp, "a"), os.path.join(tmp, "second", "tree-b")]
        results = []
        for tree in trees:
            os.makedirs(tree)
            archive = subprocess.Popen(["git", "-C", SOURCE, "archive", "HEAD"], stdout=subprocess.PIPE)
            subprocess.run(["tar", "-x", "-C", tree], stdin=archive.stdout, check=True)
            if archive.wait() != 0:
                raise AssertionError("git archive failed")
            results.append(release(tree, os.path.join(tree, "out"), epoch))
            time.sleep(2)  # the second build starts at another second, whatever the first took
        (first, a), (second, b) = results
        subprocess.run(["podman", "rmi", "-f", "greeter:release"], capture_output=True)
        differing = [what for what in a if a[what] != b[what]]
        for what in differing:
            print(f"FAIL {what}: {a[what]} against {b[what]}")
        if differing and shutil.which("diffoscope"):
            what = differing[0]
            r = subprocess.run(["diffoscope", "--text", "-", "--max-report-size", "200000", first[what],
                                second[what]], capture_output=True, text=True, timeout=1800)
            print(r.stdout[-20000:])
        if differing:
            sys.exit(1)
        print("ok   the binary, the package and the image are the same from both builds")


if __name__ == "__main__":
    main()
