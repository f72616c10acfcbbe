#!/bin/sh
# Builds what a release publishes from this source tree, for amd64 and arm64 (Debian 12 on amd64, as
# root), the same bytes wherever and whenever it is built:
#
#   scripts/release.sh OUT_DIR
#
#   OUT_DIR/<arch>/greeter             the binary, linked statically and stripped
#   OUT_DIR/greeter_<version>_<arch>.deb  the Debian packages
#   OUT_DIR/image-id-<arch>            the container images' IDs, tagged localhost/greeter:release-<arch>
#   OUT_DIR/manifest-list.json         the manifest list of both images, localhost/greeter:release
#   OUT_DIR/SHA256SUMS                 the digests of the binaries, the packages and the manifest list
#
# arm64 is cross-built with Debian's cross toolchain: nothing runs under emulation. Each architecture
# is compiled once: the package's binary is linked dynamically, the image's and the published one
# statically from the same objects, and the image takes the published binary as it is. Every time
# stamp in the packages and the images is SOURCE_DATE_EPOCH: the time of the last commit unless it is
# set.
set -e
cd "$(dirname "$0")/.."
[ $# -eq 1 ] || { echo "usage: scripts/release.sh OUT_DIR" >&2; exit 2; }
scripts/deps.sh release
out=$(realpath -m "$1")
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH
# What an earlier release into OUT_DIR left goes; nothing else there is touched.
mkdir -p "$out"
rm -rf "$out"/amd64 "$out"/arm64 "$out"/build-amd64 "$out"/build-arm64 "$out"/greeter_*.deb \
       "$out"/image-id-* "$out"/manifest-list.json "$out"/SHA256SUMS

for arch in amd64 arm64; do
    cross=""
    [ "$arch" = arm64 ] && cross=-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
    build="$out/build-$arch"
    # The package: CPack dates every file in it at SOURCE_DATE_EPOCH.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF $cross
    cmake --build "$build"
    (cd "$build" && cpack -G DEB)
    mv "$build"/*.deb "$out/"
    # The binary, linked again from the same objects, statically: only the link flags change.
    cmake -S . -B "$build" -DCMAKE_EXE_LINKER_FLAGS=-static
    cmake --build "$build" --target greeter
    mkdir -p "$out/$arch"
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
    "$strip" -o "$out/$arch/greeter" "$build/greeter"
    chmod 0755 "$out/$arch/greeter"
    touch -d "@$SOURCE_DATE_EPOCH" "$out/$arch/greeter"
    # The image of that binary, its only file besides the user's: podman dates its files, layers and
    # history at SOURCE_DATE_EPOCH. Nothing is built for the image's platform, so nothing runs under
    # emulation.
    podman build --layers=false --network host --timestamp "$SOURCE_DATE_EPOCH" --platform "linux/$arch" \
           --build-arg "BUILDPLATFORM=linux/$(dpkg --print-architecture)" --target prebuilt \
           -f packaging/Containerfile -t "greeter:release-$arch" "$out/$arch"
    podman image inspect -f '{{.Id}}' "greeter:release-$arch" > "$out/image-id-$arch"
    rm -rf "$build"
done

podman manifest rm greeter:release >/dev/null 2>&1 || podman rmi greeter:release >/dev/null 2>&1 || true
podman manifest create greeter:release
for arch in amd64 arm64; do
    podman manifest add greeter:release "containers-storage:localhost/greeter:release-$arch"
done
podman manifest inspect greeter:release > "$out/manifest-list.json"
(cd "$out" && sha256sum amd64/greeter arm64/greeter ./*.deb manifest-list.json > SHA256SUMS && cat SHA256SUMS image-id-*)
