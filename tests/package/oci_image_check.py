#!/usr/bin/env python3
"""Reads a container image archive (an OCI image layout in a tar) as a runtime
would, for the container image test:

  oci_image_check.py check ARCHIVE BINARY EPOCH
      the layout, every digest and size, the config (entry point /usr/bin/mirvane,
      working directory and volume /data, TZ=UTC) and the layer (BINARY as the
      entry point, zone data, /data; every entry owned by 0:0 at EPOCH, sorted)
  oci_image_check.py unpack ARCHIVE DIR
      the root file system into DIR
  oci_image_check.py run DIR ARCHIVE [NAME=VALUE ...]
      the entry point in DIR as a container starts it: chroot into DIR, the
      working directory and environment of the config (NAME=VALUE added or
      replaced); needs root
  oci_image_check.py clock CONSOLE HOURS
      whether the first timestamp of the console text is now, HOURS east of UTC
"""
import datetime
import gzip
import hashlib
import io
import json
import os
import re
import sys
import tarfile

EXPECTED_CONFIG = {"Entrypoint": ["/usr/bin/mirvane"], "WorkingDir": "/data", "Volumes": {"/data": {}}}


class Image:
    def __init__(self, path):
        with tarfile.open(path) as archive:
            self.members = archive.getmembers()
            self.files = {m.name: archive.extractfile(m).read() for m in self.members if m.isfile()}
        self.problems = []
        layout = json.loads(self.files["oci-layout"])
        self.expect(layout.get("imageLayoutVersion") == "1.0.0", f"oci-layout: {layout}")
        index = json.loads(self.files["index.json"])
        self.expect(len(index["manifests"]) == 1, "index.json lists more than one manifest")
        self.manifest = json.loads(self.blob(index["manifests"][0]))
        self.config = json.loads(self.blob(self.manifest["config"]))
        self.expect(len(self.manifest["layers"]) == 1, "the image has more than one layer")
        self.layer_tar = gzip.decompress(self.blob(self.manifest["layers"][0]))
        docker = json.loads(self.files["manifest.json"])
        self.expect(len(docker) == 1 and docker[0]["Config"] == "blobs/" + self.manifest["config"]["digest"].replace(":", "/")
                    and docker[0]["Layers"] == ["blobs/" + self.manifest["layers"][0]["digest"].replace(":", "/")],
                    "manifest.json does not name the OCI manifest's config and layer")
        self.expect(self.config["rootfs"]["diff_ids"] == ["sha256:" + hashlib.sha256(self.layer_tar).hexdigest()],
                    "the config's diff_id is not the uncompressed layer's digest")

    def expect(self, condition, problem):
        if not condition:
            self.problems.append(problem)

    def blob(self, descriptor):
        algorithm, hexdigest = descriptor["digest"].split(":")
        data = self.files.get(f"blobs/{algorithm}/{hexdigest}")
        if data is None:
            raise SystemExit(f"blob {descriptor['digest']} is missing")
        self.expect(hashlib.sha256(data).hexdigest() == hexdigest, f"blob {hexdigest} does not have its digest")
        self.expect(len(data) == descriptor["size"], f"blob {hexdigest} is not {descriptor['size']} bytes")
        return data

    def layer(self):
        return tarfile.open(fileobj=io.BytesIO(self.layer_tar))


def check(path, binary, epoch):
    image = Image(path)
    config = image.config["config"]
    print("config:", json.dumps(config, sort_keys=True))
    for key, value in EXPECTED_CONFIG.items():
        image.expect(config.get(key) == value, f"config {key} is {config.get(key)}, expected {value}")
    image.expect("TZ=UTC" in config.get("Env", []), "config Env lacks TZ=UTC")
    image.expect(image.config.get("os") == "linux", "config os is not linux")
    for archive_name, members in (("archive", image.members), ("layer", image.layer().getmembers())):
        names = [m.name.rstrip("/") for m in members]
        image.expect(names == sorted(names), f"{archive_name} entries are not sorted")
        for member in members:
            image.expect(member.uid == 0 and member.gid == 0, f"{archive_name}: {member.name} not owned by 0:0")
            image.expect(member.mtime == epoch, f"{archive_name}: {member.name} not at SOURCE_DATE_EPOCH")
    with image.layer() as layer:
        members = {m.name.rstrip("/"): m for m in layer.getmembers()}
        entry = members.get("usr/bin/mirvane")
        image.expect(entry is not None and entry.isfile() and entry.mode == 0o755, "usr/bin/mirvane: no 0755 file")
        if entry is not None:
            with open(binary, "rb") as file:
                image.expect(layer.extractfile(entry).read() == file.read(), "usr/bin/mirvane is not the binary")
        for name in ("data", "usr/share/zoneinfo/Asia"):
            image.expect(name in members and members[name].isdir(), f"{name}: no directory")
        for name in ("usr/share/zoneinfo/Asia/Shanghai", "usr/share/zoneinfo/Etc/UTC",
                     "usr/share/doc/mirvane/LICENSE"):
            image.expect(name in members and members[name].isfile(), f"{name}: no file")
        print(f"layer: {len(members)} entries, {len(image.layer_tar)} bytes")
    for problem in image.problems:
        print("problem:", problem, file=sys.stderr)
    return 1 if image.problems else 0


def unpack(path, directory):
    image = Image(path)
    with image.layer() as layer:
        if hasattr(tarfile, "tar_filter"):
            layer.extractall(directory, numeric_owner=True, filter="tar")
        else:
            layer.extractall(directory, numeric_owner=True)
    return 1 if image.problems else 0


def run(directory, path, overrides):
    config = Image(path).config["config"]
    environment = dict(entry.split("=", 1) for entry in config.get("Env", []))
    environment.update(entry.split("=", 1) for entry in overrides)
    command = config["Entrypoint"] + config.get("Cmd", [])
    os.chroot(directory)
    os.chdir(config.get("WorkingDir", "/"))
    os.execve(command[0], command, environment)


def clock(console, hours):
    with open(console, encoding="utf-8") as file:
        found = re.search(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] ", file.read(), re.MULTILINE)
    if not found:
        print(f"{console}: no timestamp", file=sys.stderr)
        return 1
    stamp = datetime.datetime.strptime(found.group(1), "%Y-%m-%d %H:%M:%S")
    expected = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) + datetime.timedelta(hours=hours)
    # Minutes of slack for a slow start; a wrong zone is hours off.
    off = abs((stamp - expected).total_seconds())
    print(f"first timestamp {stamp}, expected about {expected:%Y-%m-%d %H:%M:%S} (UTC{hours:+d})")
    return 0 if off < 600 else 1


def main(args):
    if len(args) == 4 and args[0] == "check":
        return check(args[1], args[2], int(args[3]))
    if len(args) == 3 and args[0] == "unpack":
        return unpack(args[1], args[2])
    if len(args) >= 3 and args[0] == "run":
        return run(args[1], args[2], args[3:])
    if len(args) == 3 and args[0] == "clock":
        return clock(args[1], int(args[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
