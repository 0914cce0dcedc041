# syntax=docker/dockerfile:1
# Mirvane in a container image of its own: the fully static program and
# nothing it does not use. Build and run from the top of the source tree:
#
#   docker build -t mirvane .
#   docker run -d --name mirvane --network host -v mirvane-data:/data \
#       -e TZ=Asia/Shanghai mirvane
#
# The configuration file is /data/transfer_config.txt, in the volume, written
# there on the first start. The start-up timestamps are UTC unless TZ names a
# zone: the image carries the zone data for that.
#
# scripts/release.sh makes the same image without a container engine
# (dist/mirvane-VERSION-oci.tar): packaging/oci_image.py lays out the root file
# system for both and reads this stage's ENV, VOLUME, WORKDIR and ENTRYPOINT
# for the archive, so a change here reaches both.

FROM debian:12 AS build
RUN apt-get update \
    && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        binutils cmake dpkg-dev g++ libasio-dev liburing-dev make python3 tzdata \
    && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DMIRVANE_BUILD_TESTS=OFF \
    && cmake --build /build -j"$(nproc)" --target mirvane_static \
    && strip --strip-all -o /build/mirvane /build/mirvane_static \
    && python3 /src/packaging/oci_image.py rootfs --dockerfile /src/Dockerfile \
        --binary /build/mirvane --license /src/LICENSE --zoneinfo /usr/share/zoneinfo /image

FROM scratch
COPY --from=build /image/ /
ENV TZ=UTC
VOLUME ["/data"]
WORKDIR /data
ENTRYPOINT ["/usr/bin/mirvane"]
