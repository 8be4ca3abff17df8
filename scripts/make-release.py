#!/usr/bin/env python3
"""Makes Murmela's release archive, the download its self-update installs.

    scripts/make-release.py --build BUILD_DIR --out OUT_DIR [--channel beta]
        [--key SIGNING_KEY.pem] [--download-url URL] [--release-notes-url URL]
    scripts/make-release.py --prefix INSTALLED_TREE --version 1.4.0 --out OUT_DIR ...

With --build, the build folder is installed (cmake --install) into the
archive's one top folder, "murmela-<version>-<machine>"; the build must be a
release build, configured with -DMURMELA_BUILD_TESTS=OFF (a build with the
tests fetches plain HTTP from the loopback interface). With --prefix, an
installed tree (bin/murmela, lib/murmela, share/...) is taken as it is.

Inside the top folder, beside bin/, the script writes the release manifest
".murmela-self-contained" (src/ui/about/update_installation.h): the version,
the channel, the program "bin/murmela" and every file and symbolic link of
the folder. The archive (a gzip tar, owners cleared, entries sorted) holds
the manifest with the rest, so the Ed25519 signature of the archive's bytes
covers the version and the channel. With --key (an Ed25519 private key in
PEM, as "openssl genpkey -algorithm ed25519" writes it) the archive is
signed with openssl and the feed entry for src/ui/about/update_feed.h is
written beside the archive as "<top folder>.json" and printed.

The public half goes into the build as -DMURMELA_UPDATE_PUBLIC_KEY=...:
    openssl pkey -in KEY.pem -pubout -outform DER | tail -c 32 | base64
"""

import argparse
import base64
import json
import os
import platform
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time

MANIFEST = ".murmela-self-contained"
PROGRAM = "bin/murmela"
# The self-update refuses a download larger than this (update_feed.h).
MAX_DOWNLOAD_BYTES = 512 << 20


def fail(message):
    print(f"make-release: {message}", file=sys.stderr)
    sys.exit(1)


def cache_value(build, name):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
    except OSError:
        fail(f"{build} is not a configured build folder (no CMakeCache.txt)")
    return None


def plain_relative(path):
    parts = path.split("/")
    return bool(path) and not path.startswith("/") and all(p not in ("", ".", "..") for p in parts)


def list_release(folder):
    """Every file and link of `folder`, relative and sorted; refuses what the
    self-update would not accept."""
    files = []
    for root, dirs, names in os.walk(folder):
        relative_root = os.path.relpath(root, folder)
        if relative_root != "." and not dirs and not names:
            fail(f"the folder {relative_root} is empty: an install that holds it would not match its manifest")
        for name in sorted(dirs):
            path = os.path.join(root, name)
            if os.path.islink(path):
                dirs.remove(name)
                names.append(name)
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.normpath(os.path.join(relative_root, name))
            if relative == MANIFEST:
                continue
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                if not plain_relative(os.readlink(path)):
                    fail(f"the link {relative} must lead down from its own folder, not to {os.readlink(path)}")
            elif not stat.S_ISREG(mode):
                fail(f"{relative} is neither a file nor a link")
            files.append(relative)
    return sorted(files)


