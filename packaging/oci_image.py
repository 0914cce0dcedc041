#!/usr/bin/env python3
"""The container image of the static Linux program, without a container engine.

The Dockerfile at the top of the source tree describes the image; this script
is the one place that lays out its root file system, so that `docker build`
(whose build stage runs `rootfs`) and the release (which runs `archive`) make
the same image:

  /usr/bin/mirvane                   the static binary, the entry point
  /usr/share/doc/mirvane/LICENSE     its licence
  /usr/share/zoneinfo/...            zone data, so that TZ=Area/City works
  /data                              the working directory and volume

`archive` writes that image as an OCI image layout in one tar file (one
gzip-compressed layer, its config, a manifest, index.json, oci-layout), with
Docker's manifest.json beside it, as `docker save` writes, so that `docker
load`, `podman load` and `skopeo copy oci-archive:...` read it. The image's config (entry point, working directory, volumes,
environment) is read from the Dockerfile's last stage, so the two cannot
drift apart: an instruction there that this script does not carry over stops
it. The archive is reproducible: every time is SOURCE_DATE_EPOCH (0 when
unset), entries are sorted, owned by 0:0 with fixed modes, and the gzip header
holds neither name nor time, so the same inputs give the same bytes.

Usage:
  oci_image.py rootfs  --dockerfile F --binary B --license L --zoneinfo Z DIR
  oci_image.py archive --dockerfile F --binary B --license L --zoneinfo Z
                       --version V --output FILE
"""
import argparse
import datetime
import gzip
import hashlib
import io
import json
import os
import shlex
import sys
import tarfile

# What `docker build` puts into an image whose base sets no PATH (FROM
# scratch); carried over so that both images hold the same environment.
DEFAULT_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BINARY = "usr/bin/mirvane"
LICENSE = "usr/share/doc/mirvane/LICENSE"
ZONEINFO = "usr/share/zoneinfo"
# right/ holds the zones again, counting leap seconds, which no system clock
# does: half the data for nothing. localtime points at /etc/localtime, which a
# container does not have.
ZONEINFO_LEFT_OUT = {"right", "localtime"}
# The ELF machines this binary is built for, by their OCI architecture names.
ELF_MACHINES = {62: "amd64", 183: "arm64"}

MEDIA_INDEX = "application/vnd.oci.image.index.v1+json"
MEDIA_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
MEDIA_CONFIG = "application/vnd.oci.image.config.v1+json"
MEDIA_LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"


class Failure(Exception):
    pass


def dockerfile_instructions(path):
    """The last stage's instructions (after its FROM), as (keyword, arguments) pairs."""
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    instructions, current = [], ""
    for line in lines:
        if not current and (not line.strip() or line.lstrip().startswith("#")):
            continue
        if line.endswith("\\"):
            current += line[:-1] + " "
            continue
        current += line
        keyword, _, arguments = current.strip().partition(" ")
        instructions.append((keyword.upper(), arguments.strip()))
        current = ""
    starts = [i for i, (keyword, _) in enumerate(instructions) if keyword == "FROM"]
    if not starts:
        raise Failure(f"{path}: no FROM")
    first = starts[-1]
    if instructions[first][1].split()[0] != "scratch":
        raise Failure(f"{path}: the last stage is not FROM scratch; this image has one layer")
    return instructions[first + 1:]


def json_list(keyword, arguments):
    try:
        value = json.loads(arguments)
    except json.JSONDecodeError:
        value = None
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise Failure(f"Dockerfile: {keyword} must be a JSON list of strings: {arguments}")
    return value


