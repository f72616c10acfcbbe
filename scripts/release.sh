#!/bin/sh
# Builds what a release publishes from this source tree (Debian 12, as root), the same bytes wherever
# and whenever it is built:
#
#   scripts/release.sh OUT_DIR
#
#   OUT_DIR/greeter                    the binary, linked statically and stripped
#   OUT_DIR/greeter_<version>_amd64.deb  the Debian package
#   OUT_DIR/image-id                   the ID of the container image, tagged localhost/greeter:release
#
# Every time stamp in the package and the image is SOURCE_DATE_EPOCH: the time of the last commit
# unless it is set. Compare a build with a published one by their SHA-256 digests and image IDs.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
out=$(realpath -m "$1")
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH
rm -rf "$out"
mkdir -p "$out"

# The binary as the image holds it.
cmake -S . -B "$out/build-static" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF \
      -DCMAKE_EXE_LINKER_FLAGS=-static
cmake --build "$out/build-static" --target greeter
strip -o "$out/greeter" "$out/build-static/greeter"

# The package: CPack dates every file in it at SOURCE_DATE_EPOCH.
cmake -S . -B "$out/build-deb" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF
cmake --build "$out/build-deb"
(cd "$out/build-deb" && cpack -G DEB)
mv "$out"/build-deb/*.deb "$out/"

# The image: podman dates its files, layers and history at SOURCE_DATE_EPOCH.
podman build --layers=false --network host --timestamp "$SOURCE_DATE_EPOCH" -f packaging/Containerfile \
       -t greeter:release .
podman image inspect -f '{{.Id}}' greeter:release > "$out/image-id"
rm -rf "$out/build-static" "$out/build-deb"
(cd "$out" && sha256sum greeter ./*.deb && cat image-id)