def normalised(info):
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    if info.isdir():
        info.mode = 0o755
    elif info.isfile():
        info.mode = 0o755 if info.mode & 0o111 else 0o644
    return info


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--build", help="a configured release build folder to install from")
    source.add_argument("--prefix", help="an installed tree to take as it is")
    parser.add_argument("--version", help="the release's version (default: the build's project version)")
    parser.add_argument("--channel", default="", help='the release channel ("" the default one, or "beta")')
    parser.add_argument("--out", required=True, help="where the archive and its feed entry are written")
    parser.add_argument("--key", help="Ed25519 private key (PEM) that signs the archive")
    parser.add_argument("--download-url", help="the archive's https address, for the feed entry")
    parser.add_argument("--release-notes-url", help="the release page's https address, for the feed entry")
    parser.add_argument("--machine", default=platform.machine(), help="the machine name in the archive's name")
    args = parser.parse_args()

    version = args.version
    if args.build:
        if cache_value(args.build, "MURMELA_BUILD_TESTS") not in ("OFF", "FALSE", "0", "NO"):
            fail("the build has the tests in it; configure the release with -DMURMELA_BUILD_TESTS=OFF")
        if not cache_value(args.build, "MURMELA_UPDATE_PUBLIC_KEY"):
            print("make-release: the build names no MURMELA_UPDATE_PUBLIC_KEY: it will only announce updates",
                  file=sys.stderr)
        version = version or cache_value(args.build, "CMAKE_PROJECT_VERSION")
    if not version:
        fail("no version: give --version")
    if args.channel not in ("", "beta"):
        fail(f'unknown channel "{args.channel}"')

    top = f"murmela-{version}-{args.machine}"
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, top)
        if args.build:
            subprocess.run(["cmake", "--install", args.build, "--prefix", folder], check=True,
                           stdout=subprocess.DEVNULL)
        else:
            shutil.copytree(args.prefix, folder, symlinks=True)
        program = os.path.join(folder, PROGRAM)
        if not os.path.isfile(program) or os.path.islink(program) or not os.access(program, os.X_OK):
            fail(f"{PROGRAM} is not an executable file of the release")
        files = list_release(folder)
        manifest = {"murmelaRelease": 1, "version": version, "channel": args.channel, "program": PROGRAM,
                    "files": files}
        with open(os.path.join(folder, MANIFEST), "w", encoding="utf-8") as out:
            json.dump(manifest, out, indent=2)
            out.write("\n")

        archive = os.path.join(args.out, top + ".tar.gz")
        mtime = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
        with tarfile.open(archive, "w:gz", format=tarfile.PAX_FORMAT) as tar:
            def add(relative):
                info = normalised(tar.gettarinfo(os.path.join(folder, relative) if relative else folder,
                                                 arcname=f"{top}/{relative}" if relative else top))
                info.mtime = mtime
                if info.isfile():
                    with open(os.path.join(folder, relative), "rb") as data:
                        tar.addfile(info, data)
                else:
                    tar.addfile(info)
            add("")
            # Every folder on the way to a file, parents first.
            parents = set()
            for f in files:
                part = os.path.dirname(f)
                while part:
                    parents.add(part)
                    part = os.path.dirname(part)
            for relative in sorted(parents, key=lambda p: (p.count("/"), p)):
                add(relative)
            for relative in files + [MANIFEST]:
                add(relative)
        size = os.path.getsize(archive)
        if size > MAX_DOWNLOAD_BYTES:
            fail(f"the archive is {size} bytes, more than the {MAX_DOWNLOAD_BYTES} an update may be")
        print(f"make-release: wrote {archive} ({size} bytes, {len(files)} files, version {version})")

        if not args.key:
            return
        signature_file = os.path.join(work, "signature")
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", args.key, "-in", archive,
                        "-out", signature_file], check=True)
        with open(signature_file, "rb") as data:
            signature = data.read()
        if len(signature) != 64:
            fail("the key did not make an Ed25519 signature")
        entry = {"version": version}
        if args.channel:
            entry["channel"] = args.channel
        entry["releaseNotesURL"] = args.release_notes_url or f"https://murmela.app/releases/{version}"
        entry["downloadURL"] = args.download_url or f"https://murmela.app/downloads/{top}.tar.gz"
        entry["size"] = size
        entry["signature"] = base64.b64encode(signature).decode("ascii")
        entry_file = os.path.join(args.out, top + ".json")
        with open(entry_file, "w", encoding="utf-8") as out:
            json.dump(entry, out, indent=2)
            out.write("\n")
        print(json.dumps(entry, indent=2))


if __name__ == "__main__":
    main()