def image_config(dockerfile):
    """The runtime part of the image config ("config" in the OCI config JSON)."""
    config = {"Env": [DEFAULT_PATH]}
    copies = 0
    for keyword, arguments in dockerfile_instructions(dockerfile):
        if keyword == "ENTRYPOINT":
            config["Entrypoint"] = json_list(keyword, arguments)
        elif keyword == "CMD":
            config["Cmd"] = json_list(keyword, arguments)
        elif keyword == "WORKDIR":
            config["WorkingDir"] = os.path.normpath(os.path.join(config.get("WorkingDir", "/"), arguments))
        elif keyword == "VOLUME":
            names = json_list(keyword, arguments) if arguments.startswith("[") else arguments.split()
            config.setdefault("Volumes", {}).update({name: {} for name in names})
        elif keyword == "USER":
            config["User"] = arguments
        elif keyword == "ENV":
            words = shlex.split(arguments)
            if not all("=" in word for word in words):
                raise Failure(f"Dockerfile: write ENV as NAME=VALUE: {arguments}")
            for word in words:
                name = word.split("=", 1)[0]
                config["Env"] = [e for e in config["Env"] if e.split("=", 1)[0] != name] + [word]
        elif keyword == "COPY" and arguments.split()[-1] == "/":
            # The root file system this script lays out, copied whole.
            copies += 1
        else:
            raise Failure(f"Dockerfile: the archive does not carry '{keyword} {arguments}' over")
    if copies != 1:
        raise Failure("Dockerfile: the last stage must copy the root file system to / once")
    if "Entrypoint" not in config or config["Entrypoint"][0] != "/" + BINARY:
        raise Failure(f"Dockerfile: the entry point must be /{BINARY}")
    return config


class Entry:
    """One member of the root file system: a directory, a file or a symbolic link."""

    def __init__(self, path, kind, mode=0o755, data=b"", target=""):
        self.path, self.kind, self.mode, self.data, self.target = path, kind, mode, data, target


def read(path):
    with open(path, "rb") as file:
        return file.read()


def zoneinfo_entries(source):
    entries = []
    for directory, subdirectories, files in os.walk(source):
        subdirectories[:] = sorted(d for d in subdirectories if d not in ZONEINFO_LEFT_OUT or directory != source)
        relative = os.path.relpath(directory, source)
        for name in sorted(files + [d for d in subdirectories if os.path.islink(os.path.join(directory, d))]):
            if directory == source and name in ZONEINFO_LEFT_OUT:
                continue
            full = os.path.join(directory, name)
            path = os.path.normpath(os.path.join(ZONEINFO, relative, name))
            if os.path.islink(full):
                target = os.readlink(full)
                if os.path.isabs(target):
                    raise Failure(f"{full} points outside the zone data: {target}")
                entries.append(Entry(path, "link", 0o777, target=target))
            else:
                entries.append(Entry(path, "file", 0o644, read(full)))
        for name in subdirectories:
            if not os.path.islink(os.path.join(directory, name)):
                entries.append(Entry(os.path.normpath(os.path.join(ZONEINFO, relative, name)), "dir"))
    if not any(entry.path == ZONEINFO + "/UTC" for entry in entries):
        raise Failure(f"{source}: no UTC zone; not the zone data")
    return entries


def root_entries(args, config):
    """Every member of the root file system, parent directories included, sorted by path."""
    entries = [Entry(BINARY, "file", 0o755, read(args.binary)),
               Entry(LICENSE, "file", 0o644, read(args.license)),
               Entry(ZONEINFO, "dir")]
    entries += zoneinfo_entries(args.zoneinfo)
    for directory in [config.get("WorkingDir", "/")] + sorted(config.get("Volumes", {})):
        if directory.strip("/"):
            entries.append(Entry(directory.strip("/"), "dir"))
    by_path = {}
    for entry in entries:
        parent = os.path.dirname(entry.path)
        while parent and parent not in by_path:
            by_path[parent] = Entry(parent, "dir")
            parent = os.path.dirname(parent)
        by_path.setdefault(entry.path, entry)
    return [by_path[path] for path in sorted(by_path)]


def write_rootfs(entries, destination):
    for entry in entries:
        path = os.path.join(destination, entry.path)
        if entry.kind == "dir":
            os.makedirs(path, exist_ok=True)
            os.chmod(path, entry.mode)
        elif entry.kind == "link":
            os.symlink(entry.target, path)
        else:
            with open(path, "wb") as file:
                file.write(entry.data)
            os.chmod(path, entry.mode)


def tar_bytes(members, epoch):
    """A tar of (path, kind, mode, data, target) members in the order given, owned by 0:0, all at epoch."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for entry in members:
            info = tarfile.TarInfo(entry.path + ("/" if entry.kind == "dir" else ""))
            info.mode, info.mtime = entry.mode, epoch
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if entry.kind == "dir":
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            elif entry.kind == "link":
                info.type, info.linkname = tarfile.SYMTYPE, entry.target
                archive.addfile(info)
            else:
                info.size = len(entry.data)
                archive.addfile(info, io.BytesIO(entry.data))
    return buffer.getvalue()


def gzip_bytes(data):
    buffer = io.BytesIO()
    # No name and time 0 in the header, as gzip -n writes.
    with gzip.GzipFile(filename="", mode="wb", fileobj=buffer, compresslevel=9, mtime=0) as file:
        file.write(data)
    return buffer.getvalue()


def canonical_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def architecture(binary):
    header = read(binary)[:20]
    if header[:4] != b"\x7fELF":
        raise Failure(f"{binary} is not an ELF program")
    machine = int.from_bytes(header[18:20], "little" if header[5] == 1 else "big")
    if machine not in ELF_MACHINES:
        raise Failure(f"{binary}: no OCI architecture known for ELF machine {machine}")
    return ELF_MACHINES[machine]


def write_archive(args, config, entries):
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    layer_tar = tar_bytes(entries, epoch)
    layer = gzip_bytes(layer_tar)
    platform = {"architecture": architecture(args.binary), "os": "linux"}
    image = dict(platform, created=created, config=config,
                 rootfs={"type": "layers", "diff_ids": [digest(layer_tar)]},
                 history=[{"created": created, "created_by": "packaging/oci_image.py: the root file system"}])
    image_json = canonical_json(image)
    manifest = canonical_json({
        "schemaVersion": 2, "mediaType": MEDIA_MANIFEST,
        "config": {"mediaType": MEDIA_CONFIG, "digest": digest(image_json), "size": len(image_json)},
        "layers": [{"mediaType": MEDIA_LAYER, "digest": digest(layer), "size": len(layer)}],
        "annotations": {"org.opencontainers.image.created": created,
                        "org.opencontainers.image.version": args.version}})
    # The name as buildkit writes it: the tag for OCI tools, the whole
    # reference for containerd and Docker.
    index = canonical_json({
        "schemaVersion": 2, "mediaType": MEDIA_INDEX,
        "manifests": [{"mediaType": MEDIA_MANIFEST, "digest": digest(manifest), "size": len(manifest),
                       "platform": platform,
                       "annotations": {"io.containerd.image.name": f"docker.io/library/mirvane:{args.version}",
                                       "org.opencontainers.image.ref.name": args.version}}]})
    # Docker's own archive index, beside the OCI one, as `docker save` writes
    # it: Docker versions that read no OCI layout load the image from it.
    docker_manifest = canonical_json([{"Config": "blobs/sha256/" + digest(image_json)[7:],
                                       "RepoTags": [f"mirvane:{args.version}"],
                                       "Layers": ["blobs/sha256/" + digest(layer)[7:]]}])
    members = [Entry("blobs", "dir"), Entry("blobs/sha256", "dir")]
    members += sorted((Entry("blobs/sha256/" + digest(blob)[7:], "file", 0o644, blob)
                       for blob in (layer, image_json, manifest)), key=lambda entry: entry.path)
    members += [Entry("index.json", "file", 0o644, index),
                Entry("manifest.json", "file", 0o644, docker_manifest),
                Entry("oci-layout", "file", 0o644, canonical_json({"imageLayoutVersion": "1.0.0"}))]
    temporary = args.output + ".part"
    with open(temporary, "wb") as file:
        file.write(tar_bytes(members, epoch))
    os.replace(temporary, args.output)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("command", choices=["rootfs", "archive"])
    parser.add_argument("--dockerfile", required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--license", required=True)
    parser.add_argument("--zoneinfo", required=True)
    parser.add_argument("--version")
    parser.add_argument("--output")
    parser.add_argument("directory", nargs="?")
    args = parser.parse_intermixed_args(argv)
    try:
        config = image_config(args.dockerfile)
        entries = root_entries(args, config)
        if args.command == "rootfs":
            if not args.directory:
                raise Failure("rootfs: give the directory to lay the root file system out in")
            write_rootfs(entries, args.directory)
        else:
            if not args.version or not args.output:
                raise Failure("archive: give --version and --output")
            write_archive(args, config, entries)
    except (Failure, OSError) as error:
        print(f"oci_image.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
